#pragma once
// ReviewRecordReader: reads the fields of one JSON object of the review records (verdict
// records, verdict operations, stack items) through the checked decode helpers, remembering the
// first failure, so that a decoder reads its fields in a row and checks once at the end.
//
// A value; not shared between threads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Burlix/persistence/JournalClipReference.h"
#include "Platform/Clock.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

class ReviewRecordReader {
public:
    // Fails at once (with path `path`) when `object` is no JSON object.
    explicit ReviewRecordReader(const json::Value& object, std::string_view path = {});

    std::string string(std::string_view key);
    std::optional<std::string> optionalString(std::string_view key);
    std::optional<double> optionalDouble(std::string_view key);
    std::optional<float> optionalFloat(std::string_view key);
    std::optional<std::int64_t> optionalInt(std::string_view key);
    Uuid uuid(std::string_view key);
    std::optional<Uuid> optionalUuid(std::string_view key);
    // A date as seconds since 2001-01-01.
    Clock::Date referenceDate(std::string_view key);
    // A date as ISO 8601 internet text with a zone and without fractional seconds.
    Clock::Date isoDate(std::string_view key);
    // An optional clip reference {"day", "pathID"}.
    std::optional<JournalClipReference> optionalClipReference(std::string_view key);
    // The member, or nullptr when absent (and, for `required`, a failure).
    const json::Value* array(std::string_view key, bool required);
    const json::Value* object(std::string_view key, bool required);

    // Records a failure found by the caller (the first one wins).
    void fail(json::DecodeError error);
    bool ok() const { return !error_; }
    const std::optional<json::DecodeError>& error() const { return error_; }

private:
    template <typename T, typename E>
    T take(E&& result, T fallback);

    const json::Value& object_;
    std::optional<json::DecodeError> error_;
};

// A date out of seconds since 2001-01-01 for an array element; none when out of range.
std::optional<Clock::Date> referenceDateValue(const json::Value& value);

}  // namespace burlix
