#pragma once
// FLACMetadata: reading the metadata blocks at the head of a FLAC file, above all the Vorbis
// comment block that carries a clip's embedded metadata ("KEY=value" texts).
//
// Stateless; any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Files.h"

namespace burlix::FLACMetadata {

enum class MetadataError { invalidContainer, invalidVorbisComment, metadataBlockTooLarge, unadmittedMetadataBlock };

struct Block {
    std::uint8_t type = 0;
    std::string payload;
};

struct Parsed {
    std::vector<Block> blocks;
    std::int64_t audioOffset = 0;
};

struct VorbisComment {
    std::string vendor;
    std::vector<std::string> comments;
};

// What a read fails with: the file's own error, or a metadata error.
struct ReadError {
    std::optional<PosixError> file;
    std::optional<MetadataError> metadata;
};

// Reads at most this many bytes of a file's head: the metadata of the system's clips is tiny,
// and a comment block cannot exceed 16 MiB.
inline constexpr std::int64_t maximumMetadataBytes = 64LL * 1024 * 1024;

// The blocks up to the last-block flag; invalidContainer for anything but "fLaC", a 34-byte
// STREAMINFO first, at most one STREAMINFO and one comment block, no type 127, and payloads
// that end within `data`.
std::expected<Parsed, MetadataError> parse(std::string_view data);
// A comment payload: vendor, count, comments, all lengths little-endian, valid UTF-8, nothing
// left over; invalidVorbisComment otherwise.
std::expected<VorbisComment, MetadataError> decodeVorbisComment(std::string_view payload);
// All comments of the file's comment block (empty without one). Reads only the metadata head
// of the file (at most `maximumMetadataBytes`).
std::expected<std::vector<std::string>, ReadError> readVorbisComments(const std::filesystem::path& path);

}  // namespace burlix::FLACMetadata
