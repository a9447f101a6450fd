// The controller's small mode helpers: the call timer's text.
#include <fmt/printf.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "Burlix/controller/BurlixController.h"

namespace burlix {

std::string BurlixController::callTimeText(double seconds) {
    if (seconds < 1) {
        // The branch is chosen before rounding: 0.9995 s reads "1000 ms". Halves round away
        // from zero. Below 1 s only the lower bound can leave the 64-bit range.
        const double milliseconds = std::round(seconds * 1000);
        constexpr double lowest = static_cast<double>(std::numeric_limits<std::int64_t>::min());
        const std::int64_t whole =
            milliseconds <= lowest ? std::numeric_limits<std::int64_t>::min() : static_cast<std::int64_t>(milliseconds);
        return std::to_string(whole) + " ms";
    }
    return fmt::sprintf("%.2f s", seconds);
}

}  // namespace burlix
