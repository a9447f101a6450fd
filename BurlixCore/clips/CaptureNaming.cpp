#include "BurlixCore/clips/CaptureNaming.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace burlix::CaptureNaming {

std::string clipName(std::string_view sound, text::Date detectedAt, std::optional<float> confidence, bool korvath) {
    const text::CivilTime time = text::civilTime(detectedAt, text::Zone::local);
    const int hour12 = time.hour % 12 == 0 ? 12 : time.hour % 12;
    std::string name = fmt::format("{}.{:02}.{:02}{}", hour12, time.minute, time.second, time.hour < 12 ? "am" : "pm");
    std::string words(sound);
    std::ranges::replace(words, '_', ' ');
    name += " " + words;
    if (confidence && std::isfinite(*confidence)) {
        name += " " + percentText(*confidence);
    } else if (korvath) {
        name += " korvath";
    }
    return name;
}

std::string percentText(float confidence) {
    const double percent = static_cast<double>(confidence) * 100;
    std::string textValue;
    double scale = 1;
    for (int decimals = 1; decimals <= 4; ++decimals) {
        scale *= 10;
        const double truncated = std::floor(percent * scale) / scale;
        textValue = fmt::format("{:.{}f}", truncated, decimals);
        // Only a value that reads 99.9… so far needs another decimal to tell it from 100.
        const bool allNines = textValue.starts_with("99.") &&
                              std::all_of(textValue.begin() + 3, textValue.end(), [](char c) { return c == '9'; });
        if (!allNines) break;
    }
    return textValue + "%";
}

std::string shadowSoundFolder(std::string_view label) {
    if (label.empty()) return "%empty";
    std::string folder;
    folder.reserve(label.size());
    for (char c : label) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                           c == '-';
        if (plain) {
            folder.push_back(c);
        } else {
            folder += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return folder;
}

}  // namespace burlix::CaptureNaming
