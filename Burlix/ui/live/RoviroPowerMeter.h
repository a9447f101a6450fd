#pragma once
// RoviroPowerMeter: the small input power bar with a microphone symbol in the live monitor's
// header. A pure drawing of the power it is given (see PowerMeterModel); one accessibility
// element "Input power" whose value is the rounded power or "unavailable".
//
// Main thread only.
#include <QWidget>

#include "Burlix/views/PowerMeterModel.h"

namespace burlix {

class RoviroPowerMeter final : public QWidget {
public:
    explicit RoviroPowerMeter(QWidget* parent = nullptr);

    // Shows `power` (the live frame's, in the recogniser's units); redraws only on a change.
    void setPower(float power);
    const PowerMeterModel& model() const { return model_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PowerMeterModel model_;
    bool set_ = false;
};

}  // namespace burlix
