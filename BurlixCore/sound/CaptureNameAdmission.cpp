#include "BurlixCore/sound/CaptureNameAdmission.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "BurlixCore/sound/RoviroModelChoice.h"
#include "Platform/Digest.h"
#include "Platform/Log.h"
#include "Platform/Text.h"

namespace burlix::CaptureNameAdmission {
namespace {

constexpr std::size_t kMaximumTokenCharacters = 64;
constexpr std::size_t kMaximumModelCharacters = 64;
constexpr std::size_t kMaximumDisplayNameCharacters = 48;
constexpr std::size_t kMaximumQualifierCharacters = 24;
constexpr std::size_t kMaximumBaseWords = 3;
constexpr std::size_t kMaximumQualifierWords = 4;
constexpr std::size_t kMaximumWordCharacters = 16;
constexpr std::size_t kOpaqueDigestBytes = 12;

constexpr std::array<std::string_view, 11> kAudioExtensions{
    "flac", "wav", "m4a", "caf", "aif", "aiff", "mp3", "ogg", "opus", "aac", "mp4"};

constexpr std::string_view kOpaqueModelPattern = "^model-[a-p]{24}$";
constexpr std::string_view kDatedCatalogueModelPattern =
    "\\A[0-9]{4}-[0-9]{2}-[0-9]{2}-(?:[A-Za-z0-9]+-)+[sr][0-9]\\z";
constexpr std::string_view kNumberedVariantPattern = "\\Ae[0-9]{2,3}\\z";
constexpr std::string_view kPrivateCaptureStemPattern = "[-_][A-Za-z0-9]{8}(?![A-Za-z0-9])";
constexpr std::string_view kGenericUSBDevicePattern = "^USB Audio Device [0-9]{1,2}$";
constexpr std::string_view kDeviceBaseNamePattern = "^[A-Za-z][A-Za-z0-9]*([ -][A-Za-z][A-Za-z0-9]*)*$";
constexpr std::string_view kDeviceQualifierPattern = "^[A-Za-z0-9]+(?:[ ,-]+[A-Za-z0-9]+)*$";
// Dates with a time, eight digits in a row, UUIDs.
constexpr std::string_view kPrivateStampPattern =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}[-_tT][0-9]{2}([-_:]?[0-9]{2}){2}|[0-9]{8}|"
    "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}";
constexpr std::string_view kDeviceSerialPattern = "[0-9]{4,}|[0-9]{4}-[0-9]{2}-[0-9]{2}|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}";

// The family and variant words of the model catalogue's dated names
// ("2026-03-01-roviro-base-s1"): lower-case words, one ending in a digit, one single capital.
const std::unordered_set<std::string_view>& catalogModelWords() {
    static const std::unordered_set<std::string_view> words{
        "roviro", "pop", "cluck", "hiss", "expanded", "experimental", "guttural",
        "context", "base", "small", "large", "mix", "v2", "X",
    };
    return words;
}

// Names of earlier models that stay admitted: the template recogniser's, and the family name.
const std::unordered_set<std::string_view>& legacyModelNames() {
    static const std::unordered_set<std::string_view> names{"korvath", "roviro"};
    return names;
}

// Whether `value` has more than `limit` characters (grapheme clusters). A cluster takes at least
// one byte, so a text of at most `limit` bytes never does, and most names are that short.
bool longerThan(std::string_view value, std::size_t limit) {
    return value.size() > limit && text::graphemeCount(value) > limit;
}

// A pattern compiled once. Built-in patterns are valid; an invalid one would match nothing.
class Pattern {
public:
    explicit Pattern(std::string_view pattern) : anchored_(pattern.starts_with("^")) {
        // matchesWhole wants the whole text; an unanchored pattern may match anywhere in it.
        std::string whole = anchored_ ? std::string(pattern) : "(?s:.*?)(?:" + std::string(pattern) + ")(?s:.*)";
        if (auto compiled = text::Regex::compile(whole)) regex_ = std::move(*compiled);
    }

    // The answers are kept: a program meets the same few names over and over (a model menu, a
    // trigger-log line per detection), and each match costs a conversion to UTF-16.
    bool matches(std::string_view value) const {
        if (!regex_) return false;
        std::lock_guard guard(answersLock_);
        if (const auto known = answers_.find(value); known != answers_.end()) return known->second;
        const bool matched = regex_->matchesWhole(value);
        if (answers_.size() >= maximumAnswers) answers_.clear();
        answers_.emplace(std::string(value), matched);
        return matched;
    }

private:
    static constexpr std::size_t maximumAnswers = 4096;
    bool anchored_;
    std::optional<text::Regex> regex_;
    mutable std::mutex answersLock_;
    mutable std::map<std::string, bool, std::less<>> answers_;  // guarded by answersLock_
};

// The patterns are never destroyed: a worker still running at exit may be matching with one.
const Pattern& soundToken() {
    static const Pattern& pattern = *new Pattern(soundTokenPattern);
    return pattern;
}
const Pattern& privateStamp() {
    static const Pattern& pattern = *new Pattern(kPrivateStampPattern);
    return pattern;
}
const Pattern& opaqueModel() {
    static const Pattern& pattern = *new Pattern(kOpaqueModelPattern);
    return pattern;
}
const Pattern& datedCatalogueModel() {
    static const Pattern& pattern = *new Pattern(kDatedCatalogueModelPattern);
    return pattern;
}
const Pattern& numberedVariant() {
    static const Pattern& pattern = *new Pattern(kNumberedVariantPattern);
    return pattern;
}
const Pattern& privateCaptureStem() {
    static const Pattern& pattern = *new Pattern(kPrivateCaptureStemPattern);
    return pattern;
}
const Pattern& genericUSBDevice() {
    static const Pattern& pattern = *new Pattern(kGenericUSBDevicePattern);
    return pattern;
}
const Pattern& deviceBaseName() {
    static const Pattern& pattern = *new Pattern(kDeviceBaseNamePattern);
    return pattern;
}
const Pattern& deviceQualifier() {
    static const Pattern& pattern = *new Pattern(kDeviceQualifierPattern);
    return pattern;
}
const Pattern& deviceSerial() {
    static const Pattern& pattern = *new Pattern(kDeviceSerialPattern);
    return pattern;
}

// Whether removing percent encoding succeeds and gives the text back. Any "%" either starts an
// invalid escape (decoding fails) or a valid one (decoding shortens the text), so this holds
// exactly for valid UTF-8 without "%".
bool percentDecodingKeeps(std::string_view value) {
    return value.find('%') == std::string_view::npos && text::isValidUTF8(value);
}

std::string lowercasedASCII(std::string_view value) {
    std::string result(value);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

bool namesAudioFile(std::string_view value) {
    const std::string lowered = lowercasedASCII(value);
    for (auto extension : kAudioExtensions) {
        if (lowered.find("." + std::string(extension)) != std::string::npos) return true;
    }
    return false;
}

bool isTokenWith(std::string_view value, const Pattern& pattern) {
    if (longerThan(value, kMaximumTokenCharacters)) return false;
    if (!pattern.matches(value)) return false;
    if (!percentDecodingKeeps(value)) return false;
    if (privateStamp().matches(value)) return false;
    return !namesAudioFile(value);
}

// Splits at every character of `separators`, dropping empty pieces.
std::vector<std::string_view> words(std::string_view value, std::string_view separators) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find_first_of(separators, start);
        if (end == std::string_view::npos) end = value.size();
        if (end > start) result.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// Splits at every occurrence of `separator`, keeping empty pieces.
std::vector<std::string_view> parts(std::string_view value, std::string_view separator) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    while (true) {
        std::size_t end = value.find(separator, start);
        if (end == std::string_view::npos) {
            result.push_back(value.substr(start));
            return result;
        }
        result.push_back(value.substr(start, end - start));
        start = end + separator.size();
    }
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A word that could be a file extension, a serial or an identifier.
bool isIdentifyingWord(std::string_view word) {
    const std::string lowered = lowercasedASCII(word);
    for (auto extension : kAudioExtensions) {
        if (lowered == extension) return true;
    }
    if (word.size() > kMaximumWordCharacters) return true;
    if (word.size() >= 8) {
        bool allHex = true;
        for (char c : word) allHex = allHex && isHexDigit(c);
        if (allHex) return true;
    }
    return false;
}

bool isBuiltInChoiceTitle(std::string_view name) {
    for (auto choice : allCases<RoviroModelChoice>()) {
        if (choice == RoviroModelChoice::trained) continue;
        if (ModelChoice::title(choice) == name) return true;
    }
    return false;
}

bool isDatedCatalogueName(std::string_view name) {
    if (!datedCatalogueModel().matches(name)) return false;
    auto pieces = words(name, "-");
    // The date's three pieces and the stage marker leave the middle words.
    if (pieces.size() < 5) return false;
    std::span<const std::string_view> middle(pieces.begin() + 3, pieces.end() - 1);
    if (!catalogModelWords().contains(middle.front())) return false;
    for (auto word : middle) {
        if (!catalogModelWords().contains(word) && !numberedVariant().matches(word)) return false;
    }
    return true;
}

}  // namespace

bool matches(std::string_view value, std::string_view pattern) { return Pattern(pattern).matches(value); }

bool isToken(std::string_view value, std::string_view pattern) {
    if (pattern == soundTokenPattern) return isTokenWith(value, soundToken());
    return isTokenWith(value, Pattern(pattern));
}

bool sound(std::string_view name) { return isTokenWith(name, soundToken()); }

std::set<std::string> admittedSounds(const std::set<std::string>& names, bool report) {
    std::set<std::string> admitted;
    for (const auto& name : names) {
        if (sound(name)) admitted.insert(name);
    }
    const std::size_t refused = names.size() - admitted.size();
    if (report && refused > 0) Log::line(fmt::format("Ignored {} unsafe sound names", refused));
    return admitted;
}

bool model(std::string_view name) {
    if (longerThan(name, kMaximumModelCharacters)) return false;
    if (opaqueModel().matches(name)) return true;
    if (legacyModelNames().contains(name)) return true;
    if (fromRawValue<RoviroModelChoice>(name)) return true;
    if (isBuiltInChoiceTitle(name)) return true;
    return isDatedCatalogueName(name);
}

bool isOpaqueModel(std::string_view name) { return opaqueModel().matches(name); }

std::string modelOutput(std::string_view name) {
    if (model(name)) return std::string(name);
    const auto digest = Digest::sha256(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    std::string opaque = "model-";
    for (std::size_t i = 0; i < kOpaqueDigestBytes; ++i) {
        opaque += static_cast<char>('a' + (digest[i] >> 4));
        opaque += static_cast<char>('a' + (digest[i] & 0x0F));
    }
    return opaque;
}

bool displayName(std::string_view name) {
    if (longerThan(name, kMaximumDisplayNameCharacters)) return false;
    if (!percentDecodingKeeps(name)) return false;
    if (privateCaptureStem().matches(name)) return false;
    if (deviceSerial().matches(name)) return false;
    if (genericUSBDevice().matches(name)) return true;

    const auto sections = parts(name, " (");
    if (sections.size() != 1 && sections.size() != 2) return false;
    const auto base = sections[0];
    if (privateCaptureStem().matches(base) || !deviceBaseName().matches(base)) return false;
    auto allWords = words(base, " -");
    if (allWords.size() > kMaximumBaseWords && base != "Studio Display XDR Microphone") return false;

    if (sections.size() == 2) {
        auto qualifier = sections[1];
        if (!qualifier.ends_with(")")) return false;
        qualifier.remove_suffix(1);
        if (longerThan(qualifier, kMaximumQualifierCharacters) || !deviceQualifier().matches(qualifier)) {
            return false;
        }
        auto qualifierWords = words(qualifier, " ,-");
        if (qualifierWords.size() > kMaximumQualifierWords) return false;
        allWords.insert(allWords.end(), qualifierWords.begin(), qualifierWords.end());
    }
    for (auto word : allWords) {
        if (isIdentifyingWord(word)) return false;
    }
    return true;
}

bool hasPrivateCaptureStem(std::string_view name) { return privateCaptureStem().matches(name); }

}  // namespace burlix::CaptureNameAdmission
