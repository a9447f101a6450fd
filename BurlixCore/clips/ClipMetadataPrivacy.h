#pragma once
// ClipMetadataPrivacy: the allow-list rules that decide which texts taken from clip metadata may
// leave a sidecar (into journal payloads, durable records and logs).
//
// Only the value rules that the persistence core needs are here: days, SHA-256 digests and sound
// names. All functions are pure and thread-safe.
#include <string_view>

namespace burlix::ClipMetadataPrivacy {

// The value rule that a text field must pass.
enum class Rule {
    day,     // "yyyy-MM-dd": four ASCII digits, "-", two digits, "-", two digits (no calendar check)
    sha256,  // exactly 64 lowercase hexadecimal digits
    sound,   // a sound name: the whole text matches ^[a-z][a-z0-9_-]{0,63}$
};

// Whether `text` passes `rule`. Texts of these three forms are never refused as "looking
// private": the form itself is the whole test.
bool allows(std::string_view text, Rule rule);

// Whether `text` may stand as a sound name: the whole text matches ^[a-z][a-z0-9_-]{0,63}$.
bool isSound(std::string_view text);

}  // namespace burlix::ClipMetadataPrivacy
