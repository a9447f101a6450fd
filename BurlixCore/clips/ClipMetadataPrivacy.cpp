// The value tests of the allow-list and the cleaning of JSON values against shapes.
#include "BurlixCore/clips/ClipMetadataPrivacy.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Text.h"
#include "Platform/Uuid.h"

namespace burlix::ClipMetadataPrivacy {
namespace {

// Longer texts are free text, never a name or a stamp.
constexpr std::size_t kMaximumPlainCharacters = 96;
// The longest clip file name a safe capture name can have.
constexpr std::size_t kMaximumCaptureNameCharacters = 192;
constexpr std::string_view kFlacExtension = ".flac";

constexpr std::array<std::string_view, 12> kDetectorNames = {
    "roviro",         "native-roviro",        "native-roviro-background", "native-roviro-rejected",
    "native-roviro-blocked", "native-roviro-speech-dropout", "korvath-pop-template", "talon-roviro",
    "talon-noise-pop", "manual-missed",       "manual-missed candidate",  "manual-missed (⌘E)"};

constexpr std::array<std::string_view, 9> kTrimBackupFolders = {
    "Routine", "Horse Singles", "Speech", "Shadow Doubles", "Siblings", "Rejected", "Blocked", "Background",
    "Speech Dropouts"};

constexpr std::array<std::string_view, 2> kBuiltInDeviceIDs = {"BuiltInMicrophoneDevice", "BuiltInSpeakerDevice"};

constexpr std::array<std::string_view, 11> kAudioExtensions = {"flac", "wav", "m4a", "caf", "aif", "aiff",
                                                               "mp3",  "ogg", "opus", "aac", "mp4"};

// An anchored pattern compiled once; built-in patterns are valid, a failed one matches nothing.
class Pattern {
public:
    explicit Pattern(std::string_view pattern) {
        if (auto compiled = text::Regex::compile(pattern)) regex_ = std::move(*compiled);
    }
    bool matches(std::string_view value) const { return regex_ && regex_->matchesWhole(value); }

private:
    std::optional<text::Regex> regex_;
};

// Never destroyed: a worker still running at exit may be matching with one.
#define BURLIX_PATTERN(name, source)                         \
    const Pattern& name() {                                  \
        static const Pattern& pattern = *new Pattern(source); \
        return pattern;                                      \
    }
BURLIX_PATTERN(isoDatePattern,
               "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{1,9})?(Z|[+-][0-9]{2}:?[0-9]{2})?$")
BURLIX_PATTERN(compactStampPattern, "^[0-9]{8}-[0-9]{6}$")
BURLIX_PATTERN(dayPattern, "^[0-9]{4}-[0-9]{2}-[0-9]{2}$")
BURLIX_PATTERN(hexPattern, "^[0-9a-f]{7,64}$")
BURLIX_PATTERN(sha256Pattern, "^[0-9a-f]{64}$")
BURLIX_PATTERN(changeIDPattern, "^[k-z]{8,32}$")
BURLIX_PATTERN(appVersionPattern, "^[0-9]+(\\.[0-9]+){0,3}( \\([0-9]{1,16}\\))?$")
BURLIX_PATTERN(hardwareAddressPattern, "^[0-9A-Fa-f]{2}([:-][0-9A-Fa-f]{2}){5}(:input|:output)?$")
BURLIX_PATTERN(usbEnginePattern, "^AppleUSBAudioEngine:[0-9A-Fa-f]+:[0-9A-Fa-f]+:[0-9A-Fa-f]+:[0-9]+,[0-9]+$")
BURLIX_PATTERN(areaSourcePattern, "^auto:[a-z0-9-]{1,40}$")
#undef BURLIX_PATTERN

bool isHexDigit(char c) { return text::isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUpperHexDigit(char c) { return text::isAsciiDigit(c) || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
    if (text::isAsciiDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

std::string lowercasedASCII(std::string_view value) {
    std::string result(value);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

// Percent decoding of the whole value: fails on a "%" that does not start two hexadecimal digits
// and on a result that is not valid UTF-8.
std::optional<std::string> percentDecoded(std::string_view value) {
    std::string decoded;
    decoded.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            decoded.push_back(value[i]);
            continue;
        }
        if (i + 2 >= value.size() || !isHexDigit(value[i + 1]) || !isHexDigit(value[i + 2])) return std::nullopt;
        decoded.push_back(static_cast<char>(hexValue(value[i + 1]) * 16 + hexValue(value[i + 2])));
        i += 2;
    }
    if (!text::isValidUTF8(decoded)) return std::nullopt;
    return decoded;
}

bool hasPercentEscape(std::string_view value) {
    for (std::size_t i = 0; i + 2 < value.size(); ++i) {
        if (value[i] == '%' && isHexDigit(value[i + 1]) && isHexDigit(value[i + 2])) return true;
    }
    return false;
}

// Line feed, vertical tab, form feed and carriage return are control characters already; the
// other line breaks are U+0085, U+2028 and U+2029.
bool hasLineBreakOrControl(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte < 0x20) return true;
        if (byte == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x85) return true;
        if (byte == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80) {
            const auto last = static_cast<unsigned char>(value[i + 2]);
            if (last == 0xA8 || last == 0xA9) return true;
        }
    }
    return false;
}

// A character count above `limit`; the byte count bounds the character count, so short texts
// never need the segmentation.
bool hasMoreCharactersThan(std::string_view value, std::size_t limit) {
    return value.size() > limit && text::graphemeCount(value) > limit;
}

bool isUuidText(std::string_view value) { return Uuid::parse(value).has_value(); }

template <std::size_t N>
bool isOneOf(std::string_view value, const std::array<std::string_view, N>& words) {
    return std::ranges::find(words, value) != words.end();
}

// Whether `value[at, at + count)` are all digits.
bool digitsAt(std::string_view value, std::size_t at, std::size_t count) {
    if (at + count > value.size()) return false;
    return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(at),
                       value.begin() + static_cast<std::ptrdiff_t>(at + count), text::isAsciiDigit);
}

// Removes a trailing collision number " (2)" … " (9)", " (10)" and up; never " (1)" or " (0…)".
std::string_view withoutCollisionNumber(std::string_view stem) {
    if (!stem.ends_with(')')) return stem;
    const std::size_t open = stem.rfind(" (");
    if (open == std::string_view::npos) return stem;
    const std::string_view digits = stem.substr(open + 2, stem.size() - open - 3);
    if (digits.empty() || !std::ranges::all_of(digits, text::isAsciiDigit)) return stem;
    const bool single = digits.size() == 1 && digits[0] >= '2';
    const bool several = digits.size() > 1 && digits[0] != '0';
    return single || several ? stem.substr(0, open) : stem;
}

// Form A: "-yyyyMMdd-HHmmss-mmm-XXXXXXXX" at the end; gives the text before it.
std::optional<std::string_view> stampedSound(std::string_view s) {
    constexpr std::size_t kStampLength = 29;
    if (s.size() < kStampLength) return std::nullopt;
    const std::size_t at = s.size() - kStampLength;
    const bool shaped = s[at] == '-' && digitsAt(s, at + 1, 8) && s[at + 9] == '-' && digitsAt(s, at + 10, 6) &&
                        s[at + 16] == '-' && digitsAt(s, at + 17, 3) && s[at + 20] == '-' &&
                        std::all_of(s.begin() + static_cast<std::ptrdiff_t>(at + 21), s.end(), isUpperHexDigit);
    if (!shaped) return std::nullopt;
    return s.substr(0, at);
}

// Form B's clock prefix "h.mm.ssam " (hour 1 to 12 without a leading zero); gives the rest.
std::optional<std::string_view> afterClock(std::string_view s) {
    std::size_t hourDigits = 0;
    if (s.size() >= 3 && s[0] == '1' && s[1] >= '0' && s[1] <= '2' && s[2] == '.') {
        hourDigits = 2;
    } else if (s.size() >= 2 && s[0] >= '1' && s[0] <= '9' && s[1] == '.') {
        hourDigits = 1;
    } else {
        return std::nullopt;
    }
    std::size_t at = hourDigits;
    for (int pair = 0; pair < 2; ++pair) {
        if (at + 3 > s.size() || s[at] != '.' || s[at + 1] < '0' || s[at + 1] > '5' || !text::isAsciiDigit(s[at + 2])) {
            return std::nullopt;
        }
        at += 3;
    }
    const std::string_view meridiem = s.substr(at, std::min<std::size_t>(3, s.size() - at));
    if (meridiem != "am " && meridiem != "pm ") return std::nullopt;
    return s.substr(at + 3);
}

// A trailing " NNN.NNNN%" of at most 100; gives the rest before it, or none when `rest` does not
// end with a percent suffix. `tooLarge` is set when the suffix is there but above 100.
std::optional<std::string_view> withoutPercent(std::string_view rest, bool& tooLarge) {
    tooLarge = false;
    if (!rest.ends_with('%')) return std::nullopt;
    const std::size_t space = rest.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view number = rest.substr(space + 1, rest.size() - space - 2);
    const std::size_t point = number.find('.');
    const std::string_view whole = number.substr(0, point);
    if (whole.empty() || whole.size() > 3 || !std::ranges::all_of(whole, text::isAsciiDigit)) return std::nullopt;
    if (point != std::string_view::npos) {
        const std::string_view fraction = number.substr(point + 1);
        if (fraction.empty() || fraction.size() > 4 || !std::ranges::all_of(fraction, text::isAsciiDigit)) return std::nullopt;
    }
    double value = 0;
    const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
    if (parsed.ec != std::errc{} || value > 100) tooLarge = true;
    return rest.substr(0, space);
}

bool allowsTrimBackupPath(std::string_view value) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = value.find('/', start);
        pieces.push_back(value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        if (pieces.size() > 6) return false;
        start = slash + 1;
    }
    if (pieces.empty() || pieces.size() > 6) return false;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (!isOneOf(pieces[i], kTrimBackupFolders)) return false;
    }
    return allowsCaptureName(pieces.back());
}

bool allowsDetector(std::string_view value) {
    constexpr std::string_view kShadowPrefix = "shadow:";
    if (value.starts_with(kShadowPrefix)) return allows(value.substr(kShadowPrefix.size()), Rule::model);
    return isOneOf(value, kDetectorNames);
}

bool allowsDeviceUID(std::string_view value) {
    return isOneOf(value, kBuiltInDeviceIDs) || isUuidText(value) || hardwareAddressPattern().matches(value) ||
           usbEnginePattern().matches(value);
}

bool isFiniteNumber(const json::Value& value) {
    if (!value.is_number()) return false;  // Booleans are not numbers here
    return !value.is_number_float() || std::isfinite(value.get<double>());
}

}  // namespace

bool isSound(std::string_view text) { return CaptureNameAdmission::sound(text); }

bool looksPrivate(std::string_view value) {
    if (value.empty()) return false;
    if (hasMoreCharactersThan(value, kMaximumPlainCharacters)) return true;
    if (hasLineBreakOrControl(value)) return true;
    if (value.find_first_of("/\\~") != std::string_view::npos) return true;
    const std::string lowered = lowercasedASCII(value);
    if (lowered.find("file:") != std::string::npos) return true;
    if (value.find('%') != std::string_view::npos) {
        if (auto decoded = percentDecoded(value); decoded && *decoded != value) return true;
        if (hasPercentEscape(value)) return true;
    }
    for (std::size_t dot = lowered.find('.'); dot != std::string::npos; dot = lowered.find('.', dot + 1)) {
        const std::string_view after = std::string_view(lowered).substr(dot + 1);
        for (std::string_view extension : kAudioExtensions) {
            if (after.starts_with(extension)) return true;
        }
    }
    return false;
}

bool allowsCaptureName(std::string_view name) {
    if (!name.ends_with(kFlacExtension) || hasMoreCharactersThan(name, kMaximumCaptureNameCharacters)) return false;
    const std::string_view stem = name.substr(0, name.size() - kFlacExtension.size());
    if (looksPrivate(stem)) return false;
    if (stem.find(" · ") != std::string_view::npos) return false;
    const std::string_view s = withoutCollisionNumber(stem);

    if (auto sound = stampedSound(s)) return allows(*sound, Rule::sound);

    auto rest = afterClock(s);
    if (!rest) return false;
    bool tooLarge = false;
    if (auto beforePercent = withoutPercent(*rest, tooLarge)) {
        if (tooLarge) return false;
        rest = beforePercent;
    } else if (rest->ends_with(" korvath")) {
        rest = rest->substr(0, rest->size() - 8);
    }
    std::string words(*rest);
    std::ranges::replace(words, ' ', '_');
    return allows(words, Rule::sound);
}

bool allows(std::string_view value, const Rule& rule) {
    using Kind = Rule::Kind;
    switch (rule.kind) {
        case Kind::trimBackupPath: return allowsTrimBackupPath(value);
        case Kind::trimBackupRunID: return isUuidText(value);
        case Kind::captureStem: return allowsCaptureName(value);
        default: break;
    }
    if (looksPrivate(value)) return false;
    switch (rule.kind) {
        case Kind::oneOf: return rule.words && rule.words->contains(value);
        case Kind::uuid: return isUuidText(value);
        case Kind::isoDate: return isoDatePattern().matches(value);
        case Kind::compactStamp: return compactStampPattern().matches(value);
        case Kind::day: return dayPattern().matches(value);
        case Kind::hex: return hexPattern().matches(value);
        case Kind::sha256: return sha256Pattern().matches(value);
        case Kind::changeID: return changeIDPattern().matches(value);
        case Kind::appVersion: return appVersionPattern().matches(value);
        case Kind::sound: return CaptureNameAdmission::sound(value);
        case Kind::model: return CaptureNameAdmission::model(value);
        case Kind::detector: return allowsDetector(value);
        case Kind::deviceUID: return allowsDeviceUID(value);
        case Kind::areaSource: return value == "zarn-marks" || areaSourcePattern().matches(value);
        case Kind::tag: return approvedTags().contains(value);
        case Kind::captureStem:
        case Kind::trimBackupRunID:
        case Kind::trimBackupPath: break;
    }
    return false;
}

std::optional<json::Value> clean(const json::Value& value, const Shape& shape) {
    using Kind = Shape::Kind;
    if (value.is_null()) return std::nullopt;
    switch (shape.kind) {
        case Kind::string: {
            if (!value.is_string() || !allows(value.get_ref<const std::string&>(), shape.rule)) return std::nullopt;
            return value;
        }
        case Kind::object: {
            if (!value.is_object() || !shape.members) return std::nullopt;
            json::Value result = json::Value::object();
            for (const auto& [key, member] : value.items()) {
                const auto found = shape.members->find(key);
                if (found == shape.members->end()) continue;
                if (auto cleaned = clean(member, found->second)) result[key] = std::move(*cleaned);
            }
            return result;
        }
        case Kind::array: {
            if (!value.is_array() || !shape.element) return std::nullopt;
            const Kind elementKind = shape.element->kind;
            const bool allOrNothing = elementKind == Kind::number || elementKind == Kind::interval;
            json::Value result = json::Value::array();
            for (const json::Value& element : value) {
                if (auto cleaned = clean(element, *shape.element)) {
                    result.push_back(std::move(*cleaned));
                } else if (allOrNothing) {
                    return std::nullopt;
                }
            }
            return result;
        }
        case Kind::number: {
            if (!isFiniteNumber(value)) return std::nullopt;
            return value;
        }
        case Kind::boolean: {
            if (!value.is_boolean()) return std::nullopt;
            return value;
        }
        case Kind::interval: {
            if (!value.is_array() || value.size() != 2) return std::nullopt;
            if (!isFiniteNumber(value[0]) || !isFiniteNumber(value[1])) return std::nullopt;
            if (value[1].get<double>() < value[0].get<double>()) return std::nullopt;
            return value;
        }
        case Kind::trimBackup: {
            if (!value.is_object() || value.size() != 2) return std::nullopt;
            const auto runID = value.find("runID");
            const auto relativePath = value.find("relativePath");
            if (runID == value.end() || relativePath == value.end()) return std::nullopt;
            if (!runID->is_string() || !relativePath->is_string()) return std::nullopt;
            if (!allows(runID->get_ref<const std::string&>(), Rule::trimBackupRunID) ||
                !allows(relativePath->get_ref<const std::string&>(), Rule::trimBackupPath)) {
                return std::nullopt;
            }
            return json::Value{{"runID", *runID}, {"relativePath", *relativePath}};
        }
    }
    return std::nullopt;
}

json::Value sanitize(const json::Value& dictionary, const Schema& schema) {
    if (!dictionary.is_object()) return json::Value::object();
    json::Value result = json::Value::object();
    for (const auto& [key, member] : dictionary.items()) {
        const auto found = schema.find(key);
        if (found == schema.end()) continue;
        if (auto cleaned = clean(member, found->second)) result[key] = std::move(*cleaned);
    }
    return result;
}

std::vector<std::string> approved(const std::vector<std::string>& tags) {
    std::set<std::string> kept;
    for (const std::string& tag : tags) {
        if (approvedTags().contains(tag)) kept.insert(tag);
    }
    return {kept.begin(), kept.end()};
}

}  // namespace burlix::ClipMetadataPrivacy
