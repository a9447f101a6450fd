#pragma once
// PopTemplate: the one lip pop the template recogniser compares every window with, 40 frames ×
// 26 features in row-major order. Row 0 is the oldest frame, row 39 the newest; column c < 25 is
// the power of bin c (c × 86.1328125 Hz), column 25 the summed power of bins 25 to 255. Entries
// are unnormalised powers whose largest, 358.876 at row 16 column 10, is the template's scale.
//
// Rows 13 to 18, columns 3 to 13 are the measured burst; the other entries are written by
// tools/make-pop-template from the generated pops of the model tools, bounded so that nothing
// outside rows 12 to 20 reaches 2.5 and column 25 stays within 0.045 to 0.39.
#include <array>
#include <cstddef>

namespace burlix {

struct PopTemplate {
    static constexpr std::size_t rowCount = 40;
    static constexpr std::size_t columnCount = 26;
    static constexpr float scale = 358.876f;

    static const std::array<float, rowCount * columnCount> values;
};

}  // namespace burlix
