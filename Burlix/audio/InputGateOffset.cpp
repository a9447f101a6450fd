#include "Burlix/audio/InputGateOffset.h"

#include <cmath>

#include "Platform/Digest.h"

namespace burlix::InputGateOffset {

namespace {

std::string upperKey(std::string_view comment) {
    std::string key(comment.substr(0, comment.find('=')));
    for (char& c : key) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return key;
}

// The comments whose key (text before the first "=", in upper case) is `key`.
std::vector<std::string_view> withKey(std::span<const std::string> comments, std::string_view key) {
    std::vector<std::string_view> found;
    for (const auto& comment : comments) {
        if (upperKey(comment) == key) found.emplace_back(comment);
    }
    return found;
}

float scaleFor(double offsetDB) { return static_cast<float>(std::pow(10.0, -offsetDB / 20.0)); }

}  // namespace

Offsets validOffsets(const UserDefaults::Dictionary& dictionary) {
    Offsets result;
    for (const auto& [name, value] : dictionary) {
        std::optional<double> number = value.doubleValue();
        if (!number) {
            // A Boolean stored as a number counts as 0 or 1.
            if (auto flag = value.boolValue()) number = *flag ? 1.0 : 0.0;
        }
        if (!number || !std::isfinite(*number) || std::fabs(*number) > maximumOffsetDB) continue;
        result.emplace(name, *number);
    }
    return result;
}

Offsets offsets(const UserDefaults& defaults) {
    auto dictionary = defaults.dictionary(defaultsKey);
    if (!dictionary) return {};
    return validOffsets(*dictionary);
}

std::string nameIdentity(std::string_view name) { return Digest::sha256Hex(name); }

bool isIdentity(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

float powerScale(const std::optional<std::string>& device, const Offsets& offsets) {
    if (!device) return 1.0f;
    if (auto exact = offsets.find(*device); exact != offsets.end()) return scaleFor(exact->second);
    if (isIdentity(*device)) {
        for (const auto& [name, offset] : offsets) {
            if (nameIdentity(name) == *device) return scaleFor(offset);
        }
    }
    return 1.0f;
}

std::optional<std::string> device(std::span<const std::string> comments) {
    auto identities = withKey(comments, deviceIdentityCommentKey);
    if (identities.size() >= 2) return std::nullopt;
    if (identities.size() == 1) {
        const auto equals = identities[0].find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        auto value = identities[0].substr(equals + 1);
        if (!isIdentity(value)) return std::nullopt;
        return std::string(value);
    }
    auto names = withKey(comments, deviceCommentKey);
    if (names.size() != 1) return std::nullopt;
    const auto equals = names[0].find('=');
    if (equals == std::string_view::npos || equals + 1 == names[0].size()) return std::nullopt;
    return std::string(names[0].substr(equals + 1));
}

std::optional<std::string> calibrationIdentity(std::span<const std::string> comments) {
    auto recorded = device(comments);
    if (!recorded) return std::nullopt;
    if (!withKey(comments, deviceIdentityCommentKey).empty()) return recorded;
    return nameIdentity(*recorded);
}

}  // namespace burlix::InputGateOffset
