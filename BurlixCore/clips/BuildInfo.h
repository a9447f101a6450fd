#pragma once
// BuildInfo: the build facts of this program (version, commits, dirty flag, build time), read
// once from the bundle's information values and recorded in every saved clip's metadata.
//
// A key counts only when it holds a non-empty text; a missing or malformed value leaves its fact
// absent, and nothing is logged. Every accessor is safe from any thread; the values are computed
// once on first use and never change while the process runs.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace burlix::BuildInfo {

struct Values {
    // "CFBundleShortVersionString", followed by " (" + "CFBundleVersion" + ")" when that is
    // present; absent without a short version.
    std::optional<std::string> version;
    std::optional<std::string> gitCommit;   // "BurlixGitCommit"
    std::optional<std::string> changeID;    // "BurlixChangeID"
    std::optional<std::string> baseCommit;  // "BurlixBaseCommit"
    // "BurlixBaseDistance" as a decimal integer with an optional leading sign; absent for any
    // other text (a lone sign, a space, other characters, a value beyond 64 bits).
    std::optional<std::int64_t> baseDistance;
    // "BurlixDirty": true exactly for the text "true", false for any other text.
    std::optional<bool> dirty;
    std::optional<std::string> builtAt;  // "BurlixBuiltAt"

    bool operator==(const Values&) const = default;
};

// The facts as read through `info` (a key to its text, none when absent). Pure apart from `info`.
Values read(const std::function<std::optional<std::string>(std::string_view key)>& info);

// This program's facts, from Bundle::infoValue.
const Values& current();

inline const std::optional<std::string>& version() { return current().version; }
inline const std::optional<std::string>& gitCommit() { return current().gitCommit; }
inline const std::optional<std::string>& changeID() { return current().changeID; }
inline const std::optional<std::string>& baseCommit() { return current().baseCommit; }
inline const std::optional<std::int64_t>& baseDistance() { return current().baseDistance; }
inline const std::optional<bool>& dirty() { return current().dirty; }
inline const std::optional<std::string>& builtAt() { return current().builtAt; }

}  // namespace burlix::BuildInfo
