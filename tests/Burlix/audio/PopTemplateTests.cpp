#include "Burlix/audio/PopTemplate.h"

#include <gtest/gtest.h>

#include <cmath>

namespace burlix {
namespace pop_template_tests {
namespace {

float at(std::size_t row, std::size_t column) { return PopTemplate::values[row * PopTemplate::columnCount + column]; }

TEST(PopTemplate, KeepsTheDesignedBurstAndItsBounds) {
    ASSERT_EQ(PopTemplate::values.size(), 1040u);
    // Rows 13 to 18, columns 3 to 13, exactly.
    const float burst[6][11] = {
        {4.191f, 16.91f, 51.67f, 119.8f, 124.4f, 41.25f, 0.4127f, 4.522f, 0.837f, 0.563f, 0.4209f},
        {1.842f, 8.198f, 27.99f, 100.5f, 221.2f, 218.0f, 119.5f, 66.43f, 12.69f, 1.907f, 0.05811f},
        {0.8122f, 1.947f, 0.3117f, 9.395f, 48.38f, 76.15f, 247.0f, 329.2f, 94.72f, 4.618f, 0.2917f},
        {0.3149f, 0.7072f, 1.544f, 0.39f, 4.877f, 1.031f, 61.93f, 358.876f, 290.9f, 29.74f, 1.401f},
        {0.02067f, 0.1948f, 0.3829f, 0.6267f, 1.281f, 3.142f, 11.05f, 84.92f, 309.9f, 105.2f, 3.176f},
        {0.05811f, 0.05174f, 0.1319f, 0.3401f, 0.4378f, 0.2812f, 0.1355f, 20.51f, 130.9f, 116.0f, 9.369f},
    };
    for (std::size_t r = 0; r < 6; ++r) {
        for (std::size_t c = 0; c < 11; ++c) {
            EXPECT_EQ(at(13 + r, 3 + c), burst[r][c]) << "row " << 13 + r << " column " << 3 + c;
        }
    }
    for (std::size_t row = 0; row < PopTemplate::rowCount; ++row) {
        for (std::size_t column = 0; column < PopTemplate::columnCount; ++column) {
            const float value = at(row, column);
            SCOPED_TRACE(testing::Message() << "row " << row << " column " << column);
            EXPECT_TRUE(std::isfinite(value));
            EXPECT_GE(value, 0.0f);
            // The burst's peak is the one largest entry: it is the template's scale.
            if (row != 16 || column != 10) {
                EXPECT_LT(value, PopTemplate::scale);
            }
            if (row < 12 || row > 20) {
                EXPECT_LT(value, 2.5f);
            }
            if (column == 25) {
                EXPECT_GE(value, 0.045f);
                EXPECT_LE(value, 0.39f);
            }
        }
    }
    EXPECT_EQ(at(16, 10), 358.876f);
    EXPECT_EQ(PopTemplate::scale, 358.876f);
}

}  // namespace
}  // namespace pop_template_tests
}  // namespace burlix
