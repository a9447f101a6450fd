#include "Platform/Text.h"

#include <cstdint>

namespace burlix::text {

bool isValidUTF8(std::string_view text) {
    const auto* byte = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = byte + text.size();
    while (byte < end) {
        const unsigned char lead = *byte;
        if (lead < 0x80) {
            ++byte;
            continue;
        }
        // The allowed range of the second byte narrows for E0, ED, F0 and F4, which is what
        // rules out overlong forms, surrogates and code points above U+10FFFF.
        std::size_t length = 0;
        unsigned char secondLow = 0x80;
        unsigned char secondHigh = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) secondLow = 0xA0;
            if (lead == 0xED) secondHigh = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) secondLow = 0x90;
            if (lead == 0xF4) secondHigh = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - byte) < length) return false;
        if (byte[1] < secondLow || byte[1] > secondHigh) return false;
        for (std::size_t i = 2; i < length; ++i) {
            if ((byte[i] & 0xC0) != 0x80) return false;
        }
        byte += length;
    }
    return true;
}

}  // namespace burlix::text
