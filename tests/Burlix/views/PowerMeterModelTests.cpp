// The live monitor's input power bar: how full it is, when it turns to the accent colour, and
// its texts, including powers that are not numbers or too large for any integer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Burlix/views/PowerMeterModel.h"

namespace burlix {
namespace power_meter_model_tests {
namespace {

TEST(PowerMeterModel, LevelClassificationAndTexts) {
    struct Row {
        float power;
        double level;
        bool classifiable;
        std::string help;
        std::string value;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const std::string quiet = " \u00B7 too quiet to classify";
    const std::vector<Row> rows{
        {500, 0.5, true, "Input power 500", "500"},  // √0.25
        {2000, 1, true, "Input power 2000", "2000"},
        {9000, 1, true, "Input power 9000", "9000"},
        {15, std::sqrt(15.0 / 2000), false, "Input power 15" + quiet, "15"},
        {15.5f, std::sqrt(15.5 / 2000), true, "Input power 16", "16"},
        {-3.2f, 0, false, "Input power -3" + quiet, "-3"},
        {-0.4f, 0, false, "Input power 0" + quiet, "0"},
        {2.5f, std::sqrt(2.5 / 2000), false, "Input power 3" + quiet, "3"},  // halves away from zero
        {nan, 0, false, "Input power 0" + quiet, "unavailable"},
        {infinity, 0, false, "Input power 0" + quiet, "unavailable"},
        {-infinity, 0, false, "Input power 0" + quiet, "unavailable"},
        {3e38f, 1, true, "Input power 300000000549775575777803994281145270272", "300000000549775575777803994281145270272"},
    };
    for (const Row& row : rows) {
        const PowerMeterModel model = PowerMeterModel::of(row.power);
        EXPECT_NEAR(model.level, row.level, 1e-6) << row.power;
        EXPECT_EQ(model.classifiable, row.classifiable) << row.power;
        EXPECT_EQ(model.help, row.help) << row.power;
        EXPECT_EQ(model.accessibilityValue, row.value) << row.power;
    }
}

}  // namespace
}  // namespace power_meter_model_tests
}  // namespace burlix
