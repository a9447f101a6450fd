#pragma once
// OverlayPanel: the window class of every on-screen overlay. A frameless top-level window that
// floats above ordinary windows on every desktop, is never focused and never activates the
// application; overlays derive their drawing from it and pick a profile:
//
// - moving cue (cues near the pointer): bypasses the window manager (override-redirect) and lets
//   clicks through;
// - fixed indicator (lights and badges in a corner): managed, kept above, sticky, left out of the
//   taskbar and pager, and lets clicks through unless the owner says otherwise (the lid badge
//   takes clicks while it offers a switch);
// - review stack (the catch-up stack and its pill): managed like an indicator but takes clicks;
//   its tool tips show while it is not active. It takes the keyboard focus only when its owner
//   asks (`takeKeyboardFocus`: the user clicked into the card for its keys) and gives it back to
//   the window that had it when the owner asks, when the pointer leaves it and when it hides;
//   appearing, moving, changing and clicks on its controls never take the focus, so typing meant
//   for another program never reaches it.
//
// On X11 the window is shaped by its own pixels (on show, on resize, and whenever the owner calls
// `reshape` or `reshapeTo`), so that it never shows a pixel it did not draw. Without a compositor
// a translucent window would show black where it is clear: what is at least half covered then
// shows opaque in its own colour and the rest is cut away, so edges carry no dark fringe, and the
// first frame is shaped and laid down as the window's background before the window maps, so that
// the server shows that frame, never unpainted pixels, from the moment it maps the window until
// our first paint arrives. Where a compositor blends the screen only what is wholly clear is cut
// away: should the screen's compositor not blend after all (one that announced itself and then
// stopped blending, or stopped in the second before it is asked again), the window still shows
// nothing beyond its drawing. Whether a compositor blends the screen is asked of the X server
// when the panel is shown and then at most once a second, not at every reshape: an animation
// reshapes at display rate.
//
// `simulatesShowing` lets code that shows overlays run where no window may appear: while it is
// on, a request to show is only recorded (`isShown` answers it) and never reaches the display;
// hiding and closing are recorded and still performed. Nothing in the program turns it on.
//
// Main thread only, like every widget.
#include <QElapsedTimer>
#include <QImage>
#include <QWidget>

class QRegion;

namespace burlix {

class OverlayPanel : public QWidget {
public:
    enum class Profile { movingCue, fixedIndicator, reviewStack };

    // `clickThrough` applies to the fixed indicator only: the moving cue always lets clicks
    // through and the review stack never does.
    explicit OverlayPanel(Profile profile, bool clickThrough = true);
    ~OverlayPanel() override;

    Profile profile() const { return profile_; }
    bool isClickThrough() const;

    // Switching starts the recorded state from the window's own, so that turning it on over a
    // shown window does not answer "hidden" and a show recorded earlier never comes back.
    void setSimulatesShowing(bool simulates);
    bool simulatesShowing() const { return simulatesShowing_; }
    // Whether the panel counts as shown: the recorded state while showing is simulated, else
    // whether the window is visible.
    bool isShown() const;

    // Shapes the window anew by its current pixels (X11 only): by the rule above for a screen with
    // no compositor, else to all it drew. Cheap when nothing needs it.
    //
    // A paint reaches only what the window's shape holds at that moment. What a new shape gains
    // over the old one is scheduled for a paint of its own; an owner that shapes before it paints
    // has it painted in that same paint, with no second one.
    void reshape();
    // Shapes the window by `shape`, made from the pixels the window shows by `shapePixels` (no
    // compositor) or `shapeDrawn` (a compositor), so that a frame drawn and shaped once can be
    // shown again without either. Paints as `reshape`.
    void reshapeTo(const QRegion& shape);
    // Makes `pixels` (premultiplied, the whole window) what a shaped window shows: each pixel at
    // least half covered opaque in its own colour, every other one clear. Returns the shape that
    // cuts exactly there; for pixels with nothing drawn, a pixel outside the window (nothing shows).
    static QRegion shapePixels(QImage& pixels);
    // The shape of all that `pixels` (premultiplied, the whole window) draw, their soft edges
    // included; for pixels with nothing drawn, a pixel outside the window.
    static QRegion shapeDrawn(const QImage& pixels);
    // Whether the window is shaped at all (shown on X11).
    bool takesShape() const;
    // Whether the window needs the shape and opaque pixels of a screen with no compositor (shown
    // on X11 without one).
    bool needsShape();

    void setVisible(bool visible) override;

    // The review stack's keyboard focus (X11 only): taken from the window that has it, which is
    // remembered, and given back to that window if the stack still holds the focus then.
    void takeKeyboardFocus();
    void giveKeyboardFocusBack();

protected:
    // While on, the owner's paints lay pixels that `shapePixels` has already made opaque inside
    // the shape, so they reach the screen as they are.
    void setPaintsShapedPixels(bool shaped) { paintsShapedPixels_ = shaped; }

    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Marks the native window sticky and out of the taskbar and pager before it is first mapped.
    void markIndicatorWindow();
    // `reshape`, answering the pixels the shape was made from (opaque inside it); null when the
    // window is not shaped.
    QImage reshapeByPixels();
    // Makes `pixels` (the whole window, premultiplied) what the X server paints where the window
    // is exposed and nothing of ours has been drawn; null pixels take that background away.
    void setBackgroundPixels(const QImage& pixels);
    Profile profile_;
    bool simulatesShowing_ = false;
    bool shownInTest_ = false;
    bool marked_ = false;
    // Whether the window is shaped for a screen with no compositor (its pixels made opaque inside
    // the shape), and whether a grab for the shape is drawing now (its pixels are not the window's).
    bool shaped_ = false;
    bool grabbing_ = false;
    bool paintsShapedPixels_ = false;
    // Whether the window's X background is its first frame (until our first paint on the screen).
    bool hasBackground_ = false;
    // The X window that had the keyboard focus before the stack took it; 0 while the stack has not.
    unsigned long focusBefore_ = 0;
    // Whether a compositor blends the screen, as last asked (X11 only), and when it was asked.
    bool isComposited();
    bool composited_ = false;
    QElapsedTimer compositorAsked_;
};

}  // namespace burlix
