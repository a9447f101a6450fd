#include "Platform/Digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstdio>

namespace burlix::Digest {
namespace {

// OpenSSL fails these calls only when memory runs out or the library is broken; a digest that
// silently came out wrong would be worse than stopping.
void check(int ok, const char* what) {
    if (ok != 1) {
        std::fprintf(stderr, "[Burlix] SHA-256: %s failed\n", what);
        std::abort();
    }
}

}  // namespace

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;

    State() {
        prepareLibrary();
        context = EVP_MD_CTX_new();
        if (context == nullptr) check(0, "EVP_MD_CTX_new");
        reset();
    }
    ~State() { EVP_MD_CTX_free(context); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void reset() { check(EVP_DigestInit_ex(context, EVP_sha256(), nullptr), "EVP_DigestInit_ex"); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!state_) state_ = std::make_unique<State>();  // a moved-from hash starts over
    if (bytes.empty()) return;
    check(EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()), "EVP_DigestUpdate");
}

void Sha256::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::array<std::uint8_t, 32> Sha256::finish() {
    if (!state_) state_ = std::make_unique<State>();
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(state_->context, digest.data(), &length), "EVP_DigestFinal_ex");
    if (length != digest.size()) check(0, "EVP_DigestFinal_ex length");
    state_->reset();
    return digest;
}

std::string Sha256::finishHex() {
    auto digest = finish();
    return hex(digest);
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) { return hex(sha256(bytes)); }

std::string sha256Hex(std::string_view bytes) {
    return sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void prepareLibrary() {
    static const bool prepared = [] {
        check(OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr), "OPENSSL_init_crypto");
        return true;
    }();
    (void)prepared;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

}  // namespace burlix::Digest
