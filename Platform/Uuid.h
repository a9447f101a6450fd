#pragma once
// UUIDs in their canonical text form: 36 characters, upper-case hexadecimal digits in groups of
// 8-4-4-4-12. Lower case is accepted when reading.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace burlix {

class Uuid {
public:
    // A new random (version 4) UUID.
    static Uuid random();
    // The name-based (version 5, SHA-1) UUID of `name` within `space`: the same for the same
    // two, so that work retried under it keeps one identity.
    static Uuid named(const Uuid& space, std::string_view name);
    // Parses the canonical 36-character form, either case; anything else makes no value.
    static std::optional<Uuid> parse(std::string_view text);

    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
    std::string uuidString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    auto operator<=>(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace burlix
