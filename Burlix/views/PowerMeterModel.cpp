#include "Burlix/views/PowerMeterModel.h"

#include <algorithm>
#include <cmath>

#include "Burlix/views/NumberText.h"

namespace burlix {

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
