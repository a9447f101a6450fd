#pragma once
#include <cstdint>
// Unicode text operations on UTF-8 strings (normalisation, comparison under canonical
// equivalence, validity, user-perceived character counts, whole-string regular expressions) and
// the program's date texts. Backed by ICU; nothing here depends on the C library's locale.
// Every function may be called from any thread.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace burlix::text {

// Whether `c` is one of the ASCII digits 0-9 (never a locale's other digits).
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` is well-formed UTF-8: shortest forms only, no surrogate code points, nothing
// above U+10FFFF. NUL bytes are valid characters.
bool isValidUTF8(std::string_view text);
// The length in bytes (1 to 4) of the well-formed UTF-8 sequence that starts at byte `at` of
// `text`, by the same rules; 0 where none starts there (or `at` is past the end).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

// Whether `text` holds a Unicode white-space character (line breaks included). Text that is not
// valid UTF-8 counts as holding one, so that it is never taken for a clean name.
bool containsWhitespace(std::string_view text);

// Whether `text` holds nothing but Unicode white space and line breaks (empty text included).
// Text that is not valid UTF-8 is not blank.
bool isBlank(std::string_view text);

// --- normalisation and comparison ---
// The text in Normalization Form C (composed) or D (decomposed); no value when `text` is not
// valid UTF-8 (or longer than ICU's 2 GiB limit).
std::optional<std::string> nfc(std::string_view text);
std::optional<std::string> nfd(std::string_view text);

// Whether the two texts are canonically equivalent (a precomposed letter equals the same letter
// with a combining mark). A text that is not valid UTF-8 equals only its own exact bytes.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

// --- characters ---
// The number of user-perceived characters (extended grapheme clusters). Each ill-formed UTF-8
// sequence counts as one character (it reads as U+FFFD).
std::size_t graphemeCount(std::string_view text);

// --- regular expressions (ICU syntax) ---
struct RegexError {
    std::string message;  // ICU's error name and the offset in the pattern
};

// A compiled pattern. Copies share the compiled form; a Regex may be used from several threads
// at once.
class Regex {
public:
    static std::expected<Regex, RegexError> compile(std::string_view pattern);

    // Whether the pattern matches the whole of `text` (a trailing newline is not ignored).
    // Text that is not valid UTF-8 never matches.
    bool matchesWhole(std::string_view text) const;

private:
    struct Compiled;
    explicit Regex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
    std::shared_ptr<const Compiled> compiled_;
};

// Compiles `pattern` and matches it against the whole of `text` once; an invalid pattern is an
// error, never a crash.
std::expected<bool, RegexError> matchesWhole(std::string_view pattern, std::string_view text);

// --- numbers in the user's locale ---
// The name of the user's locale for numbers: LC_ALL, else LC_NUMERIC, else LANG (the first that
// is set and not empty), without an encoding or modifier ("de_DE.UTF-8" gives "de_DE"); "C" or
// "POSIX" when none is set.
std::string numberLocaleName();
// `value` as the locale writes a decimal number: grouping separators, its decimal separator, no
// trailing zeros, at most 6 fraction digits ("32,768" in en_US, "32.768" in de_DE, "0.5"; in the
// C and POSIX locales plain digits, "32768"). Infinity and NaN as ICU writes them.
std::string formatNumber(double value, std::string_view localeName);
std::string formatNumber(double value);

// A file size as file browsers show it, in decimal units: "Zero KB", "1 byte", "999 bytes",
// "1 KB", "2 KB" (whole kilobytes), "1.5 MB" (one decimal), "1.23 GB" and "1.23 TB" (two);
// numbers as `formatNumber` writes them. Negative sizes read as zero.
std::string fileByteCount(std::int64_t bytes);

// --- dates (Gregorian, POSIX locale) ---
using Date = std::chrono::system_clock::time_point;

// Local time follows the TZ environment variable (re-read on every call), else the system zone.
enum class Zone { local, utc };
enum class FractionalSeconds { omitted, included };

// A moment as a civil (Gregorian) date and time in one zone.
struct CivilTime {
    int year = 0;
    int month = 0;  // 1 … 12
    int day = 0;    // 1 … 31
    int hour = 0;   // 0 … 23
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    long offsetSeconds = 0;  // east of UTC
};
CivilTime civilTime(Date date, Zone zone = Zone::local);

// "Jan" … "Dec" for the months 1 … 12 (the POSIX locale's abbreviations); empty otherwise.
std::string_view abbreviatedMonth(int month);

// "yyyy-MM-dd" of the day that holds `date` in the zone.
std::string dayString(Date date, Zone zone = Zone::local);

// The first moment of a civil day (month 1 … 12) in the local zone; none for a day that does not
// exist (February 30) or that the system cannot place.
std::optional<Date> localMidnight(int year, int month, int day);

// ISO 8601 internet date-time: "2026-12-12T04:25:07Z", with FractionalSeconds::included
// "2026-12-12T04:25:07.123Z" (milliseconds, rounded down). In local time the zone designator is
// the offset, "+01:00", or "Z" where the offset is zero.
std::string iso8601(Date date, Zone zone = Zone::utc,
                    FractionalSeconds fraction = FractionalSeconds::omitted);

// Reads an ISO 8601 internet date-time: "yyyy-MM-ddTHH:mm:ss", then with
// FractionalSeconds::included a "." and 1 to 9 digits (required), then "Z" or an offset
// "+hh:mm" / "-hh:mm". With FractionalSeconds::omitted a fraction makes the text refused. A date
// without a time, an impossible date or time, or anything after the zone makes no value.
std::optional<Date> parseISO8601(std::string_view text,
                                 FractionalSeconds fraction = FractionalSeconds::omitted);

// --- leading characters ---
// The first `count` user-perceived characters of `text` (all of it when it holds fewer), cut
// only between characters, so never inside a UTF-8 sequence. Text that is not valid UTF-8 is cut
// at the last whole, valid sequence within the characters ICU counted.
std::string graphemePrefix(std::string_view text, std::size_t count);

// `text` with only the user-perceived characters whose first code point is a letter or a number
// (any script: Unicode categories L and N), or is one of the ASCII characters in `alsoKept`.
// Text that is not valid UTF-8 gives the empty string.
std::string keepingLettersAndNumbers(std::string_view text, std::string_view alsoKept);

// --- case and UTF-16 ---
// The full Unicode lowercase mapping of `text` (language-neutral, so "I" becomes "i"); invalid
// UTF-8 sequences read as U+FFFD.
std::string lowercased(std::string_view text);

// `text` with only the ASCII letters A … Z mapped to a … z; every other byte (UTF-8 sequences
// included) unchanged. For file-name extensions and keys compared as ASCII words, independent of
// the C library's locale.
std::string asciiLowercased(std::string_view text);
// `text` with only the ASCII letters a … z mapped to A … Z; every other byte unchanged.
std::string asciiUppercased(std::string_view text);

// `text` as UTF-16 code units; invalid UTF-8 sequences read as U+FFFD.
std::u16string utf16(std::string_view text);
// UTF-16 code units as UTF-8; no value when they are not well-formed (an unpaired surrogate).
std::optional<std::string> fromUTF16(std::u16string_view units);

}  // namespace burlix::text
