#pragma once
// AutoLatestRows: the rows "Live model" (always use the catalogue's newest model; which is newest
// and which newer ones are held back) and "Check catalog" (how often the catalogue is read), over
// the newest-model follower. Without a follower the "Live model" row holds one waiting line.
//
// Main thread only. Adds its rows to the page's grid once; `refresh` re-reads the follower, and
// runs whenever the follower says something it shows changed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "Platform/Clock.h"

class QButtonGroup;
class QCheckBox;
class QGridLayout;

namespace burlix {

class LatestModelFollowing;
class PrefNote;
class RowContent;

class AutoLatestRows : public QObject {
public:
    // `follower` (may be null) must outlive the rows.
    // The rows follow the follower's `changed()` while they live.
    AutoLatestRows(QGridLayout& grid, LatestModelFollowing* follower, QObject* parent = nullptr);
    ~AutoLatestRows() override;
    void refresh();

    // "Latest: <title>" or "Latest: —", then " · checked " and how long ago when it refreshed, or
    // " · the last check failed " with how long ago and why when that refresh failed.
    static std::string latestText(const LatestModelFollowing& follower, Clock::Date now);
    // "Hourly", "Daily", or "Every N h".
    static std::string refreshTitle(double hours);

    QCheckBox* followBox() const { return follow_; }
    PrefNote* latestNote() const { return latest_; }
    QButtonGroup* refreshSegments() const { return refresh_; }

private:
    LatestModelFollowing* follower_;
    std::optional<std::uint64_t> followerChange_;  // the `changed()` subscription
    RowContent* content_ = nullptr;
    QCheckBox* follow_ = nullptr;
    PrefNote* latest_ = nullptr;
    std::vector<PrefNote*> held_;
    QButtonGroup* refresh_ = nullptr;
};

}  // namespace burlix
