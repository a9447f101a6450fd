#include "BurlixCore/ClipMetadataPrivacy.h"

#include <algorithm>

namespace burlix::ClipMetadataPrivacy {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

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

bool isSound(std::string_view text) {
    if (text.empty() || text.size() > 64 || !isLower(text.front())) return false;
    return std::ranges::all_of(text.substr(1), [](char c) {
        return isLower(c) || isDigit(c) || c == '_' || c == '-';
    });
}

bool allows(std::string_view text, Rule rule) {
    switch (rule) {
        case Rule::day: return isDay(text);
        case Rule::sha256: return isSha256(text);
        case Rule::sound: return isSound(text);
    }
    return false;
}

}  // namespace burlix::ClipMetadataPrivacy
