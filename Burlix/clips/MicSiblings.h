#pragma once
// MicSiblings: where a clip's sibling clips (the same moment heard by the other microphones) are
// named and found again. Sibling clips live in a "Siblings" folder beside their clip and are named
// after it ("<clip stem> · <microphone>.flac"); clips and siblings may move between a day folder
// and its subfolders independently, so the lookup searches the day folder's Siblings folders and
// tells the siblings of two clips of one name apart by detection identifier (or, without one, by
// detection time and device). Stateless; every function reads the disk and may run on any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BurlixCore/clips/InputDevice.h"
#include "Platform/Json.h"

namespace burlix::MicSiblings {

inline constexpr const char* folderName = "Siblings";
// Between the clip's stem and the microphone in a sibling's name: space, U+00B7, space.
inline constexpr const char* nameSeparator = " \u00B7 ";

// The microphone part of a sibling's name: the device's admitted name, else "Microphone", with
// every "/" and ":" replaced by "-".
std::string microphonePart(const InputDevice& device);

// The file for a new sibling clip of `clip` recorded by `mic`: `<clip folder>/Siblings/<clip
// stem> · <microphone>.flac`, or the first free "<stem> (2).flac", "(3)", ... when taken.
std::filesystem::path url(const std::filesystem::path& clip, const InputDevice& mic);

// The sibling clips of `clip`, sorted by path; empty when there are none, when the clip lies in a
// protected backup folder, or when without a detection identifier the matches lie in more than
// one folder (they could be another clip's). Never fails.
std::vector<std::filesystem::path> siblings(const std::filesystem::path& clip);

// The public identity of an input-device object: the lower-case hexadecimal SHA-256 of its
// non-empty "uid", else its "identity" text, else none.
std::optional<std::string> deviceIdentity(const json::Value& device);

}  // namespace burlix::MicSiblings
