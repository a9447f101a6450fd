#include "Burlix/persistence/JournalRecordFile.h"

#include <charconv>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Base64.h"
#include "Platform/Json.h"

namespace burlix::JournalRecordFile {

namespace {

std::unexpected<Error> decodingError(std::string message) {
    return std::unexpected(Error{Error::Kind::decoding, PersistenceJournal::Failure::corrupt, {}, std::move(message)});
}

std::unexpected<Error> decodingError(const json::DecodeError& error, std::string_view parent) {
    return decodingError(error.under(parent).describe());
}

std::expected<Uuid, Error> decodeUuid(const json::Value& value, std::string_view path) {
    auto text = json::asString(value, path);
    if (!text) return decodingError(text.error().describe());
    auto id = Uuid::parse(*text);
    if (!id) return decodingError(std::string(path) + ": not a UUID");
    return *id;
}

// "order" is an unsigned 64-bit integer: the writer may write any of them, so the reader takes
// the whole range, beyond that of signed integers.
std::expected<std::optional<std::uint64_t>, Error> decodeOrder(const json::Value& object) {
    const auto found = object.find("order");
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    auto order = json::asInt(*found, "intent.order");
    if (!order) return decodingError(order.error().describe());
    if (*order < 0) return decodingError("intent.order: negative");
    return static_cast<std::uint64_t>(*order);
}

std::expected<Intent, Error> decodeIntent(const json::Value& object) {
    if (!object.is_object()) return decodingError("intent: expected an object");
    const auto* idValue = object.contains("id") ? &object["id"] : nullptr;
    if (idValue == nullptr) return decodingError("intent.id: missing");
    auto id = decodeUuid(*idValue, "intent.id");
    if (!id) return std::unexpected(id.error());
    auto kind = json::requireString(object, "kind");
    if (!kind) return decodingError(kind.error(), "intent");
    auto seconds = json::requireDouble(object, "at");
    if (!seconds) return decodingError(seconds.error(), "intent");
    auto at = dateFromReferenceSeconds(*seconds);
    if (!at) return decodingError("intent.at: not a representable date");
    auto payloadText = json::requireString(object, "payload");
    if (!payloadText) return decodingError(payloadText.error(), "intent");
    auto payload = base64::decode(*payloadText);
    if (!payload) return decodingError("intent.payload: not standard base64");
    auto order = decodeOrder(object);
    if (!order) return std::unexpected(order.error());
    return Intent{*id, std::move(*kind), *at, std::move(*payload), *order};
}

json::Value intentJSON(const Intent& intent) {
    json::Value body = {
        {"id", intent.id.uuidString()},
        {"kind", intent.kind},
        {"at", referenceDateSeconds(intent.at)},
        {"payload", base64::encode(intent.payload)},
    };
    if (intent.order) body["order"] = *intent.order;
    return body;
}

std::expected<std::string, Error> line(const json::Value& object) {
    auto text = json::compact(object);
    if (!text) return std::unexpected(Error{Error::Kind::encoding, PersistenceJournal::Failure::unavailable, {}, text.error().message});
    text->push_back('\n');
    return std::move(*text);
}

// --- reading the lines this program writes without the general JSON reader ---
//
// A launch reads every line of the record file, and nearly all of them are exactly as `encode`
// wrote them: keys in sorted order, no whitespace, a kind of plain ASCII. Such a line is taken
// apart directly, which yields the same record the JSON reader would; any other line, valid or
// not, goes through the JSON reader, so what is accepted and every error stay the same.

// Consumes `literal` at the front of `text`.
bool take(std::string_view& text, std::string_view literal) {
    if (!text.starts_with(literal)) return false;
    text.remove_prefix(literal.size());
    return true;
}

// A JSON number at the front of `text`, up to (not including) `end`: its text, when it follows
// JSON's grammar exactly.
std::optional<std::string_view> takeNumber(std::string_view& text, char end) {
    const std::size_t length = text.find(end);
    if (length == std::string_view::npos || length == 0) return std::nullopt;
    const std::string_view number = text.substr(0, length);
    std::size_t at = 0;
    auto digits = [&] {
        const std::size_t start = at;
        while (at < number.size() && number[at] >= '0' && number[at] <= '9') ++at;
        return at - start;
    };
    if (number[at] == '-') ++at;
    if (at < number.size() && number[at] == '0') {
        ++at;
    } else if (digits() == 0) {
        return std::nullopt;
    }
    if (at < number.size() && number[at] == '.') {
        ++at;
        if (digits() == 0) return std::nullopt;
    }
    if (at < number.size() && (number[at] == 'e' || number[at] == 'E')) {
        ++at;
        if (at < number.size() && (number[at] == '+' || number[at] == '-')) ++at;
        if (digits() == 0) return std::nullopt;
    }
    if (at != number.size()) return std::nullopt;
    text.remove_prefix(length);
    return number;
}

// A JSON string's content at the front of `text` (the opening quote already taken) that needs
// no unescaping: printable ASCII other than the quote and the backslash. Takes the closing quote.
std::optional<std::string_view> takePlainString(std::string_view& text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '"') {
            const std::string_view content = text.substr(0, at);
            text.remove_prefix(at + 1);
            return content;
        }
        if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Uuid> takeUuid(std::string_view& text) {
    auto content = takePlainString(text);
    if (!content || content->size() != 36) return std::nullopt;
    return Uuid::parse(*content);
}

std::optional<Record> decodeAsWritten(std::string_view line) {
    if (take(line, R"({"completed":")")) {
        auto id = takeUuid(line);
        if (!id || line != "}") return std::nullopt;
        return Record{std::nullopt, *id};
    }
    if (!take(line, R"({"intent":{"at":)")) return std::nullopt;
    auto atText = takeNumber(line, ',');
    if (!atText) return std::nullopt;
    double seconds = 0;
    if (auto [end, error] = std::from_chars(atText->data(), atText->data() + atText->size(), seconds);
        error != std::errc() || end != atText->data() + atText->size()) {
        return std::nullopt;
    }
    auto at = dateFromReferenceSeconds(seconds);
    if (!at || !take(line, R"(,"id":")")) return std::nullopt;
    auto id = takeUuid(line);
    if (!id || !take(line, R"(,"kind":")")) return std::nullopt;
    auto kind = takePlainString(line);
    if (!kind) return std::nullopt;
    std::optional<std::uint64_t> order;
    if (take(line, R"(,"order":)")) {
        auto orderText = takeNumber(line, ',');
        if (!orderText || orderText->find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        std::uint64_t value = 0;
        if (auto [end, error] = std::from_chars(orderText->data(), orderText->data() + orderText->size(), value);
            error != std::errc() || end != orderText->data() + orderText->size()) {
            return std::nullopt;
        }
        order = value;
    }
    if (!take(line, R"(,"payload":")")) return std::nullopt;
    auto payloadText = takePlainString(line);
    if (!payloadText || line != "}}") return std::nullopt;
    auto payload = base64::decode(*payloadText);
    if (!payload) return std::nullopt;
    return Record{Intent{*id, std::string(*kind), *at, std::move(*payload), order}, std::nullopt};
}

}  // namespace

std::expected<std::string, Error> encode(const Record& record) {
    json::Value object = json::Value::object();
    if (record.intent) object["intent"] = intentJSON(*record.intent);
    if (record.completed) object["completed"] = record.completed->uuidString();
    return line(object);
}

std::expected<std::string, Error> encodeRejected(const Intent& intent, std::string_view reason, Clock::Date rejectedAt) {
    return line(json::Value{
        {"intent", intentJSON(intent)},
        {"reason", std::string(reason)},
        {"rejectedAt", referenceDateSeconds(rejectedAt)},
    });
}

std::expected<Record, Error> decode(std::string_view line) {
    if (auto written = decodeAsWritten(line)) return std::move(*written);
    auto parsed = json::parse(line);
    if (!parsed) return decodingError(parsed.error().message);
    if (!parsed->is_object()) return decodingError("record: expected an object");
    Record record;
    if (auto found = parsed->find("intent"); found != parsed->end() && !found->is_null()) {
        auto intent = decodeIntent(*found);
        if (!intent) return std::unexpected(intent.error());
        record.intent = std::move(*intent);
    }
    if (auto found = parsed->find("completed"); found != parsed->end() && !found->is_null()) {
        auto id = decodeUuid(*found, "completed");
        if (!id) return std::unexpected(id.error());
        record.completed = *id;
    }
    if (!record.intent && !record.completed) return std::unexpected(Error::of(PersistenceJournal::Failure::corrupt));
    return record;
}

std::expected<Contents, Error> parse(std::string_view bytes) {
    Contents contents;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) break;  // a torn tail: not counted, not decoded
        auto record = decode(bytes.substr(start, end - start));
        if (!record) return std::unexpected(record.error());
        if (record->intent) {
            const Uuid id = record->intent->id;
            contents.pending.insert_or_assign(id, std::move(*record->intent));
        } else {
            contents.pending.erase(*record->completed);
        }
        ++contents.recordCount;
        start = end + 1;
        contents.completeLength = start;
    }
    return contents;
}

}  // namespace burlix::JournalRecordFile
