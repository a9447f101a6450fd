#pragma once
// InputGateOffset: per-device level offsets for the recogniser's power gates. A microphone that
// reads 6 dB hot gets an offset of 6, and every power reading of it is scaled by 10^(−6/20).
// Offsets are a user setting, device name → dB, under "inputGateOffsetsDB"; they also match a
// device given as its identity (the SHA-256 of its name as 64 lowercase hexadecimal digits),
// which is how the clip metadata sync records a clip's device.
//
// Pure functions apart from the defaults read; any thread.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Platform/UserDefaults.h"

namespace burlix::InputGateOffset {

inline constexpr std::string_view defaultsKey = "inputGateOffsetsDB";
inline constexpr std::string_view deviceCommentKey = "BURLIX_INPUT_DEVICE";
inline constexpr std::string_view deviceIdentityCommentKey = "BURLIX_INPUT_DEVICE_KEY";
// Offsets beyond this many dB either way are ignored.
inline constexpr double maximumOffsetDB = 40;

using Offsets = std::map<std::string, double, std::less<>>;

// The stored offsets: entries whose value is a number (Booleans count as 0 and 1), finite and
// within ±40 dB. Empty when the key is missing or not a dictionary.
Offsets offsets(const UserDefaults& defaults);
// The same filter over an already-read dictionary.
Offsets validOffsets(const UserDefaults::Dictionary& dictionary);

// 10^(−dB/20) as a 32-bit float for the device's offset, matched by exact name, else (for a
// device given as an identity) by the identity of a stored name; 1 when nothing applies.
float powerScale(const std::optional<std::string>& device, const Offsets& offsets);

// SHA-256 of the name's UTF-8 bytes, 64 lowercase hexadecimal digits.
std::string nameIdentity(std::string_view name);
// Exactly 64 lowercase hexadecimal digits.
bool isIdentity(std::string_view text);

// The device recorded in a clip's Vorbis comments: the one valid identity comment; else, without
// any identity comment, the one non-empty device-name comment; else none. Keys compare in upper
// case.
std::optional<std::string> device(std::span<const std::string> comments);
// The identity of the recorded device (the name's identity when only a name is recorded).
std::optional<std::string> calibrationIdentity(std::span<const std::string> comments);

}  // namespace burlix::InputGateOffset
