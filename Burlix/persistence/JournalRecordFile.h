#pragma once
// The journal's record file format, apart from any file: one compact JSON record per line, each
// line ended by one byte 0x0A.
//
//   intent record      {"intent":{"at":…,"id":…,"kind":…,"order":…,"payload":…}}
//   completion record  {"completed":…}
//
// "id" and "completed" are canonical UUID texts (written upper case, read in either case); "at"
// is seconds since 2001-01-01 UTC; "payload" is standard base64; "order" is absent when the
// intent has none. Unknown keys are ignored and a null member counts as absent.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Burlix/persistence/PersistenceJournal.h"

namespace burlix::JournalRecordFile {

using Intent = PersistenceJournal::Intent;
using Error = PersistenceJournal::Error;

struct Record {
    std::optional<Intent> intent;
    std::optional<Uuid> completed;
    friend bool operator==(const Record&, const Record&) = default;
};

// The record as one line, the final 0x0A included. Fails only when the kind is not valid UTF-8
// (an encoding error).
std::expected<std::string, Error> encode(const Record& record);
// A line of the rejected file: {"intent":{…},"reason":…,"rejectedAt":…} and its 0x0A, the
// intent as in an intent record, `rejectedAt` in seconds since 2001-01-01 UTC.
std::expected<std::string, Error> encodeRejected(const Intent& intent, std::string_view reason, Clock::Date rejectedAt);
// One line without its 0x0A. Not JSON of the record's shape: a decoding error; a record with
// neither member: `corrupt`. A record with both counts as an intent record.
std::expected<Record, Error> decode(std::string_view line);

// What a record file holds.
struct Contents {
    std::map<Uuid, Intent> pending;  // intents without a later completion record
    std::int64_t recordCount = 0;    // complete lines
    std::size_t completeLength = 0;  // bytes up to and including the last 0x0A
};

// Reads the bytes of a record file. A last line without 0x0A is a torn tail: it is not decoded
// and not counted, and `completeLength` stops before it (the caller cuts it off). Any complete
// line that does not decode, an empty one included, fails the whole file.
std::expected<Contents, Error> parse(std::string_view bytes);

}  // namespace burlix::JournalRecordFile
