#include "Platform/Json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.h"

namespace burlix::json {

namespace {

// --- writing ------------------------------------------------------------------------------

// Where the writer is inside the value, for the error message ("settings.gains[2]").
class KeyPath {
public:
    void pushKey(const std::string& key) { segments_.push_back(Segment{&key, 0}); }
    void pushIndex(std::size_t index) { segments_.push_back(Segment{nullptr, index}); }
    void pop() { segments_.pop_back(); }

    std::string text() const {
        std::string result;
        for (const Segment& segment : segments_) {
            if (segment.key != nullptr) {
                if (!result.empty()) result.push_back('.');
                result += *segment.key;
            } else {
                result += fmt::format("[{}]", segment.index);
            }
        }
        return result;
    }

private:
    struct Segment {
        const std::string* key;  // null for an array element
        std::size_t index;
    };
    std::vector<Segment> segments_;
};

std::string describeLocation(const KeyPath& path) {
    std::string where = path.text();
    return where.empty() ? std::string("the top-level value") : where;
}

class Writer {
public:
    explicit Writer(bool pretty) : pretty_(pretty) {}

    std::expected<std::string, WriteError> write(const Value& value) {
        if (!writeValue(value, 0)) return std::unexpected(std::move(*error_));
        return std::move(out_);
    }

private:
    bool fail(WriteError::Kind kind, std::string message) {
        error_ = WriteError{kind, std::move(message)};
        return false;
    }

    void newlineAndIndent(int level) {
        out_.push_back('\n');
        out_.append(static_cast<std::size_t>(level) * 2, ' ');
    }

    bool writeValue(const Value& value, int level) {
        switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:  // only parser callbacks make these
            out_ += "null";
            return true;
        case nlohmann::json::value_t::boolean:
            out_ += value.get<bool>() ? "true" : "false";
            return true;
        case nlohmann::json::value_t::number_integer:
            appendInteger(value.get<std::int64_t>());
            return true;
        case nlohmann::json::value_t::number_unsigned:
            appendInteger(value.get<std::uint64_t>());
            return true;
        case nlohmann::json::value_t::number_float:
            return writeDouble(value.get<double>());
        case nlohmann::json::value_t::string:
            return writeString(value.get_ref<const std::string&>(), false);
        case nlohmann::json::value_t::array:
            return writeArray(value, level);
        case nlohmann::json::value_t::object:
            return writeObject(value, level);
        case nlohmann::json::value_t::binary: {
            // Not a JSON type; nothing in the program makes one. Written as its byte values.
            Value bytes = Value::array();
            for (std::uint8_t byte : value.get_binary()) bytes.push_back(byte);
            return writeArray(bytes, level);
        }
        }
        return true;
    }

    template <typename Integer>
    void appendInteger(Integer number) {
        std::array<char, 24> buffer{};
        auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
        out_.append(buffer.data(), result.ptr);
    }

    // The shortest text that reads back as the same double. Integral values come out without a
    // fraction ("5"), as integers are read back as numbers of either kind.
    bool writeDouble(double number) {
        if (!std::isfinite(number)) {
            return fail(WriteError::Kind::nonFiniteNumber,
                        fmt::format("non-finite number at {}", describeLocation(path_)));
        }
        std::array<char, 32> buffer{};
        auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
        out_.append(buffer.data(), result.ptr);
        return true;
    }

    bool writeString(const std::string& text, bool isKey) {
        if (!text::isValidUTF8(text)) {
            return fail(WriteError::Kind::invalidUTF8,
                        fmt::format("invalid UTF-8 in {} at {}", isKey ? "a key" : "a string",
                                    describeLocation(path_)));
        }
        static constexpr char kHex[] = "0123456789abcdef";
        out_.push_back('"');
        // Runs of characters that need no escape go out in one append.
        std::size_t plainFrom = 0;
        const auto flushPlain = [&](std::size_t upTo) {
            if (upTo > plainFrom) out_.append(text, plainFrom, upTo - plainFrom);
        };
        for (std::size_t index = 0; index < text.size(); ++index) {
            const char c = text[index];
            if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) continue;
            flushPlain(index);
            plainFrom = index + 1;
            switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                out_ += "\\u00";
                out_.push_back(kHex[(c >> 4) & 0x0F]);
                out_.push_back(kHex[c & 0x0F]);
            }
        }
        flushPlain(text.size());
        out_.push_back('"');
        return true;
    }

    bool writeArray(const Value& array, int level) {
        std::size_t index = 0;
        return writeContainer('[', ']', array, level, [&](const Value& element) {
            path_.pushIndex(index++);
            if (!writeValue(element, level + 1)) return false;
            path_.pop();
            return true;
        });
    }

    // Objects are std::map-backed, so iteration is already in the order of the keys' bytes.
    bool writeObject(const Value& object, int level) {
        return writeContainer('{', '}', object.items(), level, [&](const auto& item) {
            if (!writeString(item.key(), true)) return false;
            out_ += pretty_ ? " : " : ":";
            path_.pushKey(item.key());
            if (!writeValue(item.value(), level + 1)) return false;
            path_.pop();
            return true;
        });
    }

    // Brackets, separators and (pretty) one item per line around `writeItem` for each item;
    // an empty container is written "[]" or "{}".
    template <typename Items, typename WriteItem>
    bool writeContainer(char opening, char closing, Items&& items, int level, WriteItem writeItem) {
        out_.push_back(opening);
        bool first = true;
        for (const auto& item : items) {
            if (!first) out_.push_back(',');
            first = false;
            if (pretty_) newlineAndIndent(level + 1);
            if (!writeItem(item)) return false;
        }
        if (pretty_ && !first) newlineAndIndent(level);
        out_.push_back(closing);
        return true;
    }

    const bool pretty_;
    std::string out_;
    KeyPath path_;
    std::optional<WriteError> error_;
};

// --- reading ------------------------------------------------------------------------------

// Deeper documents are refused so that code walking a parsed value by recursion (the writers
// among it) cannot exhaust the stack on hostile input.
constexpr int kMaxParseDepth = 512;

// Whether `text` opens more than kMaxParseDepth containers inside one another, counting brackets
// outside strings. Checked before parsing rather than through the parser's callback: with a
// callback the parser walks the enclosing array after every element it closes, so an array of n
// objects cost n² steps (a page of 5,000 events took most of a second).
bool nestsTooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (inString) {
            if (c == '\\') ++index;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxParseDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// --- checked decoding ---------------------------------------------------------------------

std::unexpected<DecodeError> decodeFailure(std::string_view path, std::string_view message) {
    return std::unexpected(DecodeError{std::string(path), std::string(message)});
}

// The member `key` of `object`, or null when it is absent or `object` is not an object.
const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Shared shape of the keyed readers: `read(value, path)` decodes one present value.
template <typename Read>
auto requireMember(const Value& object, std::string_view key, Read read)
    -> decltype(read(object, key)) {
    const Value* value = member(object, key);
    if (value == nullptr) return decodeFailure(key, "missing");
    return read(*value, key);
}

template <typename Read>
auto optionalMember(const Value& object, std::string_view key, Read read)
    -> std::expected<std::optional<typename decltype(read(object, key))::value_type>, DecodeError> {
    const Value* value = member(object, key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    auto decoded = read(*value, key);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::optional(std::move(*decoded));
}

// Doubles at or beyond this magnitude round to infinity as floats: FLT_MAX plus half its ulp.
const double kFloatOverflowBound = std::ldexp(2.0 - std::ldexp(1.0, -24), 127);

}  // namespace

std::string DecodeError::describe() const {
    if (path.empty()) return message;
    return path + ": " + message;
}

DecodeError DecodeError::under(std::string_view parent) const {
    DecodeError outer{std::string(parent), message};
    if (!path.empty()) {
        if (!parent.empty() && path.front() != '[') outer.path.push_back('.');
        outer.path += path;
    }
    return outer;
}

std::expected<std::string, WriteError> compact(const Value& value) {
    return Writer(false).write(value);
}

std::expected<std::string, WriteError> pretty(const Value& value) {
    return Writer(true).write(value);
}

Value floatValue(float value) {
    if (!std::isfinite(value)) return Value(static_cast<double>(value));
    std::array<char, 32> buffer{};
    auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    double widened = 0;
    std::from_chars(buffer.data(), written.ptr, widened);
    return Value(widened);
}

std::expected<Value, ParseError> parse(std::string_view text) {
    if (nestsTooDeep(text)) {
        return std::unexpected(ParseError{fmt::format("nesting deeper than {} levels", kMaxParseDepth)});
    }
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(ParseError{error.what()});
    } catch (const std::bad_alloc&) {
        return std::unexpected(ParseError{"out of memory"});
    }
}

std::expected<void, DecodeError> requireObject(const Value& value, std::string_view path) {
    if (!value.is_object()) return decodeFailure(path, "expected an object");
    return {};
}

std::expected<std::string, DecodeError> asString(const Value& value, std::string_view path) {
    if (!value.is_string()) return decodeFailure(path, "expected a string");
    return value.get<std::string>();
}

std::expected<bool, DecodeError> asBool(const Value& value, std::string_view path) {
    if (!value.is_boolean()) return decodeFailure(path, "expected a Boolean");
    return value.get<bool>();
}

std::expected<std::int64_t, DecodeError> asInt(const Value& value, std::string_view path) {
    switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
        return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return decodeFailure(path, "integer out of range");
        }
        return static_cast<std::int64_t>(number);
    }
    case nlohmann::json::value_t::number_float: {
        double number = value.get<double>();
        if (!std::isfinite(number) || std::trunc(number) != number) {
            return decodeFailure(path, "expected an integer");
        }
        // [-2^63, 2^63) is exactly the doubles that convert to int64 without overflow.
        if (number < -0x1p63 || number >= 0x1p63) return decodeFailure(path, "integer out of range");
        return static_cast<std::int64_t>(number);
    }
    default:
        return decodeFailure(path, "expected an integer");
    }
}

std::expected<double, DecodeError> asDouble(const Value& value, std::string_view path) {
    switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
        return static_cast<double>(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return static_cast<double>(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
        double number = value.get<double>();
        if (!std::isfinite(number)) return decodeFailure(path, "expected a finite number");
        return number;
    }
    default:
        return decodeFailure(path, "expected a number");
    }
}

std::expected<float, DecodeError> asFloat(const Value& value, std::string_view path) {
    auto number = asDouble(value, path);
    if (!number) return std::unexpected(std::move(number.error()));
    if (std::fabs(*number) >= kFloatOverflowBound) return decodeFailure(path, "number out of range for a float");
    return static_cast<float>(*number);
}

std::expected<std::vector<std::string>, DecodeError> asStringArray(const Value& value,
                                                                   std::string_view path) {
    if (!value.is_array()) return decodeFailure(path, "expected an array");
    std::vector<std::string> strings;
    strings.reserve(value.size());
    for (std::size_t index = 0; index < value.size(); ++index) {
        const Value& element = value[index];
        if (!element.is_string()) {
            return decodeFailure(fmt::format("{}[{}]", path, index), "expected a string");
        }
        strings.push_back(element.get<std::string>());
    }
    return strings;
}

std::expected<std::string, DecodeError> requireString(const Value& object, std::string_view key) {
    return requireMember(object, key, asString);
}
std::expected<std::optional<std::string>, DecodeError> optionalString(const Value& object,
                                                                      std::string_view key) {
    return optionalMember(object, key, asString);
}

std::expected<bool, DecodeError> requireBool(const Value& object, std::string_view key) {
    return requireMember(object, key, asBool);
}
std::expected<std::optional<bool>, DecodeError> optionalBool(const Value& object, std::string_view key) {
    return optionalMember(object, key, asBool);
}

std::expected<std::int64_t, DecodeError> requireInt(const Value& object, std::string_view key) {
    return requireMember(object, key, asInt);
}
std::expected<std::optional<std::int64_t>, DecodeError> optionalInt(const Value& object,
                                                                    std::string_view key) {
    return optionalMember(object, key, asInt);
}

std::expected<double, DecodeError> requireDouble(const Value& object, std::string_view key) {
    return requireMember(object, key, asDouble);
}
std::expected<std::optional<double>, DecodeError> optionalDouble(const Value& object,
                                                                 std::string_view key) {
    return optionalMember(object, key, asDouble);
}

std::expected<float, DecodeError> requireFloat(const Value& object, std::string_view key) {
    return requireMember(object, key, asFloat);
}
std::expected<std::optional<float>, DecodeError> optionalFloat(const Value& object, std::string_view key) {
    return optionalMember(object, key, asFloat);
}

namespace {

std::expected<const Value*, DecodeError> containerOf(const Value& value, std::string_view path,
                                                     bool wantArray) {
    if (wantArray ? !value.is_array() : !value.is_object()) {
        return decodeFailure(path, wantArray ? "expected an array" : "expected an object");
    }
    return &value;
}

std::expected<const Value*, DecodeError> containerMember(const Value& object, std::string_view key,
                                                         bool wantArray, bool required) {
    const Value* value = member(object, key);
    if (value == nullptr || (!required && value->is_null())) {
        if (required) return decodeFailure(key, "missing");
        return nullptr;
    }
    return containerOf(*value, key, wantArray);
}

}  // namespace

std::expected<const Value*, DecodeError> requireArray(const Value& object, std::string_view key) {
    return containerMember(object, key, true, true);
}
std::expected<const Value*, DecodeError> optionalArray(const Value& object, std::string_view key) {
    return containerMember(object, key, true, false);
}
std::expected<const Value*, DecodeError> requireObjectMember(const Value& object, std::string_view key) {
    return containerMember(object, key, false, true);
}
std::expected<const Value*, DecodeError> optionalObjectMember(const Value& object,
                                                              std::string_view key) {
    return containerMember(object, key, false, false);
}

const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace burlix::json
