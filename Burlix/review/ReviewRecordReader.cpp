#include "Burlix/review/ReviewRecordReader.h"

#include <nlohmann/json.hpp>

#include "Platform/Text.h"

namespace burlix {

ReviewRecordReader::ReviewRecordReader(const json::Value& object, std::string_view path) : object_(object) {
    if (auto checked = json::requireObject(object, path); !checked) error_ = checked.error();
}

void ReviewRecordReader::fail(json::DecodeError error) {
    if (!error_) error_ = std::move(error);
}

template <typename T, typename E>
T ReviewRecordReader::take(E&& result, T fallback) {
    if (error_) return fallback;
    if (!result) {
        error_ = result.error();
        return fallback;
    }
    return T(std::move(*result));
}

std::string ReviewRecordReader::string(std::string_view key) {
    if (error_) return {};
    return take<std::string>(json::requireString(object_, key), {});
}

std::optional<std::string> ReviewRecordReader::optionalString(std::string_view key) {
    if (error_) return std::nullopt;
    return take<std::optional<std::string>>(json::optionalString(object_, key), std::nullopt);
}

std::optional<double> ReviewRecordReader::optionalDouble(std::string_view key) {
    if (error_) return std::nullopt;
    return take<std::optional<double>>(json::optionalDouble(object_, key), std::nullopt);
}

std::optional<float> ReviewRecordReader::optionalFloat(std::string_view key) {
    if (error_) return std::nullopt;
    return take<std::optional<float>>(json::optionalFloat(object_, key), std::nullopt);
}

std::optional<std::int64_t> ReviewRecordReader::optionalInt(std::string_view key) {
    if (error_) return std::nullopt;
    return take<std::optional<std::int64_t>>(json::optionalInt(object_, key), std::nullopt);
}

std::optional<Uuid> ReviewRecordReader::optionalUuid(std::string_view key) {
    const std::optional<std::string> text = optionalString(key);
    if (!text) return std::nullopt;
    auto parsed = Uuid::parse(*text);
    if (!parsed) fail(json::DecodeError{std::string(key), "expected a UUID"});
    return parsed;
}

Uuid ReviewRecordReader::uuid(std::string_view key) {
    const std::string text = string(key);
    if (error_) return Uuid({});
    auto parsed = Uuid::parse(text);
    if (!parsed) {
        fail(json::DecodeError{std::string(key), "expected a UUID"});
        return Uuid({});
    }
    return *parsed;
}

Clock::Date ReviewRecordReader::referenceDate(std::string_view key) {
    if (error_) return {};
    const double seconds = take<double>(json::requireDouble(object_, key), 0.0);
    if (error_) return {};
    auto date = dateFromReferenceSeconds(seconds);
    if (!date) {
        fail(json::DecodeError{std::string(key), "date out of range"});
        return {};
    }
    return *date;
}

Clock::Date ReviewRecordReader::isoDate(std::string_view key) {
    const std::string text = string(key);
    if (error_) return {};
    auto date = text::parseISO8601(text);
    if (!date) {
        fail(json::DecodeError{std::string(key), "expected an ISO 8601 date"});
        return {};
    }
    return *date;
}

const json::Value* ReviewRecordReader::array(std::string_view key, bool required) {
    if (error_) return nullptr;
    return take<const json::Value*>(required ? json::requireArray(object_, key) : json::optionalArray(object_, key),
                                    nullptr);
}

const json::Value* ReviewRecordReader::object(std::string_view key, bool required) {
    if (error_) return nullptr;
    return take<const json::Value*>(
        required ? json::requireObjectMember(object_, key) : json::optionalObjectMember(object_, key), nullptr);
}

std::optional<JournalClipReference> ReviewRecordReader::optionalClipReference(std::string_view key) {
    const json::Value* clip = object(key, false);
    if (clip == nullptr) return std::nullopt;
    auto reference = JournalClipReference::fromJSON(*clip);
    if (!reference) {
        fail(reference.error().under(key));
        return std::nullopt;
    }
    return *reference;
}

std::optional<Clock::Date> referenceDateValue(const json::Value& value) {
    auto seconds = json::asDouble(value);
    if (!seconds) return std::nullopt;
    return dateFromReferenceSeconds(*seconds);
}

}  // namespace burlix
