#pragma once
// SHA-256 digests and lowercase hexadecimal text, for content hashes, fingerprints and
// file names derived from contents.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace burlix::Digest {

// The 32-byte SHA-256 digest of `bytes`.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

// The digest as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::span<const std::uint8_t> bytes);
std::string sha256Hex(std::string_view bytes);

// Lowercase hexadecimal text of any bytes, two digits per byte.
std::string hex(std::span<const std::uint8_t> bytes);

// Readies the process's crypto library (hashing here, TLS in the HTTP client) once, without the
// teardown it would otherwise run at exit: background work may still hash or talk TLS while the
// process exits, and that teardown frees the locks such work takes. Every user of the library
// calls this before its first use; later calls cost a check.
void prepareLibrary();

// An incremental SHA-256 for data that arrives in pieces (a file read in blocks). Feed it with
// `update` any number of times, then call `finish` or `finishHex` once; after that the object
// starts over as a fresh hash. Not thread-safe: one owner at a time. Not copyable.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    std::array<std::uint8_t, 32> finish();
    std::string finishHex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace burlix::Digest
