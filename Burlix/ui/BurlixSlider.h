#pragma once
// BurlixSlider: a settings row holding a slider, an exact-value field and a unit, with an
// optional green band under the slider for the usual values and optional tick marks. The value
// lives behind the caller's binding, in the units shown; the slider snaps to `step` and stays
// in `range`, while the field may write anything in `entryRange` (the thumb then waits at the
// nearer end). A value outside the typical band turns the field's text orange.
//
// Main thread only. Build once; `refresh` re-reads the value (after any change, by any writer)
// and never writes it back.
#include <optional>
#include <string>
#include <vector>

#include <QRectF>

#include "Burlix/settings/SettingDescriptor.h"
#include "Burlix/ui/BurlixRow.h"
#include "Burlix/ui/DoubleBinding.h"

class QLabel;

namespace burlix {

class CluckValueField;
class DoubleSlider;

class BurlixSlider : public BurlixRow {
public:
    struct Options {
        std::string title;
        std::string help;  // may be empty
        ClosedRange range;
        std::optional<double> step;
        std::string unit;  // may be empty
        // Shown read-only in place of the exact-value field (see `setDisplay`).
        std::optional<std::string> display;
        // The base of the object names; the title without one.
        std::optional<std::string> identifier;
        std::optional<ClosedRange> entryRange;  // what the field accepts; `range` without one
        std::optional<ClosedRange> typical;
        std::optional<double> ticks;  // spacing of the tick marks
    };

    static constexpr int unitWidth = 30;   // points

    BurlixSlider(Options options, DoubleBinding value, QWidget* parent = nullptr);
    // Drops an uncommitted draft: the field goes first, so that the focus it loses while the
    // row is torn down reaches neither the caller's binding nor this row's half-destroyed state.
    ~BurlixSlider() override;

    // Re-reads the value into the thumb, the field (or the display) and the field's colour.
    void refresh();
    // Replaces the caller's help (the typical-range sentence stays after it).
    void setHelp(const std::string& help);
    // Replaces the read-only text of a slider made with `display`.
    void setDisplay(const std::string& text);

    DoubleSlider* slider() const { return slider_; }
    // The exact-value field; null for a slider made with `display`.
    CluckValueField* field() const { return field_; }
    // The read-only value text; null for a slider with an exact-value field.
    QLabel* displayLabel() const { return display_; }

    // The value a slider movement to `movedTo` writes: snapped to `step` from the lower bound
    // (halves away from zero) and kept in the range; unchanged without a positive step.
    static double snapped(double movedTo, ClosedRange range, std::optional<double> step);
    // Whether `value` lies outside the typical band by more than a ten-thousandth of the
    // slider's span (at least 1): never without a band.
    static bool isUnusual(double value, ClosedRange range, std::optional<ClosedRange> typical);
    // The help followed by "Typical: <low>–<high> <unit>." where a band is given.
    static std::string fullHelp(const std::string& help, const std::string& unit, std::optional<ClosedRange> typical);
    // A number in the help sentence: an integer without a point, anything else with one decimal.
    static std::string format(double value);

    // The drawing under the slider in an area `width` × `height`: the band (if any) and ticks.
    struct Scale {
        std::optional<QRectF> band;
        std::vector<QRectF> ticks;
    };
    static Scale scale(double width, double height, ClosedRange range, std::optional<ClosedRange> typical,
                       std::optional<double> ticks);

private:
    Options options_;
    DoubleBinding value_;
    DoubleSlider* slider_ = nullptr;
    CluckValueField* field_ = nullptr;
    QLabel* display_ = nullptr;
};

}  // namespace burlix
