#include "Burlix/views/WindowFrame.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace burlix::WindowFrame {
namespace {

constexpr std::string_view maximizedWord = "maximized";
// Far beyond any screen: a number past it is not a frame this program wrote.
constexpr int largestCoordinate = 1 << 20;

std::int64_t overlap(const Rect& a, const Rect& b) {
    const std::int64_t width = std::int64_t(std::min(a.x + a.width, b.x + b.width)) - std::max(a.x, b.x);
    const std::int64_t height = std::int64_t(std::min(a.y + a.height, b.y + b.height)) - std::max(a.y, b.y);
    return width > 0 && height > 0 ? width * height : 0;
}

// `start` moved the least that puts [start, start + length) inside [low, low + room).
int fitted(int start, int length, int low, int room) { return std::clamp(start, low, low + std::max(room - length, 0)); }

}  // namespace

std::string text(const Frame& frame) {
    std::string written = fmt::format("{} {} {} {}", frame.rect.x, frame.rect.y, frame.rect.width, frame.rect.height);
    if (frame.maximized) written += fmt::format(" {}", maximizedWord);
    return written;
}

std::optional<Frame> parse(std::string_view stored) {
    std::vector<std::string_view> words;
    for (std::size_t start = 0; start <= stored.size();) {
        const std::size_t end = std::min(stored.find(' ', start), stored.size());
        words.push_back(stored.substr(start, end - start));
        start = end + 1;
    }
    Frame frame;
    if (words.size() == 5 && words[4] == maximizedWord) {
        frame.maximized = true;
        words.pop_back();
    }
    if (words.size() != 4) return std::nullopt;
    int* fields[] = {&frame.rect.x, &frame.rect.y, &frame.rect.width, &frame.rect.height};
    for (std::size_t index = 0; index < words.size(); ++index) {
        const std::string_view word = words[index];
        const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), *fields[index]);
        if (word.empty() || error != std::errc() || end != word.data() + word.size()) return std::nullopt;
        if (*fields[index] < -largestCoordinate || *fields[index] > largestCoordinate) return std::nullopt;
    }
    if (frame.rect.width <= 0 || frame.rect.height <= 0) return std::nullopt;
    return frame;
}

std::optional<Rect> placed(const Rect& stored, std::span<const Rect> screens, const Rect& minimum) {
    if (screens.empty()) return std::nullopt;
    const Rect* screen = &screens.front();
    std::int64_t most = 0;
    for (const Rect& candidate : screens) {
        if (const std::int64_t shared = overlap(stored, candidate); shared > most) {
            most = shared;
            screen = &candidate;
        }
    }
    Rect result = stored;
    result.width = std::max(std::min(stored.width, screen->width), minimum.width);
    result.height = std::max(std::min(stored.height, screen->height), minimum.height);
    result.x = fitted(stored.x, result.width, screen->x, screen->width);
    result.y = fitted(stored.y, result.height, screen->y, screen->height);
    return result;
}

std::optional<Rect> centredOn(const Rect& anchor, int width, int height, std::span<const Rect> screens) {
    const Rect centred{anchor.x + (anchor.width - width) / 2, anchor.y + (anchor.height - height) / 2, width, height};
    return placed(centred, screens);
}

}  // namespace burlix::WindowFrame
