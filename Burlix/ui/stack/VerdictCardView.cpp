#include "Burlix/ui/stack/VerdictCardView.h"
#include "Burlix/ui/stack/CardPainting.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <utility>

#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <QVariantAnimation>

#include "Platform/InputActivity.h"

namespace burlix {

namespace {

using namespace VerdictCardFace;

// The play button, the waveform and the trigger's mark over it (taller than the waveform), with the
// pixel around them that their repaints take.
QRect playerStrip(const Layout& face) {
    const Rect marks{face.waveform.x, face.trigger.y, face.waveform.width, face.trigger.height};
    return qRect(face.play).united(qRect(face.waveform)).united(qRect(marks)).toAlignedRect().adjusted(-1, -1, 1, 1);
}

constexpr int ageRefreshMilliseconds = 5000;

// The card's fonts: the application's family at the sizes and weights of the card.
QFont cardFont(Font font) {
    QFont made = QApplication::font();
    made.setPixelSize(int(fontSize(font)));
    switch (font) {
        case Font::badge: made.setWeight(QFont::Bold); break;
        case Font::title: made.setWeight(QFont::DemiBold); break;
        case Font::note: made.setWeight(QFont::Medium); break;
        case Font::header:
        case Font::meta: made.setWeight(QFont::Normal); break;
    }
    return made;
}

QFont glyphFont(int pixels) {
    QFont made = QApplication::font();
    made.setPixelSize(pixels);
    made.setWeight(QFont::Bold);
    return made;
}

const Measure& measure() {
    // Every layout of the card (each full painting, press and key) measures its texts, and
    // shaping them is most of a layout's cost: the advances are kept per text and font while the
    // application's font stays the same (main thread only, as the card).
    static const Measure measured = [](std::string_view text, Font font) {
        static std::map<std::pair<std::string, Font>, double, std::less<>> known;
        static QString measuredWith;
        if (QString application = QApplication::font().key(); application != measuredWith) {
            known.clear();
            measuredWith = std::move(application);
        }
        std::pair<std::string, Font> key{std::string(text), font};
        if (const auto found = known.find(key); found != known.end()) return found->second;
        if (known.size() >= 256) known.clear();
        const double advance =
            QFontMetricsF(cardFont(font)).horizontalAdvance(QString::fromUtf8(text.data(), qsizetype(text.size())));
        known.emplace(std::move(key), advance);
        return advance;
    };
    return measured;
}

// Plain text at a top-left point, as the card places its texts.
void drawText(QPainter& painter, const QString& text, QPointF topLeft, const QFont& font, QColor colour) {
    painter.setFont(font);
    painter.setPen(colour);
    const QFontMetricsF metrics(font);
    painter.drawText(QPointF(topLeft.x(), topLeft.y() + metrics.ascent()), text);
}

void drawCentred(QPainter& painter, const QString& text, const QRectF& rect, const QFont& font, QColor colour) {
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(rect, Qt::AlignCenter, text);
}

// Discs and rings are drawn in low bands (see `paintInBands`): whole, each took two thread
// switches.
void fillCircle(QPainter& painter, const QRectF& rect, QColor colour) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    paintInBands(painter, rect.toAlignedRect().adjusted(-1, -1, 1, 1), [&] { painter.drawEllipse(rect); }, shapeBandRows);
}

void ring(QPainter& painter, const QRectF& rect, QColor colour, double width) {
    painter.setPen(QPen(colour, width));
    painter.setBrush(Qt::NoBrush);
    const int reach = int(std::ceil(width / 2)) + 1;
    paintInBands(painter, rect.toAlignedRect().adjusted(-reach, -reach, reach, reach), [&] { painter.drawEllipse(rect); },
                 shapeBandRows);
}

// A bulk control: a capsule outlined in its tint with its words inside, nothing like the round
// verdict buttons; filled while pressed.
void drawBulkButton(QPainter& painter, const Rect& face, std::string_view words, Colour tint, bool pressed) {
    const QRectF shown = qRect(face).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath capsule;
    capsule.addRoundedRect(shown, shown.height() / 2, shown.height() / 2);
    painter.setPen(QPen(qColor(tint, 0.9), 1));
    painter.setBrush(pressed ? qColor(towardBlack(tint, 0.3)) : QColor::fromRgbF(1, 1, 1, 0.06f));
    paintInBands(painter, qRect(face).toAlignedRect().adjusted(-1, -1, 1, 1), [&] { painter.drawPath(capsule); }, shapeBandRows);
    const auto lighter = [](double channel) { return float(channel + (1 - channel) * 0.35); };
    drawCentred(painter, QString::fromUtf8(words.data(), qsizetype(words.size())), qRect(face), cardFont(Font::header),
                pressed ? QColor(Qt::white) : QColor::fromRgbF(lighter(tint.red), lighter(tint.green), lighter(tint.blue)));
}

// An accessible button over a painted button: transparent to the mouse, never painted; its press
// (the accessibility action) acts like a click on the card.
class ButtonStandIn final : public QAbstractButton {
public:
    explicit ButtonStandIn(QWidget* parent) : QAbstractButton(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {}
};

// What a verdict button says to a screen reader: what the user asserts by pressing it.
QString verdictName(const VerdictButton& button) {
    const QString glyph = QString::fromStdString(button.look.glyph);
    switch (button.verdict) {
        case DetectionVerdict::truePositive: return "Correct (" + glyph + ")";
        case DetectionVerdict::falsePositive: return "Wrong (" + glyph + ")";
        case DetectionVerdict::unsure: return "Unsure (" + glyph + ")";
        case DetectionVerdict::missedDouble: return "Missed double (" + glyph + ")";
        case DetectionVerdict::falseDouble: return "False double (" + glyph + ")";
    }
    return glyph;
}

// The verdict a key gives, where the card offers it.
std::optional<DetectionVerdict> verdictForKey(int key) {
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Y: return DetectionVerdict::truePositive;
        case Qt::Key_Delete:
        case Qt::Key_Backspace:
        case Qt::Key_N: return DetectionVerdict::falsePositive;
        case Qt::Key_Question:
        case Qt::Key_U: return DetectionVerdict::unsure;
        case Qt::Key_1: return DetectionVerdict::falseDouble;
        case Qt::Key_2: return DetectionVerdict::missedDouble;
        default: return std::nullopt;
    }
}

}  // namespace

VerdictCardView::VerdictCardView(QWidget* parent) : QWidget(parent) {
    setObjectName("verdictCard");
    setAccessibleName("Verdict card");
    setFixedSize(int(cardWidth), int(cardHeight));
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(false);
    // The keys act once the user has put the focus on the stack (a click on the card).
    setFocusPolicy(Qt::ClickFocus);
    auto makeStandIn = [this](const QString& name, Action action) {
        auto* button = new ButtonStandIn(this);
        button->setObjectName(name);
        button->hide();
        // `pressed`, not `clicked`: the accessibility press animates a click and reports the
        // press at once.
        QObject::connect(button, &QAbstractButton::pressed, this, [this, action] { act(action); });
        return button;
    };
    rejectAll_ = makeStandIn("rejectAll", Action::of(Action::Kind::rejectAll));
    skipAll_ = makeStandIn("skipAll", Action::of(Action::Kind::skipAll));
    play_ = makeStandIn("play", Action::of(Action::Kind::play));
    skip_ = makeStandIn("skip", Action::of(Action::Kind::skip));
    skip_->setAccessibleName("Skip");
    collapse_ = makeStandIn("collapse", Action::of(Action::Kind::collapse));
    collapse_->setAccessibleName("Collapse the stack");
    for (DetectionVerdict verdict : allCases<DetectionVerdict>()) {
        const std::string_view raw = rawValue(verdict);
        verdictButtons_.push_back(
            {verdict, makeStandIn(QString::fromUtf8(raw.data(), qsizetype(raw.size())), Action::of(verdict))});
    }
    ageTimer_.setInterval(ageRefreshMilliseconds);
    QObject::connect(&ageTimer_, &QTimer::timeout, this, [this] {
        // The age is the only part of the face that time changes: "3m ago" stays for a minute.
        if (item_ && isVisible() && (!painted_ || layout().meta != painted_->meta)) changed();
    });
}

VerdictCardView::~VerdictCardView() {
    if (motion_) motion_->stop();
}

void VerdictCardView::showItem(const CatchUpStackItem::Item& item, std::size_t more) {
    item_ = item;
    painted_.reset();
    still_ = QImage();
    chosen_.reset();
    peaks_.clear();
    if (std::exchange(refusal_, std::nullopt)) play_->setAccessibleDescription({});
    presses_ = {};
    setMore(more);
}

void VerdictCardView::act(Action action) {
    if (item_ && !chosen_ && onAction) onAction(action);
}

void VerdictCardView::setMore(std::size_t more) {
    more_ = more;
    refreshStackButtons();
    changed();
}

void VerdictCardView::setPeaks(std::vector<float> peaks, double triggerFraction) {
    peaks_ = std::move(peaks);
    triggerFraction_ = triggerFraction;
    if (!painted_ || !item_) return changed();
    // The waveform arrives once a card is up: of the last painting's layout only the trigger's
    // mark moves, and old and new mark lie in the player's strip, so the strip alone is painted
    // anew (as the playing progress is) instead of the whole face with its texts and buttons.
    const QRect strip = playerStrip(*painted_);
    painted_->trigger = triggerMark(painted_->waveform, triggerFraction);
    if (!strip.contains(qRect(painted_->trigger).toAlignedRect())) return changed();
    refreshStillPlayer();
    if (offsetY_ != 0 || rotation_ != 0 || scale_ != 1) return update();
    update(strip);
}

void VerdictCardView::setPlaying(std::optional<double> fraction) {
    const std::optional<double> before = std::exchange(playing_, fraction);
    if (before.has_value() != fraction.has_value()) play_->setAccessibleName(fraction ? "Stop the clip" : "Play the clip");
    // The progress moves 30 times a second while a clip plays: a card standing still repaints only
    // the bars that turned (and the play button when playback begins or ends), so the window hands
    // the display a sliver instead of the whole card each time; a moving card's picture gets its
    // player's strip anew instead of the whole face.
    refreshStillPlayer();
    if (!painted_ || offsetY_ != 0 || rotation_ != 0 || scale_ != 1) return update();
    for (const Rect& changed : VerdictCardFace::playingChange(*painted_, peaks_.size(), before, fraction)) {
        update(qRect(changed).toAlignedRect().adjusted(-1, -1, 1, 1));
    }
}

void VerdictCardView::setRefusal(const QString& message) {
    refusal_ = message;
    play_->setAccessibleDescription(message);
    changed();
}

void VerdictCardView::setAutoplay(bool autoplay) {
    autoplay_ = autoplay;
    changed();
}

void VerdictCardView::setChosen(std::optional<DetectionVerdict> chosen) {
    chosen_ = chosen;
    changed();
}

void VerdictCardView::changed() {
    still_ = QImage();
    update();
}

VerdictCardFace::Layout VerdictCardView::layout() const {
    return VerdictCardFace::layout(item_ ? &*item_ : nullptr, more_, triggerFraction_, now(), measure(),
                                   {0, 0, double(width()), double(height())});
}

void VerdictCardView::refreshStackButtons() {
    const VerdictCardFace::Layout face = layout();
    const bool shown = item_ && more_ > 0 && face.rejectAllArea && face.skipAllArea;
    for (auto [button, area, label] : {std::tuple{rejectAll_, face.rejectAllArea, rejectAllLabel(more_)},
                                       std::tuple{skipAll_, face.skipAllArea, skipAllLabel(more_)}}) {
        button->setVisible(shown);
        button->setAccessibleName(QString::fromStdString(label));
        button->setText(QString::fromStdString(label));
        if (area) button->setGeometry(qRect(*area).toAlignedRect());
    }
    // The card's own buttons, where the card draws them.
    for (auto [button, area] : {std::pair{play_, face.play}, std::pair{skip_, face.skip}, std::pair{collapse_, face.collapse}}) {
        button->setVisible(item_.has_value());
        button->setGeometry(qRect(area).toAlignedRect());
    }
    if (play_->accessibleName().isEmpty()) play_->setAccessibleName(playing_ ? "Stop the clip" : "Play the clip");
    for (auto [verdict, button] : verdictButtons_) {
        const auto drawn = std::find_if(face.buttons.begin(), face.buttons.end(),
                                        [verdict](const VerdictButton& each) { return each.verdict == verdict; });
        button->setVisible(drawn != face.buttons.end());
        if (drawn == face.buttons.end()) continue;
        button->setGeometry(qRect(drawn->slot).toAlignedRect());
        button->setAccessibleName(verdictName(*drawn));
        button->setText(button->accessibleName());
    }
}

// --- painting --------------------------------------------------------------------------------

void VerdictCardView::paintEvent(QPaintEvent* event) {
    // A repaint of the player's strip alone (the playing progress, an arriving waveform) keeps the
    // layout of the last full painting and paints only the strip: the texts (and the age's date
    // formatting) and buttons lie above and below it.
    const bool progressOnly = painted_ && item_ && playerStrip(*painted_).contains(event->rect());
    shown_ = {offsetY_, rotation_, scale_};
    const bool moving = offsetY_ != 0 || rotation_ != 0 || scale_ != 1 || opacity_ != 1;
    if (moving) return paintMoving();
    QPainter painter(this);
    paintFace(painter, progressOnly);
}

void VerdictCardView::refreshStillPlayer() {
    if (still_.isNull() || !painted_ || !item_) {
        still_ = QImage();
        return;
    }
    // As a repaint of the strip alone on the window: cleared, then the face within it.
    const QRect strip = playerStrip(*painted_);
    QPainter face(&still_);
    face.setClipRect(strip);
    face.setCompositionMode(QPainter::CompositionMode_Source);
    face.fillRect(strip, Qt::transparent);
    face.setCompositionMode(QPainter::CompositionMode_SourceOver);
    paintFace(face, true);
}

// While the card hops, rises or fades in, only its place and opacity change from frame to frame:
// its face is painted once into a picture and each frame draws that picture moved. Painting the
// whole face 60 times a second made Qt's raster engine hand every large fill to its pooled
// threads, thousands of wakeups a second while a card moved.
void VerdictCardView::paintMoving() {
    const double ratio = devicePixelRatioF();
    if (still_.isNull() || still_.devicePixelRatio() != ratio) {
        still_ = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
        still_.setDevicePixelRatio(ratio);
        still_.fill(Qt::transparent);
        QPainter face(&still_);
        paintFace(face, false);
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setOpacity(opacity_);
    const QPointF centre = rect().center();
    paintInBands(painter, rect(), [&] {
        painter.translate(centre.x(), centre.y() + offsetY_);
        painter.rotate(rotation_);
        painter.scale(scale_, scale_);
        painter.translate(-centre.x(), -centre.y());
        painter.drawImage(QPointF(0, 0), still_);
    });
}

void VerdictCardView::paintFace(QPainter& painter, bool progressOnly) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (!progressOnly) painted_ = layout();
    const VerdictCardFace::Layout& face = *painted_;
    QPainterPath background;
    background.addRoundedRect(qRect(face.bounds), 14, 14);
    paintInBands(painter, qRect(face.bounds).toAlignedRect(), [&] { painter.fillPath(background, qColor(colours::background)); },
                 shapeBandRows);
    if (!item_) return;

    if (!progressOnly) paintHeader(painter, face);
    paintPlayer(painter, face);
    if (!progressOnly) paintButtons(painter, face);
}

void VerdictCardView::paintHeader(QPainter& painter, const VerdictCardFace::Layout& face) {
    // Collapse chevron.
    const QRectF chevron = qRect(face.collapse);
    painter.setPen(QPen(qColor(colours::muted), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    const QPointF points[] = {{chevron.left() + 2, chevron.top() + 3}, {chevron.center().x(), chevron.bottom() - 2},
                              {chevron.right() - 2, chevron.top() + 3}};
    painter.drawPolyline(points, 3);

    if (face.badge) {
        drawText(painter, QString::fromStdString(*face.badge), {face.badgeAt.x, face.badgeAt.y}, cardFont(Font::badge),
                 qColor(colours::amber));
    }
    drawText(painter, "skip", {face.skip.x, face.skip.y}, cardFont(Font::header), qColor(colours::muted));

    // The title is plain text, clipped before the header controls.
    painter.save();
    painter.setClipRect(qRect(face.titleClip));
    drawText(painter, QString::fromStdString(face.title), {12, 12}, cardFont(Font::title), Qt::white);
    painter.restore();
    drawText(painter, QString::fromStdString(face.meta), {12, 30}, cardFont(Font::meta), qColor(colours::muted));
    if (face.note) {
        painter.save();
        painter.setClipRect(QRectF(0, 0, width() - 12, height()));
        drawText(painter, QString::fromStdString(*face.note), {face.noteAt.x, face.noteAt.y}, cardFont(Font::note),
                 qColor(colours::note));
        painter.restore();
    }
}

void VerdictCardView::paintPlayer(QPainter& painter, const VerdictCardFace::Layout& face) {
    // Play button and waveform.
    const QRectF play = qRect(face.play);
    fillCircle(painter, play, QColor::fromRgbF(1, 1, 1, 0.15f));
    if (autoplay_) ring(painter, play.adjusted(1, 1, -1, -1), qColor(colours::amber, 0.9), 2);
    drawCentred(painter, playing_ ? "■" : "▶", play, glyphFont(13), Qt::white);
    painter.setPen(Qt::NoPen);
    if (refusal_) {
        // Why the clip is not played stands where its waveform would.
        const QRectF strip = qRect(face.waveform).adjusted(0, -6, 0, 6);
        const QFont font = cardFont(Font::meta);
        painter.setFont(font);
        painter.setPen(qColor(colours::muted));
        painter.drawText(strip, Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(font).elidedText(*refusal_, Qt::ElideRight, strip.width()));
        painter.setPen(Qt::NoPen);
        return;
    }
    if (!peaks_.empty()) {
        const std::size_t played = playedBars(peaks_.size(), playing_);
        for (std::size_t bar = 0; bar < peaks_.size(); ++bar) {
            painter.fillRect(qRect(waveformBar(face.waveform, bar, peaks_.size(), peaks_[bar])),
                             bar < played ? QColor(Qt::white) : QColor::fromRgbF(1, 1, 1, 0.5f));
        }
    } else {
        painter.fillRect(QRectF(face.waveform.x, face.waveform.midY(), face.waveform.width, 1), QColor::fromRgbF(1, 1, 1, 0.12f));
    }
    painter.fillRect(qRect(face.trigger), qColor(colours::amber, 0.8));
}

void VerdictCardView::paintButtons(QPainter& painter, const VerdictCardFace::Layout& face) {
    // Verdict buttons: the chosen one glows, the others dim; a pressed one sinks.
    for (const VerdictButton& button : face.buttons) {
        const QString glyph = QString::fromStdString(button.look.glyph);
        const Colour colour = button.look.colour;
        if (chosen_ == button.verdict) {
            const QRectF grown = qRect(inset(button.slot, -4));
            for (int glow = 3; glow >= 1; --glow) {
                fillCircle(painter, grown.adjusted(-2.0 * glow, -2.0 * glow, 2.0 * glow, 2.0 * glow), qColor(colour, 0.12));
            }
            fillCircle(painter, grown, qColor(colour));
            ring(painter, grown.adjusted(1.25, 1.25, -1.25, -1.25), Qt::white, 2.5);
            drawCentred(painter, glyph, grown, glyphFont(17), Qt::white);
        } else if (!chosen_ && presses_.layerPressed() == button.verdict) {
            const QRectF sunk = qRect(inset(button.slot, 2.5));
            fillCircle(painter, sunk, qColor(towardBlack(colour, 0.3)));
            ring(painter, sunk.adjusted(1, 1, -1, -1), QColor::fromRgbF(0, 0, 0, 0.35f), 2);
            drawCentred(painter, glyph, sunk.translated(0, 0.5), glyphFont(14), QColor::fromRgbF(1, 1, 1, 0.9f));
        } else {
            const QRectF slot = qRect(button.slot);
            fillCircle(painter, slot, qColor(colour, chosen_ ? 0.2 : 0.85));
            drawCentred(painter, glyph, slot, glyphFont(15), QColor::fromRgbF(1, 1, 1, chosen_ ? 0.4f : 1.0f));
        }
    }
    if (face.rejectAll && face.skipAll) {
        drawBulkButton(painter, *face.rejectAll, rejectAllText, colours::red, presses_.stackPressed() == Action::Kind::rejectAll);
        drawBulkButton(painter, *face.skipAll, skipAllText, colours::skipAllTint, presses_.stackPressed() == Action::Kind::skipAll);
    }
}

// --- presses -----------------------------------------------------------------------------------

void VerdictCardView::apply(const VerdictCardFace::Presses::Outcome& outcome) {
    // The callbacks may take the card down: nothing of it is touched after them.
    if (outcome.redraw) changed();
    if (outcome.drag && onDrag) return onDrag(*outcome.drag);
    if (outcome.action && onAction) onAction(*outcome.action);
}

void VerdictCardView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    const QPointF at = event->position();
    pointerAt = event->globalPosition();
    // The program's own click (a pop at the pointer) acts like any click but never gives the card
    // the keys: it is noted where it lands, in the X server's pixels.
    const double ratio = devicePixelRatioF();
    ownPress_ = takeOwnButtonPress(1, {event->globalPosition().x() * ratio, event->globalPosition().y() * ratio});
    const auto outcome = presses_.down(layout().hitAreas, {at.x(), at.y()}, chosen_.has_value());
    // A press off the controls may become a click into the card (for its keys) or a drag; any
    // other mouse action leaves the keys with the window the user was typing into.
    bodyPressAt_.reset();
    if (outcome.drag == StackDrag::began) {
        bodyPressAt_ = event->globalPosition();
    } else if (onKeyboardFocus) {
        onKeyboardFocus(false);
    }
    QPointer<VerdictCardView> alive(this);
    apply(outcome);
    if (alive) pointerAt.reset();
}

void VerdictCardView::mouseMoveEvent(QMouseEvent* event) {
    const QPointF at = event->position();
    pointerAt = event->globalPosition();
    const auto outcome = presses_.dragged(layout().hitAreas, {at.x(), at.y()});
    QPointer<VerdictCardView> alive(this);
    apply(outcome);
    if (alive) pointerAt.reset();
}

void VerdictCardView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    const QPointF at = event->position();
    pointerAt = event->globalPosition();
    if (const std::optional<QPointF> pressedAt = std::exchange(bodyPressAt_, std::nullopt); pressedAt && onKeyboardFocus) {
        // A click that stayed put is the user asking for the card's keys; one that moved the
        // panel was a drag.
        const QPointF moved = event->globalPosition() - *pressedAt;
        onKeyboardFocus(!ownPress_ && std::hypot(moved.x(), moved.y()) <= VerdictCardFace::pillClickSlop);
    }
    const auto outcome = presses_.up(layout().hitAreas, {at.x(), at.y()}, chosen_.has_value());
    QPointer<VerdictCardView> alive(this);
    apply(outcome);
    if (alive) pointerAt.reset();
}

void VerdictCardView::keyPressEvent(QKeyEvent* event) {
    if (!item_ || event->modifiers().testAnyFlags(Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
        return QWidget::keyPressEvent(event);
    }
    std::optional<Action> action;
    if (const auto verdict = verdictForKey(event->key())) {
        // A key gives only a verdict that the card offers.
        if (std::ranges::any_of(layout().buttons, [&](const VerdictButton& button) { return button.verdict == *verdict; })) {
            action = Action::of(*verdict);
        }
    } else if (event->key() == Qt::Key_Space || event->key() == Qt::Key_P) {
        action = Action::of(Action::Kind::play);
    } else if (event->key() == Qt::Key_S) {
        action = Action::of(Action::Kind::skip);
    }
    if (!action) return QWidget::keyPressEvent(event);
    event->accept();
    act(*action);
}

void VerdictCardView::contextMenuEvent(QContextMenuEvent* event) {
    if (onMenu) onMenu(event->globalPos());
}

bool VerdictCardView::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const std::optional<std::string> tip =
            VerdictCardFace::toolTip(layout(), item_ ? &*item_ : nullptr, more_, {double(help->pos().x()), double(help->pos().y())});
        if (tip) {
            QToolTip::showText(help->globalPos(), QString::fromStdString(*tip), this);
        } else {
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
    return QWidget::event(event);
}

void VerdictCardView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    ageTimer_.start();
}

void VerdictCardView::hideEvent(QHideEvent* event) {
    ageTimer_.stop();
    QWidget::hideEvent(event);
}

// --- motion --------------------------------------------------------------------------------------

void VerdictCardView::animate(Spring spring, double travel, std::function<void(double)> step) {
    if (motion_) motion_->stop();
    const double ratio = devicePixelRatioF();
    // The spring's tail moves the card's corners by fractions of a pixel: once no corner will
    // again stand a quarter of a pixel from its rest, the motion ends there and the card is
    // painted at rest.
    const double seconds = spring.settlingSeconds(0.25 / (travel * ratio));
    auto* animation = new QVariantAnimation(this);
    animation->setStartValue(0.0);
    animation->setEndValue(seconds);
    animation->setDuration(std::max(1, int(std::lround(seconds * 1000))));
    QObject::connect(animation, &QVariantAnimation::valueChanged, this, [this, spring, ratio, step](const QVariant& value) {
        step(spring.displacement(value.toDouble()));
        // Frames that would move no corner by a whole pixel since the last painting are not
        // painted: they would show the card a fraction of a pixel from where it stands.
        const double reach = std::hypot(double(width()), double(height())) / 2;
        const double moved = std::fabs(offsetY_ - shown_.offsetY) + std::fabs(rotation_ - shown_.rotation) * std::numbers::pi / 180 * reach +
                             std::fabs(scale_ - shown_.scale) * reach;
        if (moved * ratio >= 1) update();
    });
    QObject::connect(animation, &QVariantAnimation::finished, this, [this, step] {
        step(0);
        update();
    });
    motion_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void VerdictCardView::arrive() {
    if (motion_) motion_->stop();
    auto* animation = new QVariantAnimation(this);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(180);
    QObject::connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        opacity_ = value.toDouble();
        update();
    });
    QObject::connect(animation, &QVariantAnimation::finished, this, [this] {
        opacity_ = 1;
        update();
    });
    motion_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

namespace {

// How far the corners of the card, a diagonal of `reach` points from its centre, travel when
// moved `points` up, turned `degrees` and scaled by `shrink` less than 1.
double cornerTravel(double points, double degrees, double shrink) {
    const double reach = std::hypot(cardWidth, cardHeight) / 2;
    return points + degrees * std::numbers::pi / 180 * reach + shrink * reach;
}

}  // namespace

void VerdictCardView::hop() {
    // 9 points up and −1.2 degrees (clockwise on screen), sprung back.
    animate({7, 170, 1}, cornerTravel(9, 1.2, 0), [this](double displacement) {
        offsetY_ = -9 * displacement;
        rotation_ = 1.2 * displacement;
        scale_ = 1;
        opacity_ = 1;
    });
}

void VerdictCardView::rise() {
    animate({38, 900, 1}, cornerTravel(5, 0, 0.06), [this](double displacement) {
        offsetY_ = -5 * displacement;
        rotation_ = 0;
        scale_ = 1 - 0.06 * displacement;
        opacity_ = 1;
    });
}

}  // namespace burlix
