#pragma once
// PlaybackMuteBadge: the small badge, a crossed-out ear in the bottom-left corner of the first
// screen, that tells the user that listening is muted because a clip is playing. Start-up keeps
// one badge and calls `show` from the playback guard's muting callback.
//
// Main thread only. The badge is either hidden (no window) or shown (one window); repeating a
// call with the same value changes nothing.
#include <functional>
#include <memory>

#include "Burlix/ui/OverlayPanel.h"

class QWidget;
class QRect;
class QSize;

namespace burlix {

class PlaybackMuteBadge {
public:
    // Points from the visible frame's left and bottom edges, and the badge's side.
    static constexpr int leftInset = 26;
    static constexpr int bottomInset = 6;
    static constexpr int side = 16;

    PlaybackMuteBadge();
    ~PlaybackMuteBadge();
    PlaybackMuteBadge(const PlaybackMuteBadge&) = delete;
    PlaybackMuteBadge& operator=(const PlaybackMuteBadge&) = delete;

    // Shows (true) or hides (false) the badge. Without any screen nothing is shown, so that a
    // later `show(true)` tries again.
    void show(bool muting);
    // The badge window while it is shown.
    QWidget* window() const;

    // Where the badge goes on a screen whose visible (available) area is `visibleFrame`, in Qt's
    // coordinates (y down).
    static QRect frame(const QRect& visibleFrame);
    // The badge's content: a blue rounded square, a white ear (empty when the theme has no ear
    // icon) and a slash across it.
    static std::unique_ptr<OverlayPanel> makeView(const QSize& size);

    // Called after every change, so that the closed-lid microphone warning, when it shows one,
    // comes back on top; nothing when empty.
    std::function<void()> reshowLidWarning;

private:
    std::unique_ptr<OverlayPanel> panel_;
};

}  // namespace burlix
