#include "Burlix/views/NumberText.h"

#include <cmath>

#include <fmt/format.h>

namespace burlix {

std::string wholeNumber(double value) { return fmt::format("{:.0f}", std::round(value) + 0.0); }

}  // namespace burlix
