#include "Platform/Text.h"
#include "Platform/LocaleDates.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/dtfmtsym.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/simpletz.h>
#include <unicode/bytestream.h>
#include <unicode/errorcode.h>
#include <unicode/localpointer.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/numfmt.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace burlix::text {

std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    const auto* byte = reinterpret_cast<const unsigned char*>(text.data()) + at;
    const std::size_t available = text.size() - at;
    const unsigned char lead = *byte;
    if (lead < 0x80) return 1;
    // The allowed range of the second byte narrows for E0, ED, F0 and F4, which is what rules out
    // overlong forms, surrogates and code points above U+10FFFF.
    std::size_t length = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        return 0;
    }
    if (available < length) return 0;
    if (byte[1] < secondLow || byte[1] > secondHigh) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte[i] & 0xC0) != 0x80) return 0;
    }
    return length;
}

bool isValidUTF8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8SequenceLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

namespace {

std::optional<std::string> normalized(std::string_view text, bool composed) {
    // ICU measures strings in 32-bit lengths.
    if (text.size() > static_cast<std::size_t>(INT32_MAX) || !isValidUTF8(text)) return std::nullopt;
    // ASCII is its own composed and decomposed form.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(text);
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer =
        composed ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string result;
    result.reserve(text.size());
    icu::StringByteSink<std::string> sink(&result);
    normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink,
                              nullptr, status);
    if (U_FAILURE(status)) return std::nullopt;
    return result;
}

// A read-only UTF-8 view of `text` for ICU; `text` must outlive it.
icu::LocalUTextPointer utf8Text(std::string_view text, UErrorCode& status) {
    return icu::LocalUTextPointer(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
}

}  // namespace

std::optional<std::string> nfc(std::string_view text) { return normalized(text, true); }

std::optional<std::string> nfd(std::string_view text) { return normalized(text, false); }

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) return true;
    auto decomposedA = nfd(a);
    auto decomposedB = nfd(b);
    return decomposedA && decomposedB && *decomposedA == *decomposedB;
}

std::size_t graphemeCount(std::string_view text) {
    if (text.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    icu::LocalPointer<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::LocalUTextPointer input = utf8Text(text, status);
    if (U_FAILURE(status)) return 0;
    breaks->setText(input.getAlias(), status);
    if (U_FAILURE(status)) return 0;
    std::size_t count = 0;
    breaks->first();
    while (breaks->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

struct Regex::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

std::expected<Regex, RegexError> Regex::compile(std::string_view pattern) {
    if (pattern.size() > static_cast<std::size_t>(INT32_MAX) || !isValidUTF8(pattern)) {
        return std::unexpected(RegexError{"the pattern is not valid UTF-8"});
    }
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    icu::UnicodeString patternText =
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<std::int32_t>(pattern.size())));
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(patternText, 0, where, status));
    if (U_FAILURE(status) || !compiled) {
        return std::unexpected(
            RegexError{fmt::format("{} at offset {}", u_errorName(status), where.offset)});
    }
    auto shared = std::make_shared<Compiled>();
    shared->pattern = std::move(compiled);
    return Regex(std::move(shared));
}

bool Regex::matchesWhole(std::string_view text) const {
    if (!isValidUTF8(text)) return false;
    UErrorCode status = U_ZERO_ERROR;
    // A matcher is per call: the compiled pattern is shared between threads, matchers are not.
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(status));
    icu::LocalUTextPointer input = utf8Text(text, status);
    if (U_FAILURE(status) || !matcher) return false;
    matcher->reset(input.getAlias());
    const bool matched = matcher->matches(status);
    return U_SUCCESS(status) && matched;
}

std::expected<bool, RegexError> matchesWhole(std::string_view pattern, std::string_view text) {
    auto regex = Regex::compile(pattern);
    if (!regex) return std::unexpected(std::move(regex.error()));
    return regex->matchesWhole(text);
}

CivilTime civilTime(Date date, Zone zone) {
    const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(date);
    const time_t seconds = static_cast<time_t>(wholeSeconds.time_since_epoch().count());
    struct tm fields {};
    if (zone == Zone::local) {
        // Re-read TZ: localtime_r alone keeps whatever zone the process saw first.
        tzset();
        localtime_r(&seconds, &fields);
    } else {
        gmtime_r(&seconds, &fields);
    }
    CivilTime civil;
    civil.year = fields.tm_year + 1900;
    civil.month = fields.tm_mon + 1;
    civil.day = fields.tm_mday;
    civil.hour = fields.tm_hour;
    civil.minute = fields.tm_min;
    civil.second = fields.tm_sec;
    civil.millisecond = static_cast<int>(
        std::chrono::floor<std::chrono::milliseconds>(date - wholeSeconds).count());
    civil.offsetSeconds = zone == Zone::local ? fields.tm_gmtoff : 0;
    return civil;
}

std::string_view abbreviatedMonth(int month) {
    static constexpr std::string_view names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return month >= 1 && month <= 12 ? names[month - 1] : std::string_view();
}

namespace {

// Reads exactly `count` ASCII digits at `position`, moving past them.
std::optional<int> digits(std::string_view text, std::size_t& position, std::size_t count) {
    if (text.size() - position < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[position + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    position += count;
    return value;
}

bool literal(std::string_view text, std::size_t& position, char expected) {
    if (position >= text.size() || text[position] != expected) return false;
    ++position;
    return true;
}

}  // namespace

std::string dayString(Date date, Zone zone) {
    const CivilTime civil = civilTime(date, zone);
    return fmt::format("{:04}-{:02}-{:02}", civil.year, civil.month, civil.day);
}

std::optional<Date> localMidnight(int year, int month, int day) {
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_isdst = -1;  // the zone's rules decide
    tzset();
    const time_t seconds = mktime(&fields);
    // mktime moves an impossible date into the next month: refuse it rather than answer another day.
    if (seconds == static_cast<time_t>(-1) || fields.tm_year != year - 1900 || fields.tm_mon != month - 1 ||
        fields.tm_mday != day) {
        return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(seconds);
}

std::string iso8601(Date date, Zone zone, FractionalSeconds fraction) {
    const CivilTime civil = civilTime(date, zone);
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", civil.year, civil.month, civil.day,
                                   civil.hour, civil.minute, civil.second);
    if (fraction == FractionalSeconds::included) text += fmt::format(".{:03}", civil.millisecond);
    if (civil.offsetSeconds == 0) {
        text.push_back('Z');
    } else {
        const long magnitude = civil.offsetSeconds < 0 ? -civil.offsetSeconds : civil.offsetSeconds;
        text += fmt::format("{}{:02}:{:02}", civil.offsetSeconds < 0 ? '-' : '+', magnitude / 3600,
                            magnitude % 3600 / 60);
    }
    return text;
}

std::optional<Date> parseISO8601(std::string_view text, FractionalSeconds fraction) {
    using namespace std::chrono;
    std::size_t position = 0;
    auto year = digits(text, position, 4);
    if (!year || !literal(text, position, '-')) return std::nullopt;
    auto month = digits(text, position, 2);
    if (!month || !literal(text, position, '-')) return std::nullopt;
    auto day = digits(text, position, 2);
    if (!day || !literal(text, position, 'T')) return std::nullopt;
    auto hour = digits(text, position, 2);
    if (!hour || !literal(text, position, ':')) return std::nullopt;
    auto minute = digits(text, position, 2);
    if (!minute || !literal(text, position, ':')) return std::nullopt;
    auto second = digits(text, position, 2);
    if (!second) return std::nullopt;

    nanoseconds fractionPart{0};
    if (fraction == FractionalSeconds::included) {
        if (!literal(text, position, '.')) return std::nullopt;
        std::size_t count = 0;
        std::int64_t nanos = 0;
        while (position < text.size() && text[position] >= '0' && text[position] <= '9' && count < 9) {
            nanos = nanos * 10 + (text[position] - '0');
            ++position;
            ++count;
        }
        if (count == 0) return std::nullopt;
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
        fractionPart = nanoseconds(nanos);
    }

    seconds offset{0};
    if (literal(text, position, 'Z')) {
        // UTC
    } else if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        const bool west = text[position] == '-';
        ++position;
        auto offsetHours = digits(text, position, 2);
        if (!offsetHours || !literal(text, position, ':')) return std::nullopt;
        auto offsetMinutes = digits(text, position, 2);
        if (!offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
        offset = hours(*offsetHours) + minutes(*offsetMinutes);
        if (west) offset = -offset;
    } else {
        return std::nullopt;
    }
    if (position != text.size()) return std::nullopt;

    const year_month_day civilDay{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                  std::chrono::day(static_cast<unsigned>(*day))};
    if (!civilDay.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const auto utc = sys_days(civilDay) + hours(*hour) + minutes(*minute) + seconds(*second) - offset;
    // A Date counts nanoseconds in 64 bits (about the years 1678 to 2262): an instant beyond that
    // would overflow on conversion, so it is refused like any other unreadable text.
    const auto earliest = time_point_cast<seconds>(Date::min()) + seconds(1);
    const auto latest = time_point_cast<seconds>(Date::max()) - seconds(1);
    if (utc < earliest || utc > latest) return std::nullopt;
    return time_point_cast<Date::duration>(utc) + duration_cast<Date::duration>(fractionPart);
}

bool containsWhitespace(std::string_view text) {
    if (!isValidUTF8(text)) return true;
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    for (int32_t index = 0; index < unicode.length();) {
        const UChar32 character = unicode.char32At(index);
        if (u_isUWhiteSpace(character)) return true;
        index += U16_LENGTH(character);
    }
    return false;
}

bool isBlank(std::string_view text) {
    if (!isValidUTF8(text)) return false;
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    for (int32_t index = 0; index < unicode.length();) {
        const UChar32 character = unicode.char32At(index);
        if (!u_isUWhiteSpace(character)) return false;
        index += U16_LENGTH(character);
    }
    return true;
}

namespace {

std::string localeNameFrom(std::initializer_list<const char*> variables) {
    for (const char* variable : variables) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') continue;
        std::string name(value);
        name = name.substr(0, name.find_first_of(".@"));
        return name.empty() ? "C" : name;
    }
    return "C";
}

std::string icuLocaleName(std::string_view localeName) {
    return (localeName == "C" || localeName == "POSIX") ? "en_US_POSIX" : std::string(localeName);
}

// The local zone at `date` as the C library sees it (TZ re-read), as a fixed offset: ICU's own
// default zone is fixed at its first use and reads no POSIX rule strings.
std::unique_ptr<icu::TimeZone> localZoneAt(Date date) {
    const long offsetSeconds = civilTime(date, Zone::local).offsetSeconds;
    return std::make_unique<icu::SimpleTimeZone>(static_cast<int32_t>(offsetSeconds * 1000), icu::UnicodeString(u"local"));
}

}  // namespace

std::string numberLocaleName() { return localeNameFrom({"LC_ALL", "LC_NUMERIC", "LANG"}); }

std::string formatNumber(double value, std::string_view localeName) {
    // The C locale has no grouping in ICU's name for it either.
    const std::string name = icuLocaleName(localeName);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(
        icu::NumberFormat::createInstance(icu::Locale::createFromName(name.c_str()), status));
    if (U_FAILURE(status) || !format) return fmt::format("{}", value);
    format->setMaximumFractionDigits(6);
    icu::UnicodeString formatted;
    format->format(value, formatted);
    std::string utf8;
    formatted.toUTF8String(utf8);
    return utf8;
}

std::string formatNumber(double value) { return formatNumber(value, numberLocaleName()); }

std::string dateLocaleName() { return localeNameFrom({"LC_ALL", "LC_TIME", "LANG"}); }

std::string formatDate(Date date, std::string_view skeleton, std::string_view localeName) {
    // A pattern generator and a formatter cost far more than formatting one date, and a list
    // formats hundreds with a few skeletons: each thread keeps the formatters of its last few
    // arguments. The zone is set on every call, since TZ may change in between.
    struct Formatter {
        std::string key;
        std::unique_ptr<icu::SimpleDateFormat> format;
    };
    constexpr std::size_t keptFormatters = 8;
    thread_local std::vector<Formatter> kept;
    std::string key = icuLocaleName(localeName);
    key.append(1, '\0').append(skeleton);
    auto found = std::find_if(kept.begin(), kept.end(), [&key](const Formatter& each) { return each.key == key; });
    if (found == kept.end()) {
        const icu::Locale locale = icu::Locale::createFromName(icuLocaleName(localeName).c_str());
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(locale, status));
        if (U_FAILURE(status) || !generator) return {};
        const icu::UnicodeString pattern = generator->getBestPattern(
            icu::UnicodeString::fromUTF8(icu::StringPiece(skeleton.data(), static_cast<int32_t>(skeleton.size()))), status);
        if (U_FAILURE(status)) return {};
        auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
        if (U_FAILURE(status)) return {};
        if (kept.size() >= keptFormatters) kept.erase(kept.begin());
        kept.push_back({std::move(key), std::move(format)});
        found = kept.end() - 1;
    }
    found->format->adoptTimeZone(localZoneAt(date).release());
    const auto milliseconds =
        std::chrono::floor<std::chrono::milliseconds>(date).time_since_epoch().count();
    icu::UnicodeString formatted;
    found->format->format(static_cast<UDate>(milliseconds), formatted);
    std::string utf8;
    formatted.toUTF8String(utf8);
    return utf8;
}

std::string formatDate(Date date, std::string_view skeleton) { return formatDate(date, skeleton, dateLocaleName()); }

std::string formatDatePattern(Date date, std::string_view pattern, std::string_view am, std::string_view pm,
                              std::string_view localeName) {
    // Building a formatter (its locale's symbols above all) costs far more than formatting one
    // date, and a list formats hundreds with the same arguments: each thread keeps the formatter
    // of its last arguments. The zone is set on every call, since TZ may change in between.
    struct Formatter {
        std::string key;
        std::unique_ptr<icu::SimpleDateFormat> format;
    };
    thread_local Formatter last;
    std::string key = icuLocaleName(localeName);
    for (std::string_view part : {pattern, am, pm}) key.append(1, '\0').append(part);
    if (!last.format || last.key != key) {
        last = {};
        const icu::Locale locale = icu::Locale::createFromName(icuLocaleName(localeName).c_str());
        UErrorCode status = U_ZERO_ERROR;
        auto symbols = std::make_unique<icu::DateFormatSymbols>(locale, status);
        if (U_FAILURE(status)) return {};
        const icu::UnicodeString amPm[] = {
            icu::UnicodeString::fromUTF8(icu::StringPiece(am.data(), static_cast<int32_t>(am.size()))),
            icu::UnicodeString::fromUTF8(icu::StringPiece(pm.data(), static_cast<int32_t>(pm.size())))};
        symbols->setAmPmStrings(amPm, 2);
        auto format = std::make_unique<icu::SimpleDateFormat>(
            icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))),
            symbols.release(), status);
        if (U_FAILURE(status)) return {};
        last = {std::move(key), std::move(format)};
    }
    last.format->adoptTimeZone(localZoneAt(date).release());
    const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(date).time_since_epoch().count();
    icu::UnicodeString formatted;
    last.format->format(static_cast<UDate>(milliseconds), formatted);
    std::string utf8;
    formatted.toUTF8String(utf8);
    return utf8;
}

std::string fileByteCount(std::int64_t bytes) {
    if (bytes <= 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return formatNumber(static_cast<double>(bytes)) + " bytes";
    struct Unit {
        const char* name;
        double size;
        double scale;  // 10^(decimals shown)
    };
    static constexpr Unit units[] = {{"KB", 1e3, 1}, {"MB", 1e6, 10}, {"GB", 1e9, 100}, {"TB", 1e12, 100},
                                     {"PB", 1e15, 100}};
    const double value = static_cast<double>(bytes);
    std::size_t index = 0;
    // A size that rounds up to the next unit is shown in it ("1 MB", not "1,000 KB").
    while (index + 1 < std::size(units) &&
           std::round(value / units[index].size * units[index].scale) / units[index].scale >= 1000) {
        ++index;
    }
    const Unit& unit = units[index];
    const double shown = std::round(value / unit.size * unit.scale) / unit.scale;
    return formatNumber(shown) + " " + unit.name;
}

// --- leading characters ---

std::string graphemePrefix(std::string_view text, std::size_t count) {
    if (count == 0 || text.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    icu::LocalPointer<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::LocalUTextPointer input = utf8Text(text, status);
    if (U_FAILURE(status)) return {};
    breaks->setText(input.getAlias(), status);
    if (U_FAILURE(status)) return {};
    // Break positions of a UTF-8 text are byte offsets into it.
    std::int32_t end = breaks->first();
    for (std::size_t taken = 0; taken < count; ++taken) {
        const std::int32_t next = breaks->next();
        if (next == icu::BreakIterator::DONE) break;
        end = next;
    }
    std::string_view prefix = text.substr(0, static_cast<std::size_t>(end));
    // An ill-formed sequence counts as one character; never end the prefix inside one.
    while (!prefix.empty() && !isValidUTF8(prefix)) prefix.remove_suffix(1);
    return std::string(prefix);
}

std::string keepingLettersAndNumbers(std::string_view text, std::string_view alsoKept) {
    if (text.empty() || !isValidUTF8(text)) return {};
    UErrorCode status = U_ZERO_ERROR;
    icu::LocalPointer<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::LocalUTextPointer input = utf8Text(text, status);
    if (U_FAILURE(status)) return {};
    breaks->setText(input.getAlias(), status);
    if (U_FAILURE(status)) return {};
    std::string kept;
    std::int32_t start = breaks->first();
    for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        const std::string_view character = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
        std::int32_t offset = 0;
        UChar32 first = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(character.data()), offset,
                static_cast<std::int32_t>(character.size()), first);
        const bool keep = u_isalpha(first) || (U_GET_GC_MASK(first) & U_GC_N_MASK) != 0 ||
                          (first < 0x80 && alsoKept.find(static_cast<char>(first)) != std::string_view::npos);
        if (keep) kept += character;
    }
    return kept;
}

std::string lowercased(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

std::string asciiLowercased(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

std::string asciiUppercased(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

std::u16string utf16(std::string_view text) {
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    return std::u16string(reinterpret_cast<const char16_t*>(unicode.getBuffer()), static_cast<std::size_t>(unicode.length()));
}

std::optional<std::string> fromUTF16(std::u16string_view units) {
    for (std::size_t index = 0; index < units.size(); ++index) {
        const char16_t unit = units[index];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (index + 1 >= units.size() || units[index + 1] < 0xDC00 || units[index + 1] > 0xDFFF) return std::nullopt;
            ++index;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::nullopt;
        }
    }
    const icu::UnicodeString unicode(reinterpret_cast<const UChar*>(units.data()), static_cast<int32_t>(units.size()));
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

}  // namespace burlix::text
