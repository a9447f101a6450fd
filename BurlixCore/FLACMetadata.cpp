#include "BurlixCore/FLACMetadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Files.h"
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
