#pragma once
// ShadowSoundCountsView: today's count of each sound only the shadow model detects (or of each
// compound component), one line per sound by name, the count in equal-width digits. Each line is
// found by its name, "shadowSoundCount:<sound>" or "shadowComponentCount:<sound>".
//
// Main thread only. `showLines` replaces the lines (the set of sounds changes rarely; the counts
// often, and lines already there are only re-texted).
#include <vector>

#include <QWidget>

#include "Burlix/views/ShadowSectionModel.h"

class QVBoxLayout;

namespace burlix {

class ShadowSoundCountsView final : public QWidget {
public:
    explicit ShadowSoundCountsView(QWidget* parent = nullptr);
    void showLines(const std::vector<ShadowSectionModel::CountLine>& lines);

private:
    QVBoxLayout* column_ = nullptr;
    std::vector<ShadowSectionModel::CountLine> shown_;
};

}  // namespace burlix
