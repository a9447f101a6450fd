#pragma once
// What the offline replay modes may print about the clips a user names on the command line.
// Their output never carries a clip's file name, folder or path, nor a label that would not be
// admitted into a clip name: a clip is shown by its position among the mode's clip arguments and
// an identity, and labels that fail the sound-name admission are shown by their position.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace burlix {

// The version of these output rules, printed by `--replay-privacy-version`.
inline constexpr std::string_view replayPrivacyVersion = "burlix-replay-privacy-v1";

// How a clip is shown in a mode's output.
struct ReplayClipIdentity {
    // The clip's 1-based position among the mode's clip arguments.
    int argumentIndex = 0;
    // The detection UUID from the clip's sidecar in upper case, or, without one, "clip-" and the
    // first 6 bytes of the SHA-256 of `file`'s path as 12 lowercase hexadecimal digits.
    std::string clipID;

    // The identity of the clip at `file` (the path the mode built from its argument). Never
    // fails: a missing, unreadable, oversized or malformed sidecar falls back to the hashed path.
    ReplayClipIdentity(const std::filesystem::path& file, int argumentIndex);

    // "#" + index + " " + clipID.
    std::string text() const;
    // The read-failure line: text() + ": couldn't read clip" and a line feed.
    std::string readFailureLine() const;
    // Writes readFailureLine() to `fd` (standard error by default) in one write; a failed write
    // is ignored, since there is nowhere left to report it.
    void reportReadFailure(int fd = 2) const;
};

namespace ReplayLabelOutput {

// `labels` in order, each one the sound-name admission refuses replaced by "label#" and its
// 1-based position.
std::vector<std::string> labels(const std::vector<std::string>& labels);

}  // namespace ReplayLabelOutput

namespace ReplayPrivacyCommand {

// Answers exactly ["--replay-privacy-version"] and ["--dump-frames", "--replay-privacy-version",
// "--help"]: prints the version line on `out` and gives 0. Any other list gives nothing.
std::optional<std::int32_t> run(const std::vector<std::string>& arguments, std::FILE* out = stdout);

}  // namespace ReplayPrivacyCommand

}  // namespace burlix
