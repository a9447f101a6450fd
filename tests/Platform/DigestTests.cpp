#include "Platform/Digest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/FreshProcess.h"

namespace burlix {
namespace digest_tests {
namespace {

// Published SHA-256 test vectors, plus bytes that a text API would cut short (NUL, 0xff).
struct Vector {
    std::string input;
    const char* hex;
};

std::vector<Vector> knownVectors() {
    return {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
    };
}

TEST(Digest, OneShotMatchesKnownVectors) {
    for (const auto& [input, expected] : knownVectors()) {
        EXPECT_EQ(Digest::sha256Hex(input), expected) << input.substr(0, 20);
        std::vector<std::uint8_t> bytes(input.begin(), input.end());
        EXPECT_EQ(Digest::hex(Digest::sha256(bytes)), expected);
        EXPECT_EQ(Digest::sha256Hex(std::span<const std::uint8_t>(bytes)), expected);
    }
}

TEST(Digest, IncrementalEqualsOneShotWhateverThePieces) {
    std::string input;
    for (int i = 0; i < 5000; ++i) input.push_back(static_cast<char>(i * 7 + 3));  // NULs and high bytes
    const auto expected = Digest::sha256Hex(input);
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{4096}, input.size()}) {
        Digest::Sha256 hash;
        hash.update(std::string_view{});  // an empty piece changes nothing
        for (size_t offset = 0; offset < input.size(); offset += piece) {
            hash.update(std::string_view(input).substr(offset, piece));
        }
        EXPECT_EQ(hash.finishHex(), expected) << "piece " << piece;
    }
}

TEST(Digest, FinishStartsAFreshHash) {
    Digest::Sha256 hash;
    hash.update("abc");
    EXPECT_EQ(hash.finishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hash.finishHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Digest::Sha256 moved = std::move(hash);
    moved.update("abc");
    EXPECT_EQ(Digest::hex(moved.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, HexIsLowercaseTwoDigitsPerByte) {
    const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(Digest::hex(bytes), "000fa0ff");
    EXPECT_EQ(Digest::hex({}), "");
}

// Background work (a clip's hash, a TLS transfer) may still be running while the process exits:
// the library must not be torn down under it. A handler registered before the library's first
// use runs after any teardown the library registers for the exit.
TEST(Digest, HashingStillWorksWhileTheProcessExits) {
    test::inAFreshProcess([] {
        std::atexit([] {
            if (Digest::sha256Hex("abc") != knownVectors()[1].hex) std::_Exit(3);
        });
        EXPECT_EQ(Digest::sha256Hex("abc"), knownVectors()[1].hex);
    });
}

}  // namespace
}  // namespace digest_tests
}  // namespace burlix
