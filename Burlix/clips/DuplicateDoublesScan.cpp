// The inventory side of duplicate doubles: the content identity of a clip.
#include "Burlix/clips/DuplicateDoubles.h"

#include <nlohmann/json.hpp>

#include "Platform/Digest.h"

namespace burlix::DuplicateDoubles {

std::expected<Identity, Error> identity(std::string_view bytes) {
    auto layout = FLACMetadata::layout(bytes);
    if (!layout) return std::unexpected(Error(layout.error()));
    const std::string& body = layout->streamInfo;
    if (body.size() != 34) return std::unexpected(Error(Failure::unsafe));
    // Bytes 10 … 17: 20 bits of sample rate, 3 of channels, 5 of bits per sample, 36 of samples.
    std::uint64_t packed = 0;
    for (std::size_t i = 10; i < 18; ++i) packed = (packed << 8) | static_cast<std::uint8_t>(body[i]);
    Identity result;
    result.sampleRate = packed >> 44;
    result.sampleCount = packed & ((std::uint64_t{1} << 36) - 1);
    if (result.sampleRate == 0 || result.sampleCount == 0) return std::unexpected(Error(Failure::unsafe));
    const auto audioOffset = static_cast<std::size_t>(layout->audioOffset);
    if (audioOffset > bytes.size()) return std::unexpected(Error(Failure::unsafe));
    result.fileSha256 = Digest::sha256Hex(bytes);
    result.audioFramesSha256 = Digest::sha256Hex(bytes.substr(audioOffset));
    result.streamInfoSha256 = Digest::sha256Hex(std::string_view(body));
    const std::string_view md5 = std::string_view(body).substr(18, 16);
    result.pcmMD5 = Digest::hex({reinterpret_cast<const std::uint8_t*>(md5.data()), md5.size()});
    return result;
}

json::Value Identity::toJSON() const {
    return {{"fileSha256", fileSha256},
            {"audioFramesSha256", audioFramesSha256},
            {"streamInfoSha256", streamInfoSha256},
            {"pcmMD5", pcmMD5},
            {"sampleCount", sampleCount},
            {"sampleRate", sampleRate}};
}

std::expected<Identity, json::DecodeError> Identity::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    Identity identity;
    for (auto [key, field] : {std::pair{"fileSha256", &identity.fileSha256},
                              std::pair{"audioFramesSha256", &identity.audioFramesSha256},
                              std::pair{"streamInfoSha256", &identity.streamInfoSha256},
                              std::pair{"pcmMD5", &identity.pcmMD5}}) {
        auto text = json::requireString(value, key);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    for (auto [key, field] : {std::pair{"sampleCount", &identity.sampleCount},
                              std::pair{"sampleRate", &identity.sampleRate}}) {
        auto number = json::requireInt(value, key);
        if (!number) return std::unexpected(number.error());
        if (*number < 0) return std::unexpected(json::DecodeError{std::string(key), "a count is never negative"});
        *field = static_cast<std::uint64_t>(*number);
    }
    return identity;
}

}  // namespace burlix::DuplicateDoubles
