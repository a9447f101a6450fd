#pragma once
// ShadowModelSettingsSection: the shadow model on the settings window's Models page. A picker of
// the shadow (or none) with "Swap with Live", a note on the silent shadows, and while a shadow is
// set the scoreboard of the current pair beside who was right by the user's verdicts, and today's
// counts of the shadow's own sounds and of compound components. What it shows is
// `ShadowSectionModel`'s; picks go through `ShadowModelChoices`.
//
// Main thread only. Adds its rows to the page's grid once; refreshes whenever the controller or
// the library publishes, the verdicts change, and every minute for the day's counts. The verdicts
// are watched while the section is on screen, anew for every pair and every new disagreement.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "Burlix/views/ShadowSectionModel.h"
#include "Burlix/models/ShadowScoreboard.h"

class QComboBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QTimer;
class QWidget;

namespace burlix {

class BurlixController;
class ControlledController;
class ModelLibrary;
class PrefNote;
class PublishedAdapter;
class RowContent;
class ShadowSoundCountsView;
class ShadowVerdictMonitor;

class ShadowModelSettingsSection final : public QObject {
public:
    // `chosenByHand` runs after a swap made another model live (newest-model following).
    ShadowModelSettingsSection(QGridLayout& grid, std::shared_ptr<BurlixController> controller,
                               std::shared_ptr<ModelLibrary> library, std::shared_ptr<ShadowVerdictMonitor> monitor,
                               std::function<void()> chosenByHand, QObject* parent = nullptr);
    ~ShadowModelSettingsSection() override;

    void refresh();

    QComboBox* picker() const { return picker_; }
    QPushButton* swapButton() const { return swap_; }
    QWidget* scoreboard() const { return scoreboard_; }

    // The verdicts are watched for the pair and its disagreements, polled every this many seconds.
    static constexpr double verdictInterval = 2;
    // How often the day's counts are shown afresh, in milliseconds.
    static constexpr int todayIntervalMs = 60'000;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showScoreboard(const std::vector<ShadowSectionModel::ScoreRow>& rows);
    void followVerdicts();
    void setRowShown(int row, bool shown);

    std::shared_ptr<BurlixController> controller_;
    std::shared_ptr<ModelLibrary> library_;
    std::shared_ptr<ShadowVerdictMonitor> monitor_;
    std::function<void()> chosenByHand_;
    std::shared_ptr<ControlledController> controlled_;
    QGridLayout& grid_;
    int firstRow_ = 0;  // the grid row of "Shadow model"; the three others follow it

    RowContent* pickerRow_ = nullptr;
    QComboBox* picker_ = nullptr;
    QPushButton* swap_ = nullptr;
    PrefNote* silent_ = nullptr;
    QWidget* scoreboard_ = nullptr;
    ShadowSoundCountsView* shadowSounds_ = nullptr;
    ShadowSoundCountsView* components_ = nullptr;
    QTimer* today_ = nullptr;
    PublishedAdapter* adapter_ = nullptr;
    bool onScreen_ = false;
    // What the verdicts are watched for: the pair and its disagreements.
    std::optional<std::pair<std::optional<std::string>, std::vector<ShadowScoreboard::Disagreement>>> watched_;
};

}  // namespace burlix
