#pragma once
// OptionSet: a set of flags held in the bits of an unsigned 8-bit raw value, for types such as
//
//     struct Reasons : OptionSet<Reasons> {
//         using OptionSet::OptionSet;
//         static const Reasons first, second;
//     };
//     inline constexpr Reasons Reasons::first{1}, Reasons::second{2};
//
// Members are single bits (or unions of bits); equality is equality of the raw values.
#include <cstdint>
#include <initializer_list>

namespace burlix {

template <typename Derived>
class OptionSet {
public:
    constexpr OptionSet() = default;
    constexpr explicit OptionSet(std::uint8_t rawValue) : rawValue_(rawValue) {}
    constexpr OptionSet(std::initializer_list<Derived> members) {
        for (const auto& member : members) rawValue_ |= member.rawValue();
    }

    constexpr std::uint8_t rawValue() const { return rawValue_; }
    constexpr bool isEmpty() const { return rawValue_ == 0; }
    constexpr bool contains(Derived member) const { return (rawValue_ & member.rawValue()) == member.rawValue(); }
    constexpr void insert(Derived members) { rawValue_ |= members.rawValue(); }
    constexpr void remove(Derived members) { rawValue_ &= static_cast<std::uint8_t>(~members.rawValue()); }
    constexpr bool isSubset(Derived other) const { return (rawValue_ & other.rawValue()) == rawValue_; }
    constexpr bool isSuperset(Derived other) const { return (rawValue_ & other.rawValue()) == other.rawValue(); }

    friend constexpr Derived operator|(Derived a, Derived b) { return Derived(a.rawValue() | b.rawValue()); }
    friend constexpr Derived operator&(Derived a, Derived b) { return Derived(a.rawValue() & b.rawValue()); }
    friend constexpr Derived operator^(Derived a, Derived b) { return Derived(a.rawValue() ^ b.rawValue()); }
    friend constexpr bool operator==(Derived a, Derived b) { return a.rawValue() == b.rawValue(); }

private:
    std::uint8_t rawValue_ = 0;
};

}  // namespace burlix
