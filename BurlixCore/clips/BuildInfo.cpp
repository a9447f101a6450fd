#include "BurlixCore/clips/BuildInfo.h"

#include <charconv>

#include "Platform/Bundle.h"

namespace burlix::BuildInfo {
namespace {

std::optional<std::int64_t> decimalInteger(std::string_view text) {
    // from_chars takes a leading "-" but not "+"; a "+" followed by another sign is refused.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

Values read(const std::function<std::optional<std::string>(std::string_view key)>& info) {
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        auto value = info(key);
        if (!value || value->empty()) return std::nullopt;
        return value;
    };
    Values values;
    if (auto shortVersion = text("CFBundleShortVersionString")) {
        values.version = *shortVersion;
        if (auto build = text("CFBundleVersion")) *values.version += " (" + *build + ")";
    }
    values.gitCommit = text("BurlixGitCommit");
    values.changeID = text("BurlixChangeID");
    values.baseCommit = text("BurlixBaseCommit");
    if (auto distance = text("BurlixBaseDistance")) values.baseDistance = decimalInteger(*distance);
    if (auto dirtyText = text("BurlixDirty")) values.dirty = *dirtyText == "true";
    values.builtAt = text("BurlixBuiltAt");
    return values;
}

const Values& current() {
    static const Values values = read([](std::string_view key) { return Bundle::infoValue(key); });
    return values;
}

}  // namespace burlix::BuildInfo
