#pragma once
// WindowFrame: where the main window stood when the program last quit, kept between runs, and
// where it goes at the next launch, without Qt. The frame is the window's own area (without the
// window manager's frame) in screen pixels, y pointing down from the top-left corner, kept in the
// user defaults under "NSWindow Frame main" as "x y width height", with " maximized" after it when
// the window was maximised (the numbers are then its size before). A system key: settings
// snapshots leave it out, and an import keeps it.
//
// Pure; any thread.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace burlix::WindowFrame {

inline constexpr const char* defaultsKey = "NSWindow Frame main";

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Frame {
    Rect rect;
    bool maximized = false;
    friend bool operator==(const Frame&, const Frame&) = default;
};

std::string text(const Frame& frame);
// The frame `text` wrote; none for anything else (a size of 0 or less, a number out of range,
// words or numbers too many or too few).
std::optional<Frame> parse(std::string_view stored);

// Where a stored frame opens on the screens' usable areas (`screens`, the first the primary):
// on the screen it overlaps most (the primary when it overlaps none, as after a screen went),
// no larger than that screen's area and no smaller than `minimum`'s size, moved the least that
// puts it inside the area. None without a screen.
std::optional<Rect> placed(const Rect& stored, std::span<const Rect> screens, const Rect& minimum = {});

// Where a small window `width` × `height` large (the window manager's frame included) opens to
// be seen: centred on `anchor` (the main window's frame while it shows; the pointer, a rect of no
// size, otherwise), then as `placed` puts it, whole on the screen it overlaps most. None without
// a screen.
std::optional<Rect> centredOn(const Rect& anchor, int width, int height, std::span<const Rect> screens);

}  // namespace burlix::WindowFrame
