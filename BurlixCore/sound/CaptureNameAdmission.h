#pragma once
// CaptureNameAdmission: the gate for names that end up in clip names, sidecars, embedded
// metadata, journals, day logs and trigger-log events. Sound labels, model names and input
// device names may come from model files, the user's library or the audio system and can carry
// dates, serial numbers, UUIDs, file names or other private stamps; every writer of such a name
// asks here first.
//
// Pure functions over three immutable tables built once on first use: they never fail, keep no
// state and may be called from any thread. Patterns are matched against the whole value where
// they are anchored with "^", so a value with a trailing line break never passes.
#include <set>
#include <string>
#include <string_view>

namespace burlix::CaptureNameAdmission {

// The pattern of a sound label: a lower-case letter, then up to 63 lower-case letters, digits,
// "_" or "-".
inline constexpr std::string_view soundTokenPattern = "^[a-z][a-z0-9_-]{0,63}$";

// Whether `pattern` (ICU syntax) is satisfied by `value`: a pattern beginning with "^" only by a
// match of the whole value, any other pattern by a match anywhere. An invalid pattern matches
// nothing.
bool matches(std::string_view value, std::string_view pattern);

// The token test: at most 64 characters, `pattern` satisfied, percent-decoding leaves the value
// unchanged, no date-time stamp, eight-digit run or UUID anywhere, and no "." followed by an
// audio extension in its lower-cased form.
bool isToken(std::string_view value, std::string_view pattern);

// Whether `name` is an admissible sound label: the token test with `soundTokenPattern`.
bool sound(std::string_view name);

// The members of `names` that `sound` admits. With `report` set and at least one member refused,
// logs "[Burlix] Ignored %d unsafe sound names" with the number refused.
std::set<std::string> admittedSounds(const std::set<std::string>& names, bool report);

// Whether a model name may appear unchanged in clip names and metadata: an opaque name, an
// earlier model's name, a model choice's raw value or built-in title, or a dated catalogue name
// of known words.
bool model(std::string_view name);

// Whether `name` has the opaque form "model-" followed by 24 letters from "a" to "p".
bool isOpaqueModel(std::string_view name);

// The name to show and write for a model: the name itself when `model` admits it, otherwise its
// opaque name, "model-" and 24 letters from "a" to "p" encoding the first 12 bytes of the SHA-256
// of its UTF-8 bytes (two letters per byte, high half first). Stable across runs and machines.
std::string modelOutput(std::string_view name);

// Whether an input device name (or a model card's display title) may be stored and shown:
// at most 48 characters, no percent escapes, no private stamp or serial, and the shape of a
// product name with at most three words, optionally followed by a short qualifier in parentheses.
bool displayName(std::string_view name);

// Whether `name` contains a private capture stem: "-" or "_" followed by exactly eight letters or
// digits.
bool hasPrivateCaptureStem(std::string_view name);

}  // namespace burlix::CaptureNameAdmission
