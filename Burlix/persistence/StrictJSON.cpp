#include "Burlix/persistence/StrictJSON.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.h"

namespace burlix::StrictJSON {

namespace {

bool isWhitespace(char byte) { return byte == '\t' || byte == '\n' || byte == '\r' || byte == ' '; }


bool isHexDigit(char byte) {
    return text::isAsciiDigit(byte) || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

// A cursor over one input that only moves forward. Each operation reads from the position and
// leaves it just after what it consumed; on failure it records the error and returns false, and
// the scan ends there.
class KeyScanner {
public:
    explicit KeyScanner(std::string_view bytes) : bytes_(bytes) {}

    std::expected<void, Error> scan() {
        whitespace();
        if (atEnd() || peek() != '{') return std::unexpected(failureAt(Failure::malformed));
        if (!value(0)) return std::unexpected(std::move(*error_));
        whitespace();
        if (!atEnd()) return std::unexpected(failureAt(Failure::malformed));
        return {};
    }

private:
    bool atEnd() const { return position_ >= bytes_.size(); }
    char peek() const { return bytes_[position_]; }

    Error failureAt(Failure failure) const { return failureAt(failure, position_); }

    static Error failureAt(Failure failure, std::size_t where) {
        std::string what;
        switch (failure) {
        case Failure::malformed: what = "malformed JSON"; break;
        case Failure::duplicateKey: what = "repeated key"; break;
        case Failure::tooDeep: what = fmt::format("nesting deeper than {}", maximumDepth); break;
        }
        return Error{failure, fmt::format("{} at byte {}", what, where)};
    }

    bool fail(Failure failure) {
        error_ = failureAt(failure);
        return false;
    }

    void whitespace() {
        while (!atEnd() && isWhitespace(peek())) ++position_;
    }

    bool value(int depth) {
        // Checked before the input is looked at: whatever lies this deep is too deep.
        if (depth > maximumDepth) return fail(Failure::tooDeep);
        whitespace();
        if (atEnd()) return fail(Failure::malformed);
        const char byte = peek();
        if (byte == '"') return string(nullptr);
        if (byte == '-' || text::isAsciiDigit(byte)) return number();
        switch (byte) {
        case '[': return array(depth);
        case '{': return object(depth);
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return fail(Failure::malformed);
        }
    }

    bool object(int depth) {
        if (opensEmpty('{', '}')) return true;
        if (error_) return false;
        // Keys of this object only, in composed form, so that canonically equivalent spellings
        // collide. Nested and sibling objects have their own sets.
        std::set<std::string> keys;
        std::string key;
        do {
            whitespace();
            const std::size_t keyStart = position_;
            if (!string(&key)) return false;
            if (!keys.insert(std::move(key)).second) {
                error_ = failureAt(Failure::duplicateKey, keyStart);
                return false;
            }
            whitespace();
            if (atEnd() || peek() != ':') return fail(Failure::malformed);
            ++position_;
            if (!value(depth + 1)) return false;
        } while (moreItems('}'));
        return !error_;
    }

    bool array(int depth) {
        if (opensEmpty('[', ']')) return true;
        if (error_) return false;
        do {
            if (!value(depth + 1)) return false;
        } while (moreItems(']'));
        return !error_;
    }

    // Steps over the opening bracket and the whitespace after it; true when the closing bracket
    // follows at once (also stepped over). A missing opening bracket records a failure.
    bool opensEmpty(char opening, char closing) {
        if (atEnd() || peek() != opening) {
            fail(Failure::malformed);
            return false;
        }
        ++position_;
        whitespace();
        if (!atEnd() && peek() == closing) {
            ++position_;
            return true;
        }
        return false;
    }

    // After a member or an element: true on "," (another follows); false on the closing bracket
    // (the container is done), and false with a failure recorded on anything else.
    bool moreItems(char closing) {
        whitespace();
        if (!atEnd() && peek() == ',') {
            ++position_;
            return true;
        }
        if (!atEnd() && peek() == closing) {
            ++position_;
            return false;
        }
        fail(Failure::malformed);
        return false;
    }

    // Scans one string token and decodes it; with `decodedKey`, stores its composed (NFC) text.
    bool string(std::string* decodedKey) {
        if (atEnd() || peek() != '"') return fail(Failure::malformed);
        const std::size_t start = position_;
        ++position_;
        bool escaped = false;
        while (true) {
            if (atEnd()) return fail(Failure::malformed);
            const char byte = peek();
            if (byte == '"') break;
            if (static_cast<unsigned char>(byte) < 0x20) return fail(Failure::malformed);
            if (byte == '\\') {
                escaped = true;
                ++position_;
                if (atEnd()) return fail(Failure::malformed);
                const char kind = peek();
                if (kind == 'u') {
                    for (int i = 0; i < 4; ++i) {
                        ++position_;
                        if (atEnd() || !isHexDigit(peek())) return fail(Failure::malformed);
                    }
                } else if (kind != '"' && kind != '/' && kind != '\\' && kind != 'b' && kind != 'f' &&
                           kind != 'n' && kind != 'r' && kind != 't') {
                    return fail(Failure::malformed);
                }
            }
            ++position_;
        }
        ++position_;  // the closing quotation mark
        const std::string_view token = bytes_.substr(start, position_ - start);
        auto decoded = decode(token, escaped, start);
        if (!decoded) return false;
        if (decodedKey != nullptr) {
            // Decoded text is valid UTF-8, so it always has a composed form.
            *decodedKey = text::nfc(*decoded).value_or(*decoded);
        }
        return true;
    }

    // The token's text. Without escapes it is the bytes between the quotation marks once they
    // are known to be UTF-8; escapes are resolved by the general reader, which also refuses
    // unpaired surrogates.
    std::optional<std::string> decode(std::string_view token, bool escaped, std::size_t start) {
        if (!escaped) {
            std::string_view content = token.substr(1, token.size() - 2);
            if (!text::isValidUTF8(content)) {
                error_ = Error{std::nullopt, fmt::format("invalid UTF-8 in the string at byte {}", start)};
                return std::nullopt;
            }
            return std::string(content);
        }
        auto parsed = json::parse(token);
        if (!parsed || !parsed->is_string()) {
            error_ = Error{std::nullopt, fmt::format("the string at byte {} does not decode: {}", start,
                                                     parsed ? "not a string" : parsed.error().message)};
            return std::nullopt;
        }
        return parsed->get<std::string>();
    }

    bool number() {
        if (!atEnd() && peek() == '-') ++position_;
        if (atEnd() || !text::isAsciiDigit(peek())) return fail(Failure::malformed);
        if (peek() == '0') {
            ++position_;
        } else {
            while (!atEnd() && text::isAsciiDigit(peek())) ++position_;
        }
        if (!atEnd() && peek() == '.') {
            ++position_;
            if (!digits()) return fail(Failure::malformed);
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            ++position_;
            if (!atEnd() && (peek() == '+' || peek() == '-')) ++position_;
            if (!digits()) return fail(Failure::malformed);
        }
        return true;
    }

    // One or more digits.
    bool digits() {
        const std::size_t start = position_;
        while (!atEnd() && text::isAsciiDigit(peek())) ++position_;
        return position_ > start;
    }

    bool literal(std::string_view word) {
        if (bytes_.substr(position_, word.size()) != word) return fail(Failure::malformed);
        position_ += word.size();
        return true;
    }

    const std::string_view bytes_;
    std::size_t position_ = 0;
    std::optional<Error> error_;
};

}  // namespace

std::expected<json::Value, Error> object(std::string_view bytes) {
    KeyScanner scanner(bytes);
    if (auto scanned = scanner.scan(); !scanned) return std::unexpected(std::move(scanned.error()));
    auto parsed = json::parse(bytes);
    if (!parsed) return std::unexpected(Error{std::nullopt, std::move(parsed.error().message)});
    if (!parsed->is_object()) {
        return std::unexpected(Error{Failure::malformed, "the top-level value is not an object"});
    }
    return std::move(*parsed);
}

std::expected<json::Value, Error> object(std::string_view bytes, std::span<const std::string_view> keys) {
    KeyScanner scanner(bytes);
    if (auto scanned = scanner.scan(); !scanned) return std::unexpected(std::move(scanned.error()));
    // The reader still reads every value (its grammar, strings and number range), but builds only
    // the members asked for. The scan has bounded the depth already.
    auto keep = [keys](int depth, nlohmann::json::parse_event_t event, json::Value& parsed) {
        if (event != nlohmann::json::parse_event_t::key || depth != 1) return true;
        const std::string& key = parsed.get_ref<const std::string&>();
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    json::Value parsed;
    try {
        parsed = json::Value::parse(bytes.begin(), bytes.end(), keep);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(Error{std::nullopt, error.what()});
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error{std::nullopt, "out of memory"});
    }
    if (!parsed.is_object()) return std::unexpected(Error{Failure::malformed, "the top-level value is not an object"});
    return parsed;
}

}  // namespace burlix::StrictJSON
