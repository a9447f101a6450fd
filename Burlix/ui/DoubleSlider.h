#pragma once
// DoubleSlider: a horizontal slider over a closed range of doubles. Its positions are decimal
// fractions of the range (the finest power of ten that keeps at most 100,000 positions), so a
// value such as 123 on a 50–500 slider or 0.90049 on a 0.5–0.99 one is a position exactly.
// It has no step of its own: callers snap what it delivers.
//
// Main thread only.
#include <functional>

#include <QSlider>

namespace burlix {

class DoubleSlider : public QSlider {
public:
    explicit DoubleSlider(QWidget* parent = nullptr);

    // The range; the thumb keeps its value where it can (without telling `moved`).
    void setRange(double lower, double upper);
    double lower() const { return lower_; }
    double upper() const { return upper_; }

    // The value at the thumb.
    double doubleValue() const;
    // Places the thumb at `value` limited to the range, without telling `moved`.
    void setDoubleValue(double value);
    // What a movement by the user (or a test standing in for one) does: `moved` with the
    // value at `value`'s position.
    void slide(double value);

    // Called with the thumb's value after every movement that did not come from
    // `setDoubleValue` or `setRange`.
    std::function<void(double)> moved;

private:
    int positionOf(double value) const;
    double valueAt(int position) const;

    double lower_ = 0;
    double upper_ = 1;
    double positionsPerUnit_ = 1;
    bool placing_ = false;
};

}  // namespace burlix
