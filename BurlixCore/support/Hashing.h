#pragma once
// Hash helpers for value types whose equality compares several fields.
#include <cstddef>
#include <functional>

namespace burlix {

// Mixes `value` into `seed` (the boost hash_combine recipe, 64-bit constant).
inline void combineHash(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// A double's hash consistent with ==: both zeros hash alike.
inline std::size_t hashNumber(double value) { return std::hash<double>{}(value == 0 ? 0.0 : value); }

}  // namespace burlix
