#include "BurlixCore/clips/FLACMetadata.h"

#include <cerrno>
#include <fstream>

#include "Platform/Text.h"

namespace burlix::FLACMetadata {

namespace {

constexpr std::uint8_t streamInfoType = 0;
constexpr std::uint8_t vorbisCommentType = 4;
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

// The file's bytes up to the end of its last metadata block (or up to where it stops making
// sense; `parse` then judges what was read). Never reads audio frames.
std::expected<std::string, PosixError> readMetadataHead(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return std::unexpected(PosixError{EISDIR});
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        const int code = errno != 0 ? errno : ENOENT;
        return std::unexpected(PosixError::fromErrno(code));
    }
    std::string head(4, '\0');
    if (!file.read(head.data(), 4)) return head.substr(0, static_cast<std::size_t>(file.gcount()));
    if (head != "fLaC") return head;
    for (;;) {
        std::string header(4, '\0');
        if (!file.read(header.data(), 4)) {
            head.append(header.data(), static_cast<std::size_t>(file.gcount()));
            return head;
        }
        head += header;
        const std::int64_t length = blockLength(header);
        if (static_cast<std::int64_t>(head.size()) + length > maximumMetadataBytes)
            return std::unexpected(PosixError{EFBIG});
        std::string payload(static_cast<std::size_t>(length), '\0');
        file.read(payload.data(), length);
        head.append(payload.data(), static_cast<std::size_t>(file.gcount()));
        if (file.gcount() != length) return head;  // truncated: parse fails it
        if ((static_cast<unsigned char>(header[0]) & 0x80) != 0) return head;
    }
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

}  // namespace burlix::FLACMetadata
