#pragma once
// DuplicateDoubles: finds horse-call doubles stored twice in a day folder and retires the
// redundant copies. What the rest of the program sees of it: the content identity of a FLAC clip,
// which the duplicate manifest rows and the horse clip trim's record both carry.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "BurlixCore/clips/FLACMetadata.h"
#include "Platform/Files.h"
#include "Platform/Json.h"

namespace burlix::DuplicateDoubles {

// What the inventory, detection, run and manifest fail with: `unsafe` (something is not of the
// expected kind or shape, or a read cannot be trusted), `changed` (the folder changed while it was
// read), `incomplete`, `privateName`, `privateManifest` (a private file of the run is not what it
// must be).
enum class Failure { unsafe, changed, incomplete, privateName, privateManifest };

// A failure of this namespace, or one that passed through from the FLAC reader or the file system.
using Error = std::variant<Failure, FLACMetadata::MetadataError, PosixError>;

// The content identity of one FLAC clip. Equal clips that differ only in their Vorbis comments
// have different `fileSha256` and equal everything else.
struct Identity {
    std::string fileSha256;         // lower-case hex SHA-256 of the whole file
    std::string audioFramesSha256;  // of the bytes from the first audio frame to the end
    std::string streamInfoSha256;   // of the 34-byte STREAMINFO body
    std::string pcmMD5;             // STREAMINFO bytes 18 … 33, lower-case hex
    std::uint64_t sampleCount = 0;  // per channel
    std::uint64_t sampleRate = 0;   // Hz

    bool operator==(const Identity&) const = default;

    // {"fileSha256", "audioFramesSha256", "streamInfoSha256", "pcmMD5", "sampleCount",
    // "sampleRate"}: all six required when read; the counts are non-negative integers.
    json::Value toJSON() const;
    static std::expected<Identity, json::DecodeError> fromJSON(const json::Value& value);
};

// The identity of FLAC bytes. `unsafe` when STREAMINFO is not 34 bytes or gives a sample rate or
// count of 0; the FLAC reader's error when the bytes are not FLAC.
std::expected<Identity, Error> identity(std::string_view bytes);

}  // namespace burlix::DuplicateDoubles
