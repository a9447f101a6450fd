#pragma once
// VerdictsView: the main window's Verdicts tab. A section "Verdicts" with the number of rows,
// over one row per recent verdict-log record: play or stop its clip, when it was detected, the
// sound, the confidence, then the verdict buttons and the reveal button, or "clip gone" when the
// clip cannot be found; an empty list says what will appear. The list is as tall as its rows and
// scrolls with the page around it; rows are made only as they scroll into view, and after a load
// in the turn that paints it.
//
// Being shown loads the list, and so does every "BurlixVerdictLogChanged"; being hidden stops
// any playback and abandons a pending request.
//
// Main thread only. Late results reach the view only while it lives (the model holds it weakly).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QIcon>
#include <QPointer>
#include <QWidget>

#include "Burlix/views/VerdictClipActions.h"
#include "Burlix/views/VerdictsModel.h"

class QAbstractScrollArea;
class QLabel;
class QToolButton;

namespace burlix {

class PublishedAdapter;

class VerdictsView final : public QWidget {
public:
    // Height of one row and the gap between rows, in points.
    static constexpr int rowHeight = 26;
    static constexpr int rowSpacing = 2;
    // What an empty list says will appear in it.
    static constexpr const char* emptyText = "No verdicts yet. Each verdict or skip you give on a review card appears here, newest first.";

    explicit VerdictsView(std::shared_ptr<VerdictsModel> model = VerdictsModel::make(),
                          std::shared_ptr<VerdictClipActions> actions = VerdictClipActions::make(),
                          QWidget* parent = nullptr);
    ~VerdictsView() override;

    VerdictsModel& model() const { return *model_; }
    VerdictClipActions& actions() const { return *actions_; }
    // The row widgets made so far (null where a row has not scrolled into view).
    int builtRowCount() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Follows the scroll area the view sits in (the page's), whose scrolling brings rows into view.
    void watchScrolling();
    void rebuild();
    void buildVisibleRows();
    QWidget* makeRow(std::size_t index);
    void refreshPlayButtons();
    void showPlayState(QToolButton& button, bool sounding) const;

    std::shared_ptr<VerdictsModel> model_;
    std::shared_ptr<VerdictClipActions> actions_;
    QIcon playIcon_;
    QIcon stopIcon_;
    QIcon folderIcon_;
    QLabel* count_ = nullptr;
    QLabel* empty_ = nullptr;
    QPointer<QAbstractScrollArea> scrolling_;
    QWidget* rows_ = nullptr;
    std::vector<QWidget*> built_;
    std::vector<QToolButton*> playButtons_;
    std::uint64_t logObserver_ = 0;
    PublishedAdapter* playingAdapter_ = nullptr;
};

}  // namespace burlix
