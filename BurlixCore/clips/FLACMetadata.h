#pragma once
// FLACMetadata: reading and rewriting the metadata blocks at the head of a FLAC file, above all
// the Vorbis comment block that carries a clip's embedded metadata ("KEY=value" texts).
//
// The system's clips hold only STREAMINFO, seek tables, padding and one comment block; a file
// holding anything else (an application block, a picture, a cue sheet) is never rewritten. The
// vendor string written is always "Burlix".
//
// Stateless apart from reading FLACWriter::isProtected; any thread. Serialising writes to one
// clip is the caller's concern.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "BurlixCore/support/RawValue.h"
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

// What a file operation fails with: the file's own error (EPERM for a protected destination),
// or a metadata error.
struct ReadError {
    std::optional<PosixError> file;
    std::optional<MetadataError> metadata;
};
using WriteError = ReadError;

// The metadata of FLAC data as `layout` describes it.
struct Layout {
    std::int64_t audioOffset = 0;   // byte offset of the first audio frame
    std::string streamInfo;         // the 34 STREAMINFO bytes
    std::string vendor = "Burlix";  // the comment block's vendor; "Burlix" without a block
    std::vector<std::string> comments;
    bool metadataAdmitted = false;  // every block is of a kind the writers may rewrite

    // The MD5 of the decoded audio as the encoder recorded it: STREAMINFO bytes 18 … 33, empty
    // when `streamInfo` is shorter than 34 bytes. Zero bytes for a verbatim-encoded clip.
    std::string pcmMD5() const;
};

// What a replacement did to the audio offset.
enum class RewriteLayout {
    inPlace,  // "padding": the audio stays where it was; padding absorbed the difference
    rebuilt,  // "rebuilt": the metadata area was rebuilt and the audio moved
};

// "padding" or "rebuilt".
std::string_view rawValue(RewriteLayout layout);

struct Replacement {
    std::string data;
    RewriteLayout layout = RewriteLayout::inPlace;
};

// The largest payload a block header's 24-bit length can carry.
inline constexpr std::int64_t maximumBlockLength = 16'777'215;
// Whole files read for a rewrite are refused above this size (EFBIG) before they are read.
inline constexpr std::int64_t maximumFileBytes = 512LL * 1024 * 1024;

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
// A comment payload for `vendor` and `comments`. metadataBlockTooLarge when the vendor, the
// count or a comment would take the payload past the 24-bit length; invalidVorbisComment for
// text that is not valid UTF-8.
std::expected<std::string, MetadataError> encodeVorbisComment(std::string_view vendor,
                                                              const std::vector<std::string>& comments);
// All comments of the file's comment block (empty without one). Reads only the metadata head
// of the file (at most `maximumMetadataBytes`).
std::expected<std::vector<std::string>, ReadError> readVorbisComments(const std::filesystem::path& path);

// Where the audio starts, the stream information, vendor and comments, and whether every block is
// admitted (a block that is not only clears `metadataAdmitted`). Errors of `parse` and
// `decodeVorbisComment` pass through.
std::expected<Layout, MetadataError> layout(std::string_view data);

// Writes `comments` into the comment block of the FLAC file at `path`:
//   EPERM when FLACWriter::isProtected(path); nothing at all for an empty list (the file is not
//   even read); unadmittedMetadataBlock for a file with any other kind of block.
// Merging (`replacingExisting` false): existing comments whose key (text before the first "=",
// compared upper-cased) is the key of a new comment are dropped, the rest keep their order and the
// new comments follow; comments without "=" are never dropped and drop nothing. With
// `replacingExisting` the block holds exactly the new comments. The comment block goes after all
// other blocks, which keep their order and size. The file is replaced atomically, keeping its
// permission bits and user.* extended attributes; on any failure it keeps its old contents.
std::expected<void, WriteError> writeVorbisComments(const std::vector<std::string>& comments,
                                                    const std::filesystem::path& path, bool replacingExisting);

// A copy of FLAC `data` whose only comment block holds `comments` (the old ones are dropped) and
// whose audio bytes are unchanged. The metadata keeps the audio at its old offset when the old
// area has room (exactly, or with 4 bytes or more to spare for a padding block): `inPlace`.
// Otherwise it is rebuilt with a padding block of max(`padding`, 0) bytes and the audio moves:
// `rebuilt`. Errors: metadataBlockTooLarge for `padding` above `maximumBlockLength`, the errors
// of `parse` and of decoding the old comment blocks, unadmittedMetadataBlock; invalidContainer
// when the result fails its own check. Touches no file.
std::expected<Replacement, MetadataError> replacingVorbisComments(std::string_view data,
                                                                  const std::vector<std::string>& comments,
                                                                  std::int64_t padding);

}  // namespace burlix::FLACMetadata

namespace burlix {
template <>
std::span<const FLACMetadata::RewriteLayout> allCases<FLACMetadata::RewriteLayout>();
template <>
std::optional<FLACMetadata::RewriteLayout> fromRawValue<FLACMetadata::RewriteLayout>(std::string_view text);
}  // namespace burlix
