#include "Burlix/ui/BurlixSlider.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>

#include "Burlix/ui/CluckValueField.h"
#include "Burlix/ui/DoubleSlider.h"

namespace burlix {

namespace {

// The slider with its scale drawn behind it; the drawing takes no clicks, the slider does.
class ScaledTrack final : public QWidget {
public:
    ScaledTrack(DoubleSlider* slider, ClosedRange range, std::optional<ClosedRange> typical, std::optional<double> ticks)
        : range_(range), typical_(typical), ticks_(ticks) {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(slider);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setMinimumHeight(std::max(slider->sizeHint().height(), 24));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!typical_ && !ticks_) return;
        const auto drawing = BurlixSlider::scale(width(), height(), range_, typical_, ticks_);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        if (drawing.band) {
            QColor green(Qt::green);
            green.setAlphaF(0.6f);
            QPainterPath path;
            path.addRoundedRect(*drawing.band, 1.5, 1.5);
            painter.fillPath(path, green);
        }
        QColor secondary = palette().color(QPalette::PlaceholderText);
        secondary.setAlphaF(0.7f);
        for (const QRectF& tick : drawing.ticks) painter.fillRect(tick, secondary);
    }

private:
    ClosedRange range_;
    std::optional<ClosedRange> typical_;
    std::optional<double> ticks_;
};

QColor secondaryColor(const QWidget& widget) { return widget.palette().color(QPalette::PlaceholderText); }

}  // namespace

BurlixSlider::BurlixSlider(Options options, DoubleBinding value, QWidget* parent)
    : BurlixRow(options.title, fullHelp(options.help, options.unit, options.typical), nullptr, parent),
      options_(std::move(options)), value_(std::move(value)) {
    const std::string identifier = options_.identifier.value_or(options_.title);
    const QString title = QString::fromStdString(options_.title);

    slider_ = new DoubleSlider;
    slider_->setRange(options_.range.lower, options_.range.upper);
    slider_->setObjectName(QString::fromStdString(identifier));
    slider_->setAccessibleName(title);
    slider_->moved = [this](double movedTo) {
        value_.set(snapped(movedTo, options_.range, options_.step));
        refresh();
    };
    addContent(new ScaledTrack(slider_, options_.range, options_.typical, options_.ticks));

    if (options_.display) {
        display_ = new QLabel(QString::fromStdString(*options_.display));
        display_->setTextFormat(Qt::PlainText);
        display_->setFixedWidth(CluckValueField::leastWidth);
        display_->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
        display_->setObjectName(QString::fromStdString(identifier + "Value"));
        display_->setAccessibleName(title + ", exact value");
        addContent(display_);
    } else {
        // The field edits the value itself, not the slider's clamped view of it.
        field_ = new CluckValueField(options_.title, value_, options_.entryRange.value_or(options_.range));
        field_->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
        field_->setObjectName(QString::fromStdString(identifier + "Value"));
        field_->setAccessibleName(title + ", exact value");
        connect(field_, &QLineEdit::editingFinished, this, [this] { refresh(); });
        addContent(field_);
    }

    auto* unit = new QLabel(QString::fromStdString(options_.unit));
    unit->setTextFormat(Qt::PlainText);
    unit->setFixedWidth(unitWidth);
    unit->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    QPalette unitPalette = unit->palette();
    unitPalette.setColor(QPalette::WindowText, secondaryColor(*unit));
    unit->setPalette(unitPalette);
    addContent(unit);
    refresh();
}

BurlixSlider::~BurlixSlider() { delete field_; }

void BurlixSlider::refresh() {
    const double value = value_.get();
    {
        const QSignalBlocker blocker(slider_);
        slider_->setDoubleValue(value);  // the thumb waits at the nearer end of the range
    }
    if (field_ != nullptr) {
        const QSignalBlocker blocker(field_);
        field_->refresh();
        QPalette palette = field_->palette();
        palette.setColor(QPalette::Text, isUnusual(value, options_.range, options_.typical)
                                             ? QColor(255, 149, 0)
                                             : QWidget::palette().color(QPalette::Text));
        field_->setPalette(palette);
    }
}

void BurlixSlider::setHelp(const std::string& help) {
    options_.help = help;
    BurlixRow::setHelp(fullHelp(help, options_.unit, options_.typical));
}

void BurlixSlider::setDisplay(const std::string& text) {
    options_.display = text;
    if (display_ != nullptr) display_->setText(QString::fromStdString(text));
}

double BurlixSlider::snapped(double movedTo, ClosedRange range, std::optional<double> step) {
    if (!step || !(*step > 0)) return movedTo;
    const double steps = std::round((movedTo - range.lower) / *step);  // halves away from zero
    return std::clamp(steps * *step + range.lower, range.lower, range.upper);
}

bool BurlixSlider::isUnusual(double value, ClosedRange range, std::optional<ClosedRange> typical) {
    if (!typical) return false;
    const double tolerance = std::max(std::fabs(range.upper - range.lower), 1.0) * 0.0001;
    return value < typical->lower - tolerance || value > typical->upper + tolerance;
}

std::string BurlixSlider::fullHelp(const std::string& help, const std::string& unit, std::optional<ClosedRange> typical) {
    if (!typical) return help;
    const std::string sentence = "Typical: " + format(typical->lower) + "\u2013" + format(typical->upper) + " " + unit + ".";
    return help.empty() ? sentence : help + " " + sentence;
}

std::string BurlixSlider::format(double value) {
    // Integral numbers beyond the 64-bit range (and infinities) take the one-decimal form.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.2e18)
        return fmt::format("{}", static_cast<std::int64_t>(value));
    return fmt::sprintf("%.1f", value);
}

BurlixSlider::Scale BurlixSlider::scale(double width, double height, ClosedRange range, std::optional<ClosedRange> typical,
                                        std::optional<double> ticks) {
    Scale drawing;
    const double span = range.upper - range.lower;
    const auto x = [&](double value) {
        return 10 + (span > 0 ? (value - range.lower) / span : 0) * (width - 20);
    };
    const double y = height * 0.5 + 7;
    if (typical) {
        const double low = std::max(typical->lower, range.lower);
        const double high = std::min(typical->upper, range.upper);
        drawing.band = QRectF(x(low), y, std::max(x(high) - x(low), 2.0), 3);
    }
    // Marks closer than a point apart say nothing; the bound keeps a tiny spacing from
    // allocating without end.
    constexpr std::size_t maximumTicks = 10000;
    if (ticks && *ticks > 0) {
        for (double tick = std::ceil(range.lower / *ticks) * *ticks;
             tick <= range.upper + 1e-9 && drawing.ticks.size() < maximumTicks; tick += *ticks)
            drawing.ticks.emplace_back(x(tick) - 0.5, y - 1, 1, 5);
    }
    return drawing;
}

}  // namespace burlix
