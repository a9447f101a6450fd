#include "Burlix/app/MissedCall.h"

#include <algorithm>
#include <cmath>

#include "Platform/UserDefaults.h"

namespace burlix::MissedCall {

double lookbackSeconds() {
    constexpr double fallback = 6;
    const auto stored = UserDefaults::standard().number(lookbackSecondsKey);
    if (!stored || !std::isfinite(*stored)) return fallback;
    return std::clamp(*stored, 1.0, 8.0);
}

}  // namespace burlix::MissedCall
