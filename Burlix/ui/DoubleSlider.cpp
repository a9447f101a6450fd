#include "Burlix/ui/DoubleSlider.h"

#include <algorithm>
#include <cmath>

namespace burlix {

namespace {

constexpr double maximumPositions = 100000;

}  // namespace

DoubleSlider::DoubleSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    connect(this, &QSlider::valueChanged, this, [this](int position) {
        if (placing_ || !moved) return;
        moved(valueAt(position));
    });
    setRange(0, 1);
}

void DoubleSlider::setRange(double lower, double upper) {
    const double value = doubleValue();
    lower_ = lower;
    upper_ = std::max(lower, upper);
    const double span = upper_ - lower_;
    positionsPerUnit_ = 1;
    if (span > 0 && std::isfinite(span)) {
        // The finest power of ten (coarser ones for a huge span) that keeps within the maximum.
        positionsPerUnit_ = std::pow(10.0, std::floor(std::log10(maximumPositions / span)));
    }
    placing_ = true;
    QSlider::setRange(0, static_cast<int>(std::lround(span * positionsPerUnit_)));
    placing_ = false;
    setDoubleValue(value);
}

double DoubleSlider::doubleValue() const { return valueAt(value()); }

void DoubleSlider::setDoubleValue(double value) {
    placing_ = true;
    setValue(positionOf(value));
    placing_ = false;
}

void DoubleSlider::slide(double value) {
    const int position = positionOf(value);
    if (position == this->value()) {
        if (moved) moved(valueAt(position));
        return;
    }
    setValue(position);
}

int DoubleSlider::positionOf(double value) const {
    if (!std::isfinite(value)) return value > 0 ? maximum() : minimum();
    const double clamped = std::clamp(value, lower_, upper_);
    return static_cast<int>(std::lround((clamped - lower_) * positionsPerUnit_));
}

double DoubleSlider::valueAt(int position) const {
    // Divided rather than multiplied by the inverse, so that decimal positions stay exact decimals.
    return std::min(lower_ + position / positionsPerUnit_, upper_);
}

}  // namespace burlix
