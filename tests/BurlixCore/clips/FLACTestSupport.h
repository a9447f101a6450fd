#pragma once
// FLAC metadata built byte by byte, for tests of what reads clip comments.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "BurlixCore/clips/FLACMetadata.h"
#include "tests/support/TestSupport.h"

namespace burlix::test {

inline void appendLittleEndian(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A Vorbis comment payload.
inline std::string vorbisCommentPayload(const std::string& vendor, const std::vector<std::string>& comments) {
    std::string payload;
    appendLittleEndian(payload, static_cast<std::uint32_t>(vendor.size()));
    payload += vendor;
    appendLittleEndian(payload, static_cast<std::uint32_t>(comments.size()));
    for (const auto& comment : comments) {
        appendLittleEndian(payload, static_cast<std::uint32_t>(comment.size()));
        payload += comment;
    }
    return payload;
}

// A block header and payload.
inline std::string flacBlock(std::uint8_t type, const std::string& payload, bool last) {
    std::string block;
    block.push_back(static_cast<char>(type | (last ? 0x80 : 0)));
    block.push_back(static_cast<char>((payload.size() >> 16) & 0xFF));
    block.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
    block.push_back(static_cast<char>(payload.size() & 0xFF));
    return block + payload;
}

// Rewrites the FLAC file at `path` so that its only comment block holds `comments`, placed last.
inline void setFLACComments(const std::filesystem::path& path, const std::vector<std::string>& comments) {
    const std::string bytes = readFile(path);
    auto parsed = FLACMetadata::parse(bytes);
    if (!parsed) throw std::runtime_error("not a FLAC file");
    std::string out = "fLaC";
    for (const auto& block : parsed->blocks) {
        if (block.type == 4 || block.type == 1) continue;
        out += flacBlock(block.type, block.payload, false);
    }
    out += flacBlock(4, vorbisCommentPayload("Burlix", comments), true);
    out += bytes.substr(static_cast<std::size_t>(parsed->audioOffset));
    writeFile(path, out);
}

}  // namespace burlix::test
