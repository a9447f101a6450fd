#include "Burlix/persistence/JournalRecordFile.h"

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
