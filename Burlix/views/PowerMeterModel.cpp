#include "Burlix/views/PowerMeterModel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace burlix {
namespace {

// Rounded half away from zero and written as a whole number without an integer conversion (a
// huge power stays a double); −0 reads as 0.
std::string wholeNumber(double value) { return fmt::format("{:.0f}", std::round(value) + 0.0); }

}  // namespace

PowerMeterModel PowerMeterModel::of(float power) {
    PowerMeterModel model;
    const double value = power;
    if (std::isfinite(value)) {
        model.level = std::min(std::sqrt(std::max(value, 0.0) / fullPower), 1.0);
        model.classifiable = value > classifyAbove;
        model.accessibilityValue = wholeNumber(value);
    } else {
        model.accessibilityValue = "unavailable";
    }
    model.help = "Input power " + (std::isfinite(value) ? wholeNumber(value) : std::string("0"));
    if (!model.classifiable) model.help += " \u00B7 too quiet to classify";
    return model;
}

}  // namespace burlix
