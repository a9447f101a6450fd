#pragma once
// CatchUpStackWindow: the one floating window of the catch-up stack, made once by the program.
// It draws what the stack decides: the card panel (the front card over up to three edges) or the
// pill, in a review-stack overlay panel that floats on top of every desktop, takes clicks and
// never takes focus. The card panel's window is the card and, above it, the room of the edges it
// shows, whatever panel frame the stack asks for: a compositor draws its shadow around the whole
// window, so room that showed nothing would show as a dark box around the card. Frames come in screen points with y up and are flipped only here; screen
// changes, presses, drags and menus go back to the attached stack.
//
// Each stack gets its panel from `makePanel()`: a new stack (after a settings import) takes the
// window over, and the panel handed to the stack it replaced goes quiet.
//
// Main thread only.
#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QRect>

#include "Burlix/review/CatchUpStack.h"
#include "Burlix/views/CallTimerLayout.h"

class QMenu;
class QMessageBox;
class QWidget;

namespace burlix {

class OverlayPanel;
class StackPillView;
class VerdictCardView;

class CatchUpStackWindow final : public CatchUpStackPanel {
public:
    CatchUpStackWindow();
    ~CatchUpStackWindow() override;
    CatchUpStackWindow(const CatchUpStackWindow&) = delete;
    CatchUpStackWindow& operator=(const CatchUpStackWindow&) = delete;

    // A panel for a new stack; earlier ones go quiet and what they showed is taken down.
    std::unique_ptr<CatchUpStackPanel> makePanel();

    // --- for tests and the menu ---
    OverlayPanel* window() const { return panel_.get(); }
    VerdictCardView* card() const { return card_; }
    StackPillView* pill() const { return pill_; }
    // The edges' opacities, nearest first.
    std::array<double, 3> edgeOpacities() const;
    // How far each edge stands above its place while it hops with the card, nearest first.
    std::array<double, 3> edgeLifts() const;
    // The stack's menu as a real menu (the caller owns it); null without a stack.
    QMenu* buildMenu();
    // The front card's frame while the card panel is up, for a notice placed beside it (the
    // call-time pill); none while collapsed, hidden or without a stack.
    std::optional<CallTimerLayout::CardSpot> cardSpot() const;
    // Shows windows only in memory, for tests that run where nothing may appear.
    void setSimulatesShowing(bool simulates) { simulatesShowing_ = simulates; }
    // Asked before reject all or skip all (the card's controls or the menu's items) acts on more
    // than one card, with the action and the number of cards: true lets it act. Empty: a question
    // on screen ("Reject all N cards?" or "Skip all N cards?", Cancel by default) that leaves the
    // program running while it waits; only the N cards it names are judged, whatever arrives
    // meanwhile.
    std::function<bool(VerdictCardFace::Action::Kind bulk, std::size_t cards)> confirmBulk;
    // The question open now, if any; for tests.
    QMessageBox* bulkQuestion() const;

    // --- CatchUpStackPanel ---
    void attach(std::weak_ptr<CatchUpStack> stack) override { stack_ = std::move(stack); }
    std::optional<Rect> visibleFrame() const override;
    ScreenPoint pointer() const override;
    bool hasPanel() const override { return panel_ != nullptr; }
    bool hasCard() const override { return card_ != nullptr; }
    bool hasPill() const override { return pill_ != nullptr; }
    void present(bool collapsed, const CatchUpStackItem::Item& front, std::size_t cards, Rect frame) override;
    void moveTo(Rect frame, bool animated) override;
    void hide() override;
    void show(const CatchUpStackItem::Item& item, std::size_t more) override;
    void updateEdges(std::size_t cards, bool animated) override;
    void setPillCount(std::size_t cards) override;
    void arrive() override;
    void hop() override;
    void bump() override;
    void setPlaying(std::optional<double> fraction) override;
    void setWaveform(std::vector<float> peaks, double triggerFraction) override;
    void setAutoplay(bool autoplay) override;
    void setPlaybackRefused(const std::string& message) override;
    void toss(std::optional<DetectionVerdict> chosen, std::function<void()> gone) override;
    void rise() override;
    void close() override;

private:
    class Content;
    struct Shared;
    class Proxy;

    void openMenu(QPoint at);
    // Reject all or skip all over `stack`'s cards as they are now (none without a stack): at once
    // for one card, else once `confirmBulk` or the user's answer lets it.
    void runBulk(VerdictCardFace::Action::Kind bulk, const std::shared_ptr<CatchUpStack>& stack);
    // Puts the question for `bulk` over `cards` cards on screen (one at a time); `act` runs only
    // on the confirming answer.
    void askBulk(VerdictCardFace::Action::Kind bulk, std::size_t cards, std::function<void()> act);
    void watchScreens();
    std::unique_ptr<OverlayPanel> makeWindow(Rect frame);
    // Where the window stands for the stack's `frame`: for the card panel, the card (which the
    // frame holds as `CatchUpPlacement::cardInPanel` says) grown up by `room_`; else the frame.
    QRect windowRect(Rect frame) const;
    // Grows or shrinks the card panel's window at its top to the room its edges take now, the card
    // kept in place; for `content`, the content of the panel shown (others are let be).
    void fitToEdges(const QWidget* content);

    std::weak_ptr<CatchUpStack> stack_;
    std::unique_ptr<OverlayPanel> panel_;
    Content* content_ = nullptr;
    VerdictCardView* card_ = nullptr;
    StackPillView* pill_ = nullptr;
    std::size_t cards_ = 0;
    int room_ = 0;  // the room above the card in the card panel's window
    bool simulatesShowing_ = false;
    std::optional<ScreenPoint> lastPointer_;  // from the last mouse event on the stack
    std::shared_ptr<Shared> shared_;
    std::vector<QMetaObject::Connection> screenWatches_;
    QPointer<QMessageBox> question_;
};

}  // namespace burlix
