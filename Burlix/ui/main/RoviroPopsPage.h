#pragma once
// RoviroPopsPage: the main window's page of the pop click, top to bottom: the section "Roviro pop"
// (listening badge, the enable line with status and confidence, the pop's cutoff, power and
// cooldown, its call count), the pop's recognition plot, the section "Guards" (the four guards and
// the runaway stop), the section "Cursor cue" (the pop click's cue and, for the pop ripple, its
// size, duration, intensity and previews), the Korvath recogniser's group (switch, tuning, status,
// reset, its last pops) and the footer (recogniser timing, counters, Show Recordings).
//
// The page keeps no state of its own: every control shows a published value of the controller and
// writes through a controller setter or operation, which stores and applies the change. Only the
// Korvath group's open state is the page's, stored under "burlixKorvathExpanded".
//
// Views of other work stand in slots (`recognitionPlotSlot`, `lastPopPlotSlot`, the call count,
// the cue picker and the timing line): each shows one secondary line until the window hands the
// real view to its setter.
//
// Main thread only. Built once; after any publication of what it shows it refreshes once per
// event-loop turn, setting each control under a QSignalBlocker so that a refresh never writes
// back. The controller is held weakly: once it is gone the page stays as it was and does nothing.
#include <array>
#include <memory>
#include <string>

#include <QWidget>

#include "BurlixCore/recognizer/PopEventSource.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QToolButton;
class QVBoxLayout;

namespace burlix {

class BurlixController;
class BurlixRow;
class BurlixSection;
class BurlixSlider;
class PublishedAdapter;
class RoviroPopControls;
class UserDefaults;

class RoviroPopsPage : public QWidget {
public:
    // Points between the page's six blocks.
    static constexpr int blockSpacing = 22;
    // The stored open state of the Korvath group (Boolean, default closed).
    static constexpr const char* korvathExpandedKey = "burlixKorvathExpanded";

    // A place for a view that other work builds: one secondary line until `fill` puts the view
    // there (the slot takes it and drops the line).
    class Slot : public QWidget {
    public:
        Slot(const std::string& objectName, const std::string& waitingText, QWidget* parent = nullptr);
        void fill(QWidget* view);
        QWidget* view() const { return view_; }
        QLabel* waitingLine() const { return waiting_; }

    private:
        QVBoxLayout* layout_ = nullptr;
        QLabel* waiting_ = nullptr;
        QWidget* view_ = nullptr;
    };

    // `defaults` holds the Korvath group's open state and must outlive the page.
    RoviroPopsPage(const std::shared_ptr<BurlixController>& controller, UserDefaults& defaults,
                   QWidget* parent = nullptr);
    ~RoviroPopsPage() override;

    // Re-reads every value the page shows; writes nothing.
    void refresh();

    // The views of other work, handed in by the window.
    void setRecognitionPlot(QWidget* plot);
    void setLastPopPlot(QWidget* plot);
    void setSoundSequenceControls(QWidget* controls);
    void setCursorCuePicker(QWidget* picker);
    void setRecognizerTimingView(QWidget* view);


    // The widgets a test or an accessibility tool looks for.
    QWidget* listeningBadge() const { return listeningBadge_; }
    QLabel* listeningLabel() const { return listeningText_; }
    QCheckBox* roviroEnabledBox() const { return roviroEnabled_; }
    QWidget* statusLine() const { return statusLine_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* confidenceLabel() const { return confidence_; }
    QLabel* confidenceSeparator() const { return separator_; }
    RoviroPopControls* popControls() const { return popControls_; }
    Slot* recognitionPlotSlot() const { return recognitionPlot_; }
    QCheckBox* guardBox(int index) const { return guards_.at(static_cast<std::size_t>(index)); }
    QWidget* tripCountStepper() const { return tripCount_; }
    QWidget* windowStepper() const { return window_; }
    BurlixSection* cursorCueSection() const { return cueSection_; }
    QAbstractButton* cueResetButton() const { return cueReset_; }
    BurlixSlider* rippleSlider(int index) const { return ripple_.at(static_cast<std::size_t>(index)); }
    BurlixRow* previewRow() const { return previewRow_; }
    QAbstractButton* previewButton(int index) const { return previews_.at(static_cast<std::size_t>(index)); }
    QToolButton* korvathDisclosure() const { return disclosure_; }
    QLabel* korvathSwitchLabel() const { return korvathOnOff_; }
    QWidget* korvathContent() const { return korvathContent_; }
    QCheckBox* korvathEnabledBox() const { return korvathEnabled_; }
    BurlixSlider* korvathSlider(int index) const { return korvath_.at(static_cast<std::size_t>(index)); }
    QLabel* korvathStatusLabel() const { return korvathStatus_; }
    QAbstractButton* korvathResetButton() const { return korvathReset_; }
    Slot* lastPopPlotSlot() const { return lastPopPlot_; }
    QLabel* detectedLabel() const { return detected_; }
    QLabel* savedLabel() const { return saved_; }
    QAbstractButton* showRecordingsButton() const { return showRecordings_; }
    // How many refreshes ran (for tests of the once-per-turn promise).
    int refreshes() const { return refreshes_; }

private:
    QWidget* buildRoviroPop();
    QWidget* buildGuards();
    QWidget* buildCursorCue();
    QWidget* buildKorvath();
    QWidget* buildFooter();
    // Opens or closes the Korvath group on screen; the caller stores the choice.
    void setKorvathExpanded(bool expanded);
    void showPopVisualization(PopEventSource source);

    std::weak_ptr<BurlixController> controller_;
    UserDefaults& defaults_;
    PublishedAdapter* adapter_ = nullptr;
    int refreshes_ = 0;

    QWidget* listeningBadge_ = nullptr;
    QWidget* listeningDot_ = nullptr;
    QLabel* listeningText_ = nullptr;
    QCheckBox* roviroEnabled_ = nullptr;
    QWidget* statusLine_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* separator_ = nullptr;
    QLabel* confidence_ = nullptr;
    RoviroPopControls* popControls_ = nullptr;
    Slot* soundSequence_ = nullptr;
    Slot* recognitionPlot_ = nullptr;
    std::array<QCheckBox*, 4> guards_{};
    QWidget* tripCount_ = nullptr;
    QWidget* window_ = nullptr;
    BurlixSection* cueSection_ = nullptr;
    QAbstractButton* cueReset_ = nullptr;
    Slot* cuePicker_ = nullptr;
    std::array<BurlixSlider*, 3> ripple_{};
    BurlixRow* previewRow_ = nullptr;
    std::array<QAbstractButton*, 3> previews_{};
    QToolButton* disclosure_ = nullptr;
    QLabel* korvathOnOff_ = nullptr;
    QWidget* korvathContent_ = nullptr;
    QCheckBox* korvathEnabled_ = nullptr;
    std::array<BurlixSlider*, 8> korvath_{};
    QLabel* korvathStatus_ = nullptr;
    QAbstractButton* korvathReset_ = nullptr;
    Slot* lastPopPlot_ = nullptr;
    Slot* timing_ = nullptr;
    QLabel* detected_ = nullptr;
    QLabel* saved_ = nullptr;
    QAbstractButton* showRecordings_ = nullptr;
};

}  // namespace burlix
