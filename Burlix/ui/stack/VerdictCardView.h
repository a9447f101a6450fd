#pragma once
// VerdictCardView: the catch-up stack's front card, 300 × 144, painted from `VerdictCardFace`'s
// layout with the hit areas of its last painting. Presses become card actions or drags of the
// panel through `Presses`; a right click asks for the stack's menu. Every painted button has an
// accessible stand-in (the stack buttons "Reject all (N)" and "Skip all (N)", each verdict, play,
// skip and collapse) whose press acts like a click. Keys act too once the card has the keyboard
// focus: Return or Y ✓, Delete, Backspace or N ✕, ? or U unsure, 1 and 2 the doubles (each only
// where the card offers it), Space or P play, S skip. The card asks for the focus only when the
// user clicks an empty part of it (its tool tip there says so); every other mouse action, and the
// program's own synthetic click, leaves the focus where the user was typing, so that typing and
// dictation never become verdicts.
//
// Main thread only.
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QImage>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "Burlix/review/CatchUpStackItem.h"
#include "Burlix/review/VerdictCardFace.h"
#include "Platform/Clock.h"

class QAbstractButton;
class QPainter;
class QVariantAnimation;

namespace burlix {

class VerdictCardView final : public QWidget {
public:
    using Action = VerdictCardFace::Action;
    using StackDrag = VerdictCardFace::StackDrag;

    explicit VerdictCardView(QWidget* parent = nullptr);
    ~VerdictCardView() override;

    // A new front card: nothing chosen, no waveform, no pressed button.
    void showItem(const CatchUpStackItem::Item& item, std::size_t more);
    void setMore(std::size_t more);
    void setPeaks(std::vector<float> peaks, double triggerFraction);
    void setPlaying(std::optional<double> fraction);
    void setAutoplay(bool autoplay);
    // Says in the player's strip, instead of the waveform, why the clip is not played; the play
    // button's accessible description says it too. Until the card shows another item.
    void setRefusal(const QString& message);
    // Lights the chosen verdict (the next painting or `grab` shows it); every press is ignored
    // from then on.
    void setChosen(std::optional<DetectionVerdict> chosen);

    const std::optional<CatchUpStackItem::Item>& item() const { return item_; }
    std::size_t more() const { return more_; }
    bool autoplay() const { return autoplay_; }
    std::optional<double> playing() const { return playing_; }
    const std::optional<QString>& refusal() const { return refusal_; }
    const std::vector<float>& peaks() const { return peaks_; }
    // The layout of the card as it stands: the rectangles of the last painting.
    VerdictCardFace::Layout layout() const;

    // --- motion ---
    void arrive();  // fades in over 0.18 s
    void hop();     // a nudge down and a small turn, sprung back
    void rise();    // from 94 % and 5 points lower, sprung back

    std::function<void(Action)> onAction;
    std::function<void(StackDrag)> onDrag;
    // Opens the stack's menu at a global position.
    std::function<void(QPoint)> onMenu;
    // Asks the window for the keyboard focus (true: the user clicked an empty part of the card
    // without moving it) or to give it back to the window that had it (false: any other press,
    // a drag, or the program's own click).
    std::function<void(bool take)> onKeyboardFocus;
    // The present time of the ages; the system clock unless a test sets it.
    std::function<Clock::Date()> now = [] { return Clock::system().now(); };
    // The pointer's global position while a mouse event is being handled: the panel moves under
    // the pointer during a drag, so the stack reads it from the event, not from the cursor.
    std::optional<QPointF> pointerAt;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // An action from a key or a stand-in: as a click, only on a card not yet judged.
    void act(Action action);
    void apply(const VerdictCardFace::Presses::Outcome& outcome);
    void refreshStackButtons();
    // The face changed: the picture of a moving card is painted anew, and the card repainted.
    void changed();
    void paintFace(QPainter& painter, bool progressOnly);
    void paintMoving();
    // The playing progress or the waveform changed: the moving card's picture, if any, repaints
    // its player's strip.
    void refreshStillPlayer();
    void paintHeader(QPainter& painter, const VerdictCardFace::Layout& face);
    void paintPlayer(QPainter& painter, const VerdictCardFace::Layout& face);
    void paintButtons(QPainter& painter, const VerdictCardFace::Layout& face);
    // `travel`: the points the farthest corner moves at a displacement of 1.
    void animate(VerdictCardFace::Spring spring, double travel, std::function<void(double displacement)> step);

    std::optional<CatchUpStackItem::Item> item_;
    std::size_t more_ = 0;
    std::vector<float> peaks_;
    double triggerFraction_ = 0.35 / 0.8;
    std::optional<DetectionVerdict> chosen_;
    bool autoplay_ = false;
    std::optional<double> playing_;
    std::optional<QString> refusal_;  // why the clip is not played
    // The layout of the last full painting, until the card shows another item.
    std::optional<VerdictCardFace::Layout> painted_;
    QImage still_;  // the face of a moving card, until the face changes
    VerdictCardFace::Presses presses_;
    // The global point of a left press off the controls, until its release; whether the press
    // was the program's own click.
    std::optional<QPointF> bodyPressAt_;
    bool ownPress_ = false;
    QTimer ageTimer_;
    QAbstractButton* rejectAll_ = nullptr;  // accessible stand-ins, transparent to the mouse
    QAbstractButton* skipAll_ = nullptr;
    QAbstractButton* play_ = nullptr;
    QAbstractButton* skip_ = nullptr;
    QAbstractButton* collapse_ = nullptr;
    std::vector<std::pair<DetectionVerdict, QAbstractButton*>> verdictButtons_;
    // The painted motion: a fall and turn (hop), a scale (rise) and the fade-in (arrive).
    double offsetY_ = 0;
    double rotation_ = 0;
    double scale_ = 1;
    double opacity_ = 1;
    struct Placement {
        double offsetY = 0, rotation = 0, scale = 1;
    };
    Placement shown_;  // the motion of the last painting
    QPointer<QVariantAnimation> motion_;
};

}  // namespace burlix
