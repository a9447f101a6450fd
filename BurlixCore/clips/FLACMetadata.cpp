#include "BurlixCore/clips/FLACMetadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <set>

#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/Files.h"
#include "Platform/Text.h"

namespace burlix::FLACMetadata {

namespace {

constexpr std::uint8_t streamInfoType = 0;
constexpr std::uint8_t paddingType = 1;
constexpr std::uint8_t seekTableType = 3;
constexpr std::uint8_t vorbisCommentType = 4;
constexpr std::int64_t seekPointLength = 18;
constexpr std::string_view vendorName = "Burlix";
constexpr std::uint8_t invalidType = 127;
constexpr std::int64_t streamInfoLength = 34;

std::uint32_t readLittleEndian(std::string_view data, std::size_t offset) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[offset])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[offset + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[offset + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[offset + 3])) << 24;
}

std::int64_t blockLength(std::string_view header) {
    return static_cast<std::int64_t>(static_cast<unsigned char>(header[1])) << 16 |
           static_cast<std::int64_t>(static_cast<unsigned char>(header[2])) << 8 |
           static_cast<std::int64_t>(static_cast<unsigned char>(header[3]));
}

// Up to `count` bytes from `fd` onto the end of `into`; fewer only at the end of the file. The
// error of a failed read.
std::expected<std::size_t, PosixError> appendFrom(int fd, std::string& into, std::size_t count) {
    const std::size_t start = into.size();
    into.resize(start + count);
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::read(fd, into.data() + start + filled, count - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            into.resize(start + filled);
            return std::unexpected(PosixError::last());
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    into.resize(start + filled);
    return filled;
}

// The file's bytes up to the end of its last metadata block (or up to where it stops making
// sense; `parse` then judges what was read). Never reads audio frames. Only a regular file is
// read: it is opened without blocking (a FIFO in a clip's place is refused, not waited on) and
// checked once open; EISDIR for a folder, EINVAL for anything else.
std::expected<std::string, PosixError> readMetadataHead(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(PosixError::last());
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return std::unexpected(PosixError::last());
    if (S_ISDIR(status.st_mode)) return std::unexpected(PosixError::fromErrno(EISDIR));
    if (!S_ISREG(status.st_mode)) return std::unexpected(PosixError::fromErrno(EINVAL));

    std::string head;
    auto got = appendFrom(fd.get(), head, 4);
    if (!got) return std::unexpected(got.error());
    if (*got != 4 || head != "fLaC") return head;
    for (;;) {
        const std::size_t headerAt = head.size();
        got = appendFrom(fd.get(), head, 4);
        if (!got) return std::unexpected(got.error());
        if (*got != 4) return head;
        const std::string_view header = std::string_view(head).substr(headerAt, 4);
        const bool last = (static_cast<unsigned char>(header[0]) & 0x80) != 0;
        const std::int64_t length = blockLength(header);
        if (static_cast<std::int64_t>(head.size()) + length > maximumMetadataBytes)
            return std::unexpected(PosixError{EFBIG});
        got = appendFrom(fd.get(), head, static_cast<std::size_t>(length));
        if (!got) return std::unexpected(got.error());
        if (static_cast<std::int64_t>(*got) != length) return head;  // truncated: parse fails it
        if (last) return head;
    }
}


// Whether every block may stand in a file the writers rewrite (the first failing block decides).
bool admitted(const std::vector<Block>& blocks) {
    for (const auto& block : blocks) {
        switch (block.type) {
            case streamInfoType:
            case vorbisCommentType:
                continue;
            case paddingType:
                if (block.payload.find_first_not_of('\0') != std::string::npos) return false;
                continue;
            case seekTableType:
                if (static_cast<std::int64_t>(block.payload.size()) % seekPointLength != 0) return false;
                continue;
            default:
                return false;
        }
    }
    return true;
}

void appendLittleEndian(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// "fLaC", each block with the last-block flag only on the last one, then `audio`.
std::expected<std::string, MetadataError> serialise(const std::vector<Block>& blocks, std::string_view audio) {
    std::int64_t size = 4 + static_cast<std::int64_t>(audio.size());
    for (const auto& block : blocks) {
        if (static_cast<std::int64_t>(block.payload.size()) > maximumBlockLength)
            return std::unexpected(MetadataError::metadataBlockTooLarge);
        size += 4 + static_cast<std::int64_t>(block.payload.size());
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    out += "fLaC";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto length = static_cast<std::uint32_t>(blocks[i].payload.size());
        out.push_back(static_cast<char>(blocks[i].type | (i + 1 == blocks.size() ? 0x80 : 0)));
        out.push_back(static_cast<char>((length >> 16) & 0xFF));
        out.push_back(static_cast<char>((length >> 8) & 0xFF));
        out.push_back(static_cast<char>(length & 0xFF));
        out += blocks[i].payload;
    }
    out += audio;
    return out;
}

// The key of a comment for merging: the text before its first "=", upper-cased; none without "=".
std::optional<std::string> commentKey(std::string_view comment) {
    const auto equals = comment.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string key(comment.substr(0, equals));
    for (char& c : key) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return key;
}

}  // namespace

std::expected<Parsed, MetadataError> parse(std::string_view data) {
    if (data.size() < 8 || data.substr(0, 4) != "fLaC") return std::unexpected(MetadataError::invalidContainer);
    Parsed parsed;
    std::size_t offset = 4;
    bool sawComment = false;
    for (;;) {
        if (data.size() - offset < 4) return std::unexpected(MetadataError::invalidContainer);
        const std::string_view header = data.substr(offset, 4);
        const bool last = (static_cast<unsigned char>(header[0]) & 0x80) != 0;
        const auto type = static_cast<std::uint8_t>(static_cast<unsigned char>(header[0]) & 0x7F);
        const std::int64_t length = blockLength(header);
        if (type == invalidType) return std::unexpected(MetadataError::invalidContainer);
        if (parsed.blocks.empty()) {
            if (type != streamInfoType || length != streamInfoLength)
                return std::unexpected(MetadataError::invalidContainer);
        } else if (type == streamInfoType) {
            return std::unexpected(MetadataError::invalidContainer);
        }
        if (type == vorbisCommentType) {
            if (sawComment) return std::unexpected(MetadataError::invalidContainer);
            sawComment = true;
        }
        offset += 4;
        if (static_cast<std::int64_t>(data.size() - offset) < length) return std::unexpected(MetadataError::invalidContainer);
        parsed.blocks.push_back({type, std::string(data.substr(offset, static_cast<std::size_t>(length)))});
        offset += static_cast<std::size_t>(length);
        if (last) break;
    }
    parsed.audioOffset = static_cast<std::int64_t>(offset);
    return parsed;
}

std::expected<VorbisComment, MetadataError> decodeVorbisComment(std::string_view payload) {
    const auto invalid = std::unexpected(MetadataError::invalidVorbisComment);
    std::size_t offset = 0;
    auto remaining = [&] { return payload.size() - offset; };
    auto readText = [&](std::string& out) -> bool {
        if (remaining() < 4) return false;
        const std::uint32_t length = readLittleEndian(payload, offset);
        offset += 4;
        if (remaining() < length) return false;
        out.assign(payload.substr(offset, length));
        offset += length;
        return text::isValidUTF8(out);
    };
    VorbisComment result;
    if (!readText(result.vendor)) return invalid;
    if (remaining() < 4) return invalid;
    const std::uint32_t count = readLittleEndian(payload, offset);
    offset += 4;
    // Each comment needs at least its 4-byte length: refuse an impossible count before reserving.
    if (count > remaining() / 4) return invalid;
    result.comments.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string comment;
        if (!readText(comment)) return invalid;
        result.comments.push_back(std::move(comment));
    }
    if (remaining() != 0) return invalid;
    return result;
}

std::expected<std::vector<std::string>, ReadError> readVorbisComments(const std::filesystem::path& path) {
    auto head = readMetadataHead(path);
    if (!head) return std::unexpected(ReadError{head.error(), std::nullopt});
    auto parsed = parse(*head);
    if (!parsed) return std::unexpected(ReadError{std::nullopt, parsed.error()});
    std::vector<std::string> comments;
    for (const auto& block : parsed->blocks) {
        if (block.type != vorbisCommentType) continue;
        auto decoded = decodeVorbisComment(block.payload);
        if (!decoded) return std::unexpected(ReadError{std::nullopt, decoded.error()});
        comments.insert(comments.end(), decoded->comments.begin(), decoded->comments.end());
    }
    return comments;
}

std::expected<std::string, MetadataError> encodeVorbisComment(std::string_view vendor,
                                                              const std::vector<std::string>& comments) {
    // 16,777,215 less the vendor length field and the count field.
    constexpr std::int64_t vendorLimit = maximumBlockLength - 8;
    if (!text::isValidUTF8(vendor)) return std::unexpected(MetadataError::invalidVorbisComment);
    const auto vendorLength = static_cast<std::int64_t>(vendor.size());
    if (vendorLength > vendorLimit) return std::unexpected(MetadataError::metadataBlockTooLarge);
    if (static_cast<std::int64_t>(comments.size()) > (vendorLimit - vendorLength) / 4)
        return std::unexpected(MetadataError::metadataBlockTooLarge);
    std::string payload;
    appendLittleEndian(payload, static_cast<std::uint32_t>(vendorLength));
    payload += vendor;
    appendLittleEndian(payload, static_cast<std::uint32_t>(comments.size()));
    for (const auto& comment : comments) {
        if (!text::isValidUTF8(comment)) return std::unexpected(MetadataError::invalidVorbisComment);
        // The comment's own 4-byte length must fit too.
        if (static_cast<std::int64_t>(comment.size()) > maximumBlockLength - 4 - static_cast<std::int64_t>(payload.size()))
            return std::unexpected(MetadataError::metadataBlockTooLarge);
        appendLittleEndian(payload, static_cast<std::uint32_t>(comment.size()));
        payload += comment;
    }
    return payload;
}

std::string Layout::pcmMD5() const { return streamInfo.size() < 34 ? std::string() : streamInfo.substr(18, 16); }

std::expected<Layout, MetadataError> layout(std::string_view data) {
    auto parsed = parse(data);
    if (!parsed) return std::unexpected(parsed.error());
    Layout result;
    result.audioOffset = parsed->audioOffset;
    result.streamInfo = parsed->blocks.front().payload;
    for (const auto& block : parsed->blocks) {
        if (block.type != vorbisCommentType) continue;
        auto decoded = decodeVorbisComment(block.payload);
        if (!decoded) return std::unexpected(decoded.error());
        result.vendor = std::move(decoded->vendor);
        result.comments.insert(result.comments.end(), decoded->comments.begin(), decoded->comments.end());
    }
    result.metadataAdmitted = admitted(parsed->blocks);
    return result;
}

std::expected<void, WriteError> writeVorbisComments(const std::vector<std::string>& comments,
                                                    const std::filesystem::path& path, bool replacingExisting) {
    auto metadataError = [](MetadataError error) { return std::unexpected(WriteError{std::nullopt, error}); };
    if (FLACWriter::isProtected(path)) return std::unexpected(WriteError{PosixError{EPERM}, std::nullopt});
    if (comments.empty()) return {};

    auto bytes = readFileContents(path, maximumFileBytes);
    if (!bytes) return std::unexpected(WriteError{bytes.error(), std::nullopt});
    auto parsed = parse(*bytes);
    if (!parsed) return metadataError(parsed.error());
    if (!admitted(parsed->blocks)) return metadataError(MetadataError::unadmittedMetadataBlock);

    std::vector<std::string> existing;
    std::vector<Block> kept;
    for (auto& block : parsed->blocks) {
        if (block.type != vorbisCommentType) {
            kept.push_back(std::move(block));
            continue;
        }
        auto decoded = decodeVorbisComment(block.payload);
        if (!decoded) return metadataError(decoded.error());
        existing.insert(existing.end(), decoded->comments.begin(), decoded->comments.end());
    }

    std::vector<std::string> merged;
    if (!replacingExisting) {
        std::set<std::string> newKeys;
        for (const auto& comment : comments) {
            if (auto key = commentKey(comment)) newKeys.insert(std::move(*key));
        }
        for (auto& comment : existing) {
            const auto key = commentKey(comment);
            if (!key || !newKeys.contains(*key)) merged.push_back(std::move(comment));
        }
    }
    merged.insert(merged.end(), comments.begin(), comments.end());
    auto payload = encodeVorbisComment(vendorName, merged);
    if (!payload) return metadataError(payload.error());
    kept.push_back({vorbisCommentType, std::move(*payload)});

    const std::string_view audio = std::string_view(*bytes).substr(static_cast<std::size_t>(parsed->audioOffset));
    auto rewritten = serialise(kept, audio);
    if (!rewritten) return metadataError(rewritten.error());
    // A bare rename would drop the clip's mode and its user.* attributes, where its tags live.
    if (auto replaced = replaceFileKeepingAttributes(path, *rewritten); !replaced)
        return std::unexpected(WriteError{replaced.error(), std::nullopt});
    return {};
}

std::expected<Replacement, MetadataError> replacingVorbisComments(std::string_view data,
                                                                  const std::vector<std::string>& comments,
                                                                  std::int64_t padding) {
    if (padding > maximumBlockLength) return std::unexpected(MetadataError::metadataBlockTooLarge);
    auto parsed = parse(data);
    if (!parsed) return std::unexpected(parsed.error());
    if (!admitted(parsed->blocks)) return std::unexpected(MetadataError::unadmittedMetadataBlock);
    std::vector<Block> blocks;
    for (const auto& block : parsed->blocks) {
        if (block.type == vorbisCommentType) {
            if (auto decoded = decodeVorbisComment(block.payload); !decoded) return std::unexpected(decoded.error());
        } else if (block.type != paddingType) {
            blocks.push_back(block);
        }
    }
    auto payload = encodeVorbisComment(vendorName, comments);
    if (!payload) return std::unexpected(payload.error());

    std::int64_t needed = 4 + static_cast<std::int64_t>(payload->size());
    for (const auto& block : blocks) needed += 4 + static_cast<std::int64_t>(block.payload.size());
    const std::int64_t oldOffset = parsed->audioOffset;
    const std::int64_t space = oldOffset - 4 - needed;
    blocks.push_back({vorbisCommentType, std::move(*payload)});
    RewriteLayout result = RewriteLayout::inPlace;
    if (space >= 4) {
        blocks.push_back({paddingType, std::string(static_cast<std::size_t>(space - 4), '\0')});
    } else if (space != 0) {
        blocks.push_back({paddingType, std::string(static_cast<std::size_t>(std::max<std::int64_t>(padding, 0)), '\0')});
        result = RewriteLayout::rebuilt;
    }

    const std::string_view audio = data.substr(static_cast<std::size_t>(oldOffset));
    auto rewritten = serialise(blocks, audio);
    if (!rewritten) return std::unexpected(rewritten.error());

    // The audio must come through byte for byte: check the result before anyone writes it.
    auto check = parse(*rewritten);
    if (!check) return std::unexpected(MetadataError::invalidContainer);
    const std::int64_t metadataLength = static_cast<std::int64_t>(rewritten->size() - audio.size());
    const bool sound = check->audioOffset == metadataLength &&
                       check->blocks.front().type == streamInfoType &&
                       check->blocks.front().payload == parsed->blocks.front().payload &&
                       std::string_view(*rewritten).substr(static_cast<std::size_t>(check->audioOffset)) == audio &&
                       (result == RewriteLayout::rebuilt || check->audioOffset == oldOffset);
    if (!sound) return std::unexpected(MetadataError::invalidContainer);
    return Replacement{std::move(*rewritten), result};
}

std::string_view rawValue(RewriteLayout layout) { return layout == RewriteLayout::inPlace ? "padding" : "rebuilt"; }

}  // namespace burlix::FLACMetadata

namespace burlix {

template <>
std::span<const FLACMetadata::RewriteLayout> allCases<FLACMetadata::RewriteLayout>() {
    static constexpr std::array cases{FLACMetadata::RewriteLayout::inPlace, FLACMetadata::RewriteLayout::rebuilt};
    return cases;
}

template <>
std::optional<FLACMetadata::RewriteLayout> fromRawValue<FLACMetadata::RewriteLayout>(std::string_view text) {
    return findRawValue<FLACMetadata::RewriteLayout>(text);
}

}  // namespace burlix
