#pragma once
// What the offline replay modes (--explain-pops, --dump-frames) share when they read their
// command line and write their report: the streams they write to, and the parsing of numbers,
// gate offsets and clip paths. Each mode keeps its own option table and messages; these helpers
// only say whether one argument reads as what an option wants.
//
// Pure functions on the caller's thread, except `clipPath`, which reads the home folder and the
// current folder.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Burlix/app/ClipReplay.h"
#include "Burlix/app/ReplayPrivacy.h"

namespace burlix {

// Where a mode writes: its report to `out`, option errors and unreadable clips to `err`. The
// program passes standard output and standard error; tests pass files of their own.
struct ReplayModeStreams {
    std::FILE* out = stdout;
    std::FILE* err = stderr;

    // Writes `text` and a line feed to `out` (or `err`).
    void line(std::string_view text) const;  // flushed at once, so a pipe sees each line as it is made
    void errorLine(std::string_view text) const;
    // The clip's read-failure line on `err`, in one write.
    void reportReadFailure(const ReplayClipIdentity& identity) const;
};

// The samples one hop phase replays: `samples` without the first `drop` (none are left when the
// clip is shorter than that).
std::span<const float> phaseSamples(std::span<const float> samples, std::int64_t drop);

namespace ReplayModeArguments {

// A whole text read as a decimal number: an optional sign, digits with an optional fraction and
// exponent, or "inf"/"nan". Nothing for an empty text, surrounding spaces or any extra character.
std::optional<double> number(std::string_view text);
// `number` narrowed to 32 bits, and only when the result is finite: a cutoff or a power gate
// of infinity or NaN would make every comparison of the replay meaningless.
std::optional<float> finiteFloat(std::string_view text);
// A whole text read as a signed whole number that fits 64 bits.
std::optional<std::int64_t> wholeNumber(std::string_view text);

// Where a gate offset's text DEVICE=DB is split.
enum class GateOffsetSplit { firstEquals, lastEquals };
// Reads DEVICE=DB into `offsets` (a later value for the same device replaces the earlier):
// DEVICE must not be empty and DB must read as a finite number with |DB| ≤ 40. False, leaving
// `offsets` as it was, for any other text.
bool addGateOffset(std::string_view text, GateOffsetSplit split, PopExplainer::GateOffsets& offsets);

// The file a clip argument names: a leading "~" alone or before "/" becomes the home folder, and
// a relative path is taken from the current folder. Never fails; the file need not exist.
std::filesystem::path clipPath(std::string_view argument);

// A 32-bit value as the shortest decimal text that reads back as the same value, with ".0"
// after a whole number (0.5 → "0.5", 2 → "2.0").
std::string shortestFloatText(float value);

}  // namespace ReplayModeArguments

}  // namespace burlix
