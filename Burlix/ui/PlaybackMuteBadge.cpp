#include "Burlix/ui/PlaybackMuteBadge.h"

#include <QColor>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPen>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include "Burlix/ui/OverlayPanel.h"

namespace burlix {

namespace {

const QColor badgeColor = QColor::fromRgbF(0.2f, 0.5f, 1.0f, 1.0f);
constexpr const char* muteBadgeText = "Not listening: a clip is playing";

// The badge: a blue square with rounded corners, the ear and the slash drawn over it.
class BadgeView final : public OverlayPanel {
public:
    explicit BadgeView(const QSize& size) : OverlayPanel(Profile::fixedIndicator) {
        setFixedSize(size);
        setObjectName("playbackMuteBadge");
        setAccessibleName(muteBadgeText);
        for (const char* name : {"audio-headphones-symbolic", "audio-input-microphone-symbolic", "ear"}) {
            if (QIcon::hasThemeIcon(name)) {
                ear_ = QIcon::fromTheme(name);
                break;
            }
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(badgeColor);
        painter.drawRoundedRect(rect(), 3, 3);
        const QRect inner = rect().adjusted(2, 2, -2, -2);
        if (!ear_.isNull()) {
            // Tinted white: the icon's shape filled with white.
            QPixmap shape = ear_.pixmap(inner.size());
            QPainter tint(&shape);
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(shape.rect(), Qt::white);
            tint.end();
            painter.drawPixmap(inner.topLeft(), shape);
        }
        // From the upper left to the lower right: a wide line in the badge colour under a thin
        // white one, so that the slash stands out from the ear.
        const QPointF from(3, 3);
        const QPointF to(width() - 3, height() - 3);
        painter.setPen(QPen(badgeColor, 3.5, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(from, to);
        painter.setPen(QPen(Qt::white, 1.5, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(from, to);
    }

private:
    QIcon ear_;
};

}  // namespace

PlaybackMuteBadge::PlaybackMuteBadge() = default;
PlaybackMuteBadge::~PlaybackMuteBadge() = default;

QRect PlaybackMuteBadge::frame(const QRect& visibleFrame) {
    // Measured from the bottom edge upward, as the corner is defined; Qt counts y downward.
    const int bottom = visibleFrame.y() + visibleFrame.height();
    return QRect(visibleFrame.x() + leftInset, bottom - bottomInset - side, side, side);
}

std::unique_ptr<OverlayPanel> PlaybackMuteBadge::makeView(const QSize& size) { return std::make_unique<BadgeView>(size); }

void PlaybackMuteBadge::show(bool muting) {
    if (panel_ && muting) return;
    if (!panel_ && !muting) return;
    if (panel_) {
        panel_->hide();
        panel_.reset();
    } else {
        QScreen* screen = QGuiApplication::primaryScreen();
        if (screen == nullptr) return;
        auto panel = makeView(QSize(side, side));
        panel->setWindowTitle(muteBadgeText);
        panel->setGeometry(frame(screen->availableGeometry()));
        panel->show();
        panel_ = std::move(panel);
    }
    if (reshowLidWarning) reshowLidWarning();
}

QWidget* PlaybackMuteBadge::window() const { return panel_.get(); }

}  // namespace burlix
