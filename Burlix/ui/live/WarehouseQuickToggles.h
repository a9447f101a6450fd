#pragma once
// WarehouseQuickToggles: the one-line strip above the live monitor that switches the two sample
// harvests of the warehouse on and off ("Record loud sounds", "Record speech": the stored
// preferences the clips settings edit) and shows beside each how many samples of that kind were
// kept today, with a summary of the day as its tooltip.
//
// While shown (`setShown(true)`) it counts on a worker queue, then again 5 s after each result;
// hidden, it stops and forgets its counts, so coming back starts from zero. A count that
// finishes after the strip was hidden or destroyed is dropped: results come back to the main
// actor through a QPointer and the pass's generation, never through a bare pointer.
//
// Main thread only (the counting runs on its queue and touches nothing of the widget).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include <QWidget>

#include "Burlix/clips/HarvestCount.h"
#include "Platform/Dispatch.h"

class QLabel;
class QToolButton;

namespace burlix {

class UserDefaults;

class WarehouseQuickToggles final : public QWidget {
public:
    struct Options {
        UserDefaults* defaults = nullptr;  // null: the standard store
        std::filesystem::path clipsFolder;  // empty: the default clip folder
        // Where counting runs; null: a utility queue of the strip's own.
        std::shared_ptr<Executor> counting;
        std::function<Clock::Date()> now;   // empty: the system's wall clock
        Harvest::CreationDate creationDate;  // empty: the files' birth times
    };

    static constexpr double refreshSeconds = 5;

    explicit WarehouseQuickToggles(QWidget* parent = nullptr);
    explicit WarehouseQuickToggles(Options options, QWidget* parent = nullptr);
    ~WarehouseQuickToggles() override;

    // Starts (true) or stops (false) the counting; repeating a value changes nothing.
    void setShown(bool shown);
    bool isShown() const { return shown_; }

    // The counts shown now; a kind never counted is missing (it shows as zero).
    const std::map<ClipHarvest, HarvestCount>& counts() const { return counts_; }
    QToolButton* toggle(ClipHarvest kind) const;
    QLabel* countLabel(ClipHarvest kind) const;

private:
    void readToggles();
    void toggled(ClipHarvest kind, bool on);
    void startPass();
    void apply(std::map<ClipHarvest, HarvestCount> counts);
    void showCounts();

    Options options_;
    UserDefaults& defaults_;
    std::unique_ptr<SerialQueue> ownQueue_;  // when no counting executor was given
    std::shared_ptr<Executor> counting_;
    QToolButton* loud_ = nullptr;
    QToolButton* speech_ = nullptr;
    QLabel* loudCount_ = nullptr;
    QLabel* speechCount_ = nullptr;
    std::map<ClipHarvest, HarvestCount> counts_;
    bool shown_ = false;
    // Changes at every show and hide: a pass or a wake-up of an older generation is stale.
    std::uint64_t generation_ = 0;
    DelayedWorkId nextPass_ = 0;
};

}  // namespace burlix
