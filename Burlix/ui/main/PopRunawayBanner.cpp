#include "Burlix/ui/main/PopRunawayBanner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/ui/Theme.h"

namespace burlix {

namespace {

constexpr int padding = 12;       // points, on every side
constexpr double cornerRadius = 10;
constexpr double backgroundOpacity = 0.12;

}  // namespace

PopRunawayBanner::PopRunawayBanner(std::weak_ptr<BurlixController> controller, QWidget* parent)
    : QFrame(parent), controller_(std::move(controller)) {
    setObjectName("popRunawayBanner");
    setAccessibleName("Roviro pops paused");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(padding, padding, padding, padding);
    row->setSpacing(12);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    auto* icon = new QLabel;
    const int iconSize = Theme::font(Theme::FontStyle::headline).pointSize() + 4;
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(iconSize, iconSize));
    auto* title = new QLabel("Roviro pops paused");
    title->setObjectName("popRunawayTitle");
    title->setFont(Theme::font(Theme::FontStyle::headline));
    titleRow->addWidget(icon);
    titleRow->addWidget(title);
    titleRow->addStretch();
    auto* detail = new QLabel("Too many pops were detected. Cluck, Korvath pop, and hiss remain available.");
    detail->setObjectName("popRunawayDetail");
    detail->setWordWrap(true);
    detail->setFont(Theme::font(Theme::FontStyle::caption));
    QPalette shades = detail->palette();
    shades.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, shades));
    detail->setPalette(shades);
    texts->addLayout(titleRow);
    texts->addWidget(detail);
    row->addLayout(texts, 1);

    auto* resumeButton = new QPushButton("Resume Roviro pops");
    resumeButton->setObjectName("popRunawayResume");
    resumeButton->setAccessibleName("Resume Roviro pops");
    resumeButton->setToolTip("Clear the safety stop and restore Roviro to its previous enabled state.");
    connect(resumeButton, &QPushButton::clicked, this, [this] { resume(); });
    row->addWidget(resumeButton, 0, Qt::AlignVCenter);
}

void PopRunawayBanner::resume() {
    if (const auto controller = controller_.lock()) resumeRoviroPops(*controller);
}

void PopRunawayBanner::resumeRoviroPops(BurlixController& controller) {
    if (!*controller.isPopRunawayStopped) return;
    // Turning Roviro back on while the stop is set completes the rearm as well.
    if (controller.roviroEnabledBeforeRunaway.value_or(false)) {
        controller.setRoviroEnabled(true);
    } else {
        controller.completePopRunawayRearm();
    }
}

void PopRunawayBanner::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = Theme::colour(Theme::Colour::orange, palette());
    fill.setAlphaF(float(backgroundOpacity));
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(shape, fill);
    QFrame::paintEvent(event);
}

}  // namespace burlix
