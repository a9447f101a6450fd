#pragma once
// BlockedCaptureGrid: the Clips page's "Record blocked" row: a line per command sound of the live
// model with a checkbox per blocked-capture category (or a dash whose hover tells why such a
// clip cannot happen), and a hover line with the sound's blocked clips today and in all. The
// counts are read off the main thread each time the grid is shown; the lines show at once and
// the counts fill in as they arrive.
//
// Main thread only. The controller is held weakly.
#include <functional>
#include <map>
#include <memory>

#include <QWidget>

#include "Burlix/clips/BlockedClipCounts.h"
#include "BurlixCore/recognizer/BlockedCaptureCategory.h"
#include "BurlixCore/sound/RoviroSound.h"

class QGridLayout;
class QLabel;

namespace burlix {

class BurlixController;
struct SettingsEnvironment;

class BlockedCaptureGrid : public QWidget {
public:
    BlockedCaptureGrid(std::weak_ptr<BurlixController> controller, const SettingsEnvironment& environment,
                       QWidget* parent = nullptr);

    // Lays the lines out again from the controller's model, settings and state.
    void refresh();

    QLabel* hoverLine() const { return hover_; }
    // The cell of a sound and category: a QCheckBox, or a QLabel holding the dash; null when the
    // sound has no line.
    QWidget* cell(const RoviroSound& sound, BlockedCaptureCategory category) const;
    // The title of a sound's line.
    QLabel* title(const RoviroSound& sound) const;
    const BlockedClipCounts::Counts& counts() const { return counts_; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void loadCounts();
    void hoverable(QWidget* widget, std::function<std::string()> text);
    void place(QWidget* widget, int row, int column, Qt::Alignment alignment = {});
    // Shows the hovered cell's text (counts as they stand), or nothing.
    void showHover();

    std::weak_ptr<BurlixController> controller_;
    const SettingsEnvironment& environment_;
    QWidget* lines_ = nullptr;
    QGridLayout* grid_ = nullptr;
    QLabel* hover_ = nullptr;
    BlockedClipCounts::Counts counts_;
    std::map<QObject*, std::function<std::string()>> hoverTexts_;
    QObject* hovered_ = nullptr;  // a key of hoverTexts_, or null
};

}  // namespace burlix
