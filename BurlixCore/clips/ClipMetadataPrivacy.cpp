#include "BurlixCore/clips/ClipMetadataPrivacy.h"

#include "BurlixCore/sound/CaptureNameAdmission.h"

#include <algorithm>

namespace burlix::ClipMetadataPrivacy {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

bool isDay(std::string_view text) {
    if (text.size() != 10) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? text[i] != '-' : !isDigit(text[i])) return false;
    }
    return true;
}

bool isSha256(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, isLowerHex);
}

}  // namespace

// One rule for sound names everywhere: the capture-name admission test, which also refuses
// stamps, long digit runs, percent escapes and audio extensions.
bool isSound(std::string_view text) { return CaptureNameAdmission::sound(text); }

bool allows(std::string_view text, Rule rule) {
    switch (rule) {
        case Rule::day: return isDay(text);
        case Rule::sha256: return isSha256(text);
        case Rule::sound: return isSound(text);
    }
    return false;
}

}  // namespace burlix::ClipMetadataPrivacy
