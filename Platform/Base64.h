#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks): how binary data travels
// inside JSON documents.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace burlix::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// The bytes of a base64 text, or nullopt unless the text is exactly standard base64: a length
// that is a multiple of 4, only alphabet characters, and at most two "=" only at the end. No
// whitespace is skipped. Unused bits of the last group are ignored.
std::optional<std::string> decode(std::string_view text);

}  // namespace burlix::base64
