#include "BurlixCore/runtime/RawModelName.h"

#include <algorithm>

#include <fmt/format.h>

#include "Platform/Log.h"
#include "Platform/Text.h"

namespace burlix {

namespace {

constexpr std::size_t maximumCharacters = 200;

// A whole match of "^model-[a-p]{24}$".
bool isOpaqueModelName(std::string_view name) {
    constexpr std::string_view prefix = "model-";
    constexpr std::size_t letters = 24;
    if (name.size() != prefix.size() + letters || !name.starts_with(prefix)) {
        return false;
    }
    return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

}  // namespace

bool RawModelName::isSafeName(std::string_view name) {
    if (name.empty() || name.starts_with('.')) {
        return false;
    }
    if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
        return false;
    }
    if (isOpaqueModelName(name)) {
        return false;
    }
    // Bytes bound characters from above, so short names need no grapheme segmentation.
    return name.size() <= maximumCharacters || text::graphemeCount(name) <= maximumCharacters;
}

std::optional<RawModelName> RawModelName::make(std::string_view name) {
    if (!isSafeName(name)) {
        logIgnoredRawModelReferences(1);
        return std::nullopt;
    }
    return RawModelName(std::string(name));
}

void logIgnoredRawModelReferences(int count) {
    Log::line(fmt::format("Ignored {} invalid raw model references", count));
}

}  // namespace burlix
