#include "Burlix/ui/stack/CatchUpStackWindow.h"

#include <algorithm>
#include <cmath>

#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QRegion>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidgetAction>

#include "Burlix/ui/OverlayPanel.h"
#include "Burlix/ui/stack/CardPainting.h"
#include "Burlix/ui/stack/StackPillView.h"
#include "Burlix/ui/stack/VerdictCardView.h"

namespace burlix {

namespace {

using CatchUpPlacement::Rect;

constexpr int closeDelayMilliseconds = 400;
constexpr int edgeFadeMilliseconds = 250;
constexpr double edgeHopPoints = 7;  // how far the edges jump when the card hops
constexpr double edgeStep = 5;       // how far each edge stands above the one before it
constexpr int settleMoveMilliseconds = 200;

// The room above the card that `edges` edges take: the deepest one's top, hopped.
constexpr int roomAbove(int edges) { return edges == 0 ? 0 : int(edgeStep * edges + edgeHopPoints); }
static_assert(roomAbove(3) == edgeStep * 3 + edgeHopPoints, "the room is whole points");

// The card inside the content, below the room of all three edges. The window shows no more of the
// content than the card and the room of the edges it shows now: a compositor draws its shadow
// around the whole window, and room that shows nothing would show that shadow as a dark box.
constexpr double cardLeft = 0;
constexpr double cardTop = roomAbove(3);

// The height of the primary screen: the Mac's y counts up from its bottom edge.
double flipHeight() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->geometry().height() : 0;
}

QRect qtRect(const Rect& frame) {
    const double top = flipHeight() - (frame.y + frame.height);
    return QRect(int(std::lround(frame.x)), int(std::lround(top)), int(std::lround(frame.width)), int(std::lround(frame.height)));
}

// Leaves the window to Qt's next turn: the press being handled may have come from inside it.
void dispose(std::unique_ptr<OverlayPanel>& panel) {
    if (!panel) return;
    panel->hide();
    panel.release()->deleteLater();
}

// The card's falling image after a verdict or a skip: drawn above everything in the panel, gone
// once it has fallen.
class TossImage final : public QWidget {
public:
    TossImage(QWidget* parent, QPixmap image, QPointF at, VerdictCardFace::TossTiming timing)
        : QWidget(parent), image_(std::move(image)), at_(at), timing_(timing) {
        setObjectName("tossImage");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(parent->rect());
        auto* animation = new QVariantAnimation(this);
        animation->setStartValue(0.0);
        animation->setEndValue(timing.whole);
        animation->setDuration(int(std::lround(timing.whole * 1000)));
        QObject::connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            elapsed_ = value.toDouble();
            update();
        });
        QObject::connect(animation, &QVariantAnimation::finished, this, &QObject::deleteLater);
        raise();
        show();
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const double fall = std::clamp((elapsed_ - timing_.begin) / timing_.duration, 0.0, 1.0);
        const double eased = fall * fall;  // ease-in
        const double fadeStart = timing_.begin + 0.4 * timing_.duration;
        const double fade = std::clamp((elapsed_ - fadeStart) / (0.6 * timing_.duration), 0.0, 1.0);
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setOpacity(1 - fade);
        const QSizeF size = image_.deviceIndependentSize();
        const QPointF centre = at_ + QPointF(size.width() / 2, size.height() / 2);
        painter.translate(centre.x(), centre.y() + VerdictCardFace::tossDrop * eased);
        const double scale = 1 - (1 - VerdictCardFace::tossScale) * eased;
        painter.scale(scale, scale);
        painter.translate(-size.width() / 2, -size.height() / 2);
        painter.drawPixmap(QPointF(0, 0), image_);
    }

private:
    QPixmap image_;
    QPointF at_;
    VerdictCardFace::TossTiming timing_;
    double elapsed_ = 0;
};

}  // namespace

// The card panel's content: the card's shadow and the edges of the cards behind it, with the
// card on top.
class CatchUpStackWindow::Content final : public QWidget {
public:
    explicit Content(QWidget* parent) : QWidget(parent) {
        setObjectName("stackContent");
        setAttribute(Qt::WA_TranslucentBackground);
        setFixedSize(int(CatchUpPlacement::cardWidth), int(CatchUpPlacement::cardHeight + cardTop));
    }

    // Told when the room the edges take may have changed: a fade began or ended.
    std::function<void()> edgesChanged;

    // The room above the card that the edges shown, or fading in or out, take.
    int room() const {
        for (int index = 3; index >= 1; --index) {
            if (opacity_[index - 1] > 0 || target_[index - 1] > 0) return roomAbove(index);
        }
        return 0;
    }

    void setEdges(int visible, bool animated) {
        bool changed = false;
        for (int index = 0; index < 3; ++index) {
            const double target = index < visible ? 1.0 : 0.0;
            target_[index] = target;
            const bool fading = fades_[index] && fades_[index]->state() == QAbstractAnimation::Running;
            if (fading) fades_[index]->stop();
            // An edge already where it is asked to be has nothing to fade: no frames are painted for it.
            if (!animated || (!fading && opacity_[index] == target)) {
                changed = changed || opacity_[index] != target;
                opacity_[index] = target;
                continue;
            }
            changed = true;
            auto* fade = new QVariantAnimation(this);
            fade->setStartValue(opacity_[index]);
            fade->setEndValue(target);
            fade->setDuration(edgeFadeMilliseconds);
            QObject::connect(fade, &QVariantAnimation::valueChanged, this, [this, index](const QVariant& value) {
                opacity_[index] = value.toDouble();
                update();
            });
            // An edge faded out gives its room back.
            QObject::connect(fade, &QVariantAnimation::finished, this, [this] {
                if (edgesChanged) edgesChanged();
            });
            fades_[index] = fade;
            fade->start(QAbstractAnimation::DeleteWhenStopped);
        }
        if (changed) update();
        if (edgesChanged) edgesChanged();
    }
    void hideCard() {
        cardShown_ = false;
        setEdges(0, false);
        update();
    }
    std::array<double, 3> opacities() const { return opacity_; }
    // Points each edge stands above its place (a hop in progress), nearest first.
    std::array<double, 3> lifts() const { return lift_; }

    // Every edge that is shown or fading in jumps 7 points up with the card and springs back.
    void hop() {
        std::array<bool, 3> moving{};
        for (int index = 0; index < 3; ++index) moving[index] = target_[index] > 0;
        if (moving == std::array<bool, 3>{}) return;
        delete hop_.data();  // a hop still running gives way (stopped, it would linger until deleted)
        const VerdictCardFace::Spring spring{8, 100, 1};
        const double ratio = devicePixelRatioF();
        const auto lift = [this, moving, ratio](double displacement) {
            std::array<int, 3> rows{};
            for (int index = 0; index < 3; ++index) {
                lift_[index] = moving[index] ? edgeHopPoints * displacement : 0;
                rows[index] = row(lift_[index], ratio);
            }
            // An edge is drawn on whole rows: a lift that lands on the rows already asked for
            // changes no pixel and is not painted.
            if (rows == shownRows_ && displacement != 0) return;
            shownRows_ = rows;
            update();
        };
        // The spring's tail, once within half a row of rest, would show the edges at rest: the hop
        // ends there.
        const double seconds = spring.settlingSeconds(0.49 / (edgeHopPoints * ratio));
        lift(1);
        auto* animation = new QVariantAnimation(this);
        animation->setObjectName("edgeHop");
        animation->setStartValue(0.0);
        animation->setEndValue(seconds);
        animation->setDuration(std::max(1, int(std::lround(seconds * 1000))));
        QObject::connect(animation, &QVariantAnimation::valueChanged, this, [spring, lift](const QVariant& value) {
            lift(spring.displacement(value.toDouble()));
        });
        QObject::connect(animation, &QVariantAnimation::finished, this, [lift] { lift(0); });
        hop_ = animation;
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        const double ratio = devicePixelRatioF();
        const QRect area = event->rect();
        // The edges hop and fade while their shapes stay: each is drawn from its picture, moved
        // by whole rows. They and the shadow are laid into one picture first, where each blends by
        // whole rows (the window's shape clips only the painting on the window), and the window
        // takes that picture band by band. Over the cleared window this gives the same pixels as
        // painting each layer on the window. While only the card moves, the picture stands.
        const Layers layers{{row(lift_[0], ratio), row(lift_[1], ratio), row(lift_[2], ratio)}, opacity_, cardShown_, ratio};
        if (layers_.isNull() || layers_.devicePixelRatio() != ratio) layers_ = blank(ratio);
        if (layers != laid_) {
            laid_ = layers;
            laidArea_ = QRegion();
        }
        if (const QRegion missing = QRegion(area) - laidArea_; !missing.isEmpty()) {
            const QRect part = missing.boundingRect();
            laidArea_ += part;
            QPainter painter(&layers_);
            painter.setClipRect(part);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.fillRect(part, Qt::transparent);
            painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
            for (int index = 3; index >= 1; --index) {
                const double opacity = opacity_[index - 1];
                if (opacity <= 0) continue;
                painter.setOpacity(opacity);
                painter.drawImage(QPointF(0, layers.rows[index - 1] / ratio), edge(index, ratio));
            }
            if (cardShown_) {
                painter.setOpacity(1);
                painter.drawImage(QPointF(0, 0), shadow(ratio));
            }
        }
        QPainter painter(this);
        paintInBands(painter, area, [&] { painter.drawImage(QPointF(0, 0), layers_); });
    }

private:
    QImage blank(double ratio) const {
        QImage image(QSize(int(std::ceil(width() * ratio)), int(std::ceil(height() * ratio))), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        return image;
    }

    // Edge i: the card inset 9 × i at the sides and 5 × i higher, fainter the deeper.
    const QImage& edge(int index, double ratio) {
        QImage& picture = edges_[std::size_t(index - 1)];
        if (!picture.isNull() && picture.devicePixelRatio() == ratio) return picture;
        picture = blank(ratio);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF card(cardLeft, cardTop, CatchUpPlacement::cardWidth, CatchUpPlacement::cardHeight);
        QPainterPath path;
        path.addRoundedRect(card.adjusted(9.0 * index, -edgeStep * index, -9.0 * index, -edgeStep * index), 14, 14);
        const float grey = float(0.1 + 0.05 * index);
        painter.fillPath(path, QColor::fromRgbF(grey, grey, grey, float(0.9 - 0.15 * index)));
        return picture;
    }

    // The card's soft shadow, 2 points below it: eight rings, painted once per pixel ratio. Each
    // repaint of the card repaints what lies under it; blitting one picture there costs a copy,
    // where filling eight rounded rectangles of the card's size made Qt spread their spans over
    // its pooled threads on every frame.
    QImage shadow(double ratio) {
        if (!shadow_.isNull() && shadow_.devicePixelRatio() == ratio) return shadow_;
        shadow_ = blank(ratio);
        QPainter painter(&shadow_);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF card(cardLeft, cardTop, CatchUpPlacement::cardWidth, CatchUpPlacement::cardHeight);
        for (int ring = 8; ring >= 1; --ring) {
            QPainterPath path;
            path.addRoundedRect(card.translated(0, 2).adjusted(-ring, -ring, ring, ring), 14 + ring, 14 + ring);
            painter.fillPath(path, QColor::fromRgbF(0, 0, 0, float(0.35 / 8 * (1 - ring / 9.0))));
        }
        return shadow_;
    }

    // The device row an edge lifted by `lift` points starts on, relative to its place (rounded
    // as the painter places a picture).
    static int row(double lift, double ratio) { return int(std::lround(-lift * ratio)); }

    // What the picture of the edges and the shadow shows.
    struct Layers {
        std::array<int, 3> rows{};
        std::array<double, 3> opacities{};
        bool card = false;
        double ratio = 0;
        bool operator==(const Layers&) const = default;
    };

    QImage shadow_;
    std::array<QImage, 3> edges_;
    QImage layers_;  // the edges and the shadow as `laid_` says, laid over `laidArea_`
    Layers laid_;
    QRegion laidArea_;

    std::array<double, 3> opacity_{0, 0, 0};
    std::array<double, 3> target_{0, 0, 0};  // where each fade ends
    std::array<double, 3> lift_{0, 0, 0};
    std::array<int, 3> shownRows_{0, 0, 0};  // the edges' rows of the last repaint asked for
    QPointer<QVariantAnimation> hop_;
    std::array<QPointer<QVariantAnimation>, 3> fades_;
    bool cardShown_ = true;
};

// --- one stack at a time -------------------------------------------------------------------------

struct CatchUpStackWindow::Shared {
    CatchUpStackWindow* window = nullptr;
    std::uint64_t generation = 0;
};

// The panel one stack holds: it speaks to the window while its stack is the newest, and is quiet
// (nothing shown, nothing drawn) once a newer stack took the window over or the window is gone.
class CatchUpStackWindow::Proxy final : public CatchUpStackPanel {
public:
    Proxy(std::shared_ptr<Shared> shared, std::uint64_t generation) : shared_(std::move(shared)), generation_(generation) {}
    ~Proxy() override {
        if (CatchUpStackWindow* window = live()) {
            window->hide();
            window->stack_.reset();
        }
    }

    void attach(std::weak_ptr<CatchUpStack> stack) override {
        if (auto* window = live()) window->attach(std::move(stack));
    }
    std::optional<Rect> visibleFrame() const override {
        auto* window = live();
        return window ? window->visibleFrame() : std::nullopt;
    }
    ScreenPoint pointer() const override {
        auto* window = live();
        return window ? window->pointer() : ScreenPoint{-1e9, -1e9};
    }
    bool hasPanel() const override { return live() && live()->hasPanel(); }
    bool hasCard() const override { return live() && live()->hasCard(); }
    bool hasPill() const override { return live() && live()->hasPill(); }
    void present(bool collapsed, const CatchUpStackItem::Item& front, std::size_t cards, Rect frame) override {
        if (auto* window = live()) window->present(collapsed, front, cards, frame);
    }
    void moveTo(Rect frame, bool animated) override {
        if (auto* window = live()) window->moveTo(frame, animated);
    }
    void hide() override {
        if (auto* window = live()) window->hide();
    }
    void show(const CatchUpStackItem::Item& item, std::size_t more) override {
        if (auto* window = live()) window->show(item, more);
    }
    void updateEdges(std::size_t cards, bool animated) override {
        if (auto* window = live()) window->updateEdges(cards, animated);
    }
    void setPillCount(std::size_t cards) override {
        if (auto* window = live()) window->setPillCount(cards);
    }
    void arrive() override {
        if (auto* window = live()) window->arrive();
    }
    void hop() override {
        if (auto* window = live()) window->hop();
    }
    void bump() override {
        if (auto* window = live()) window->bump();
    }
    void setPlaying(std::optional<double> fraction) override {
        if (auto* window = live()) window->setPlaying(fraction);
    }
    void setWaveform(std::vector<float> peaks, double triggerFraction) override {
        if (auto* window = live()) window->setWaveform(std::move(peaks), triggerFraction);
    }
    void setAutoplay(bool autoplay) override {
        if (auto* window = live()) window->setAutoplay(autoplay);
    }
    void setPlaybackRefused(const std::string& message) override {
        if (auto* window = live()) window->setPlaybackRefused(message);
    }
    void toss(std::optional<DetectionVerdict> chosen, std::function<void()> gone) override {
        if (auto* window = live()) return window->toss(chosen, std::move(gone));
        gone();
    }
    void rise() override {
        if (auto* window = live()) window->rise();
    }
    void close() override {
        if (auto* window = live()) window->close();
    }

private:
    CatchUpStackWindow* live() const { return shared_->generation == generation_ ? shared_->window : nullptr; }

    std::shared_ptr<Shared> shared_;
    const std::uint64_t generation_;
};

// --- the window ----------------------------------------------------------------------------------

CatchUpStackWindow::CatchUpStackWindow() : shared_(std::make_shared<Shared>()) {
    shared_->window = this;
    watchScreens();
}

CatchUpStackWindow::~CatchUpStackWindow() {
    shared_->window = nullptr;
    delete question_.data();  // its answer would act for a window that is gone
    for (const auto& watch : screenWatches_) QObject::disconnect(watch);
    if (panel_) panel_->hide();
}

std::unique_ptr<CatchUpStackPanel> CatchUpStackWindow::makePanel() {
    ++shared_->generation;
    hide();
    stack_.reset();
    return std::make_unique<Proxy>(shared_, shared_->generation);
}

void CatchUpStackWindow::watchScreens() {
    // Any change of the screens or of their free area sends the stack back to its place.
    auto changed = [this] {
        if (auto stack = stack_.lock()) stack->screenChanged();
    };
    auto watch = [this, changed](QScreen* screen) {
        screenWatches_.push_back(QObject::connect(screen, &QScreen::availableGeometryChanged, changed));
        screenWatches_.push_back(QObject::connect(screen, &QScreen::geometryChanged, changed));
    };
    for (QScreen* screen : QGuiApplication::screens()) watch(screen);
    auto* application = qGuiApp;
    if (application == nullptr) return;
    screenWatches_.push_back(QObject::connect(application, &QGuiApplication::screenAdded, [watch, changed](QScreen* screen) {
        watch(screen);
        changed();
    }));
    screenWatches_.push_back(QObject::connect(application, &QGuiApplication::screenRemoved, changed));
    screenWatches_.push_back(QObject::connect(application, &QGuiApplication::primaryScreenChanged, changed));
}

std::optional<CatchUpStackWindow::Rect> CatchUpStackWindow::visibleFrame() const {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return std::nullopt;
    const QRect free = screen->availableGeometry();
    return Rect{double(free.x()), flipHeight() - double(free.y() + free.height()), double(free.width()), double(free.height())};
}

ScreenPoint CatchUpStackWindow::pointer() const {
    QPointF global = QCursor::pos();
    if (card_ != nullptr && card_->pointerAt) global = *card_->pointerAt;
    if (pill_ != nullptr && pill_->pointerAt) global = *pill_->pointerAt;
    return {global.x(), flipHeight() - global.y()};
}

std::array<double, 3> CatchUpStackWindow::edgeOpacities() const {
    return content_ != nullptr ? content_->opacities() : std::array<double, 3>{0, 0, 0};
}

std::array<double, 3> CatchUpStackWindow::edgeLifts() const {
    return content_ != nullptr ? content_->lifts() : std::array<double, 3>{0, 0, 0};
}

std::unique_ptr<OverlayPanel> CatchUpStackWindow::makeWindow(Rect frame) {
    auto panel = std::make_unique<OverlayPanel>(OverlayPanel::Profile::reviewStack);
    panel->setObjectName("catchUpStack");
    panel->setWindowTitle("Catch-up cards");
    panel->setAccessibleName("Catch-up cards");
    panel->setSimulatesShowing(simulatesShowing_);
    panel->setGeometry(qtRect(frame));
    return panel;
}

QRect CatchUpStackWindow::windowRect(Rect frame) const {
    if (content_ == nullptr) return qtRect(frame);
    return qtRect(CatchUpPlacement::cardInPanel(frame)).adjusted(0, -room_, 0, 0);
}

void CatchUpStackWindow::fitToEdges(const QWidget* content) {
    if (!panel_ || content_ == nullptr || content != content_) return;
    const int room = content_->room();
    if (room == room_) return;
    const int grown = room - room_;
    room_ = room;
    // The card keeps its place on the screen: the window's top moves, and a slide under way with it.
    panel_->setGeometry(panel_->geometry().adjusted(0, -grown, 0, 0));
    content_->move(0, room - int(cardTop));
    auto* slide = panel_->findChild<QPropertyAnimation*>("slide");
    if (slide != nullptr && slide->state() == QAbstractAnimation::Running) {
        slide->setStartValue(slide->startValue().toPoint() - QPoint(0, grown));
        slide->setEndValue(slide->endValue().toPoint() - QPoint(0, grown));
    }
}

void CatchUpStackWindow::present(bool collapsed, const CatchUpStackItem::Item& front, std::size_t cards, Rect frame) {
    dispose(panel_);
    content_ = nullptr;
    card_ = nullptr;
    pill_ = nullptr;
    room_ = 0;
    cards_ = cards;
    panel_ = makeWindow(frame);
    std::weak_ptr<CatchUpStack> weak = stack_;
    auto onDrag = [weak](VerdictCardFace::StackDrag phase) {
        if (auto stack = weak.lock()) stack->drag(phase);
    };
    auto onMenu = [this](QPoint at) { openMenu(at); };
    if (collapsed) {
        pill_ = new StackPillView(panel_.get());
        pill_->setCount(cards);
        pill_->onClick = [weak] {
            if (auto stack = weak.lock()) stack->expand();
        };
        pill_->onDrag = onDrag;
        pill_->onMenu = onMenu;
    } else {
        content_ = new Content(panel_.get());
        card_ = new VerdictCardView(content_);
        card_->move(int(cardLeft), int(cardTop));
        card_->onAction = [this, weak](VerdictCardFace::Action action) {
            // Reject all and skip all act on every card at once, with no way back: they ask first.
            using Kind = VerdictCardFace::Action::Kind;
            if (action.kind == Kind::rejectAll || action.kind == Kind::skipAll) return runBulk(action.kind, weak.lock());
            if (auto stack = weak.lock()) stack->handle(action);
        };
        card_->onDrag = onDrag;
        card_->onMenu = onMenu;
        OverlayPanel* panel = panel_.get();
        card_->onKeyboardFocus = [panel](bool take) {
            if (take) {
                panel->takeKeyboardFocus();
            } else {
                panel->giveKeyboardFocusBack();
            }
        };
        card_->showItem(front, cards > 0 ? cards - 1 : 0);
        content_->setEdges(CatchUpPlacement::visibleEdges(cards), false);
        card_->arrive();
        room_ = content_->room();
        panel_->setGeometry(windowRect(frame));
        content_->move(0, room_ - int(cardTop));
        content_->edgesChanged = [shared = shared_, content = content_] {
            // A panel taken down may still be fading its edges out: only the shown one fits.
            if (shared->window != nullptr) shared->window->fitToEdges(content);
        };
    }
    panel_->show();
    panel_->reshape();
}

void CatchUpStackWindow::runBulk(VerdictCardFace::Action::Kind bulk, const std::shared_ptr<CatchUpStack>& stack) {
    if (!stack || stack->items().empty()) return;
    // The cards the question names are the ones judged: a verdict is a training label, and a card
    // that arrives while the question waits was never seen by the user.
    std::vector<CatchUpStackItem::Item> cards = stack->items();
    const std::size_t count = cards.size();
    auto act = [weak = std::weak_ptr<CatchUpStack>(stack), bulk, cards = std::move(cards)] {
        const std::shared_ptr<CatchUpStack> alive = weak.lock();
        if (!alive) return;
        if (bulk == VerdictCardFace::Action::Kind::rejectAll) {
            alive->rejectAll(cards);
        } else {
            alive->skipAll(cards);
        }
    };
    if (count <= 1) return act();
    if (confirmBulk) {
        if (confirmBulk(bulk, count)) act();
        return;
    }
    askBulk(bulk, count, std::move(act));
}

QMessageBox* CatchUpStackWindow::bulkQuestion() const { return question_.data(); }

void CatchUpStackWindow::askBulk(VerdictCardFace::Action::Kind bulk, std::size_t cards, std::function<void()> act) {
    // A second press while the question waits brings that question back rather than a second one.
    if (question_) {
        question_->raise();
        question_->activateWindow();
        return;
    }
    const bool reject = bulk == VerdictCardFace::Action::Kind::rejectAll;
    auto* question = new QMessageBox(QMessageBox::Warning, "Burlix", QString(reject ? "Reject all %1 cards?" : "Skip all %1 cards?").arg(cards));
    question->setObjectName("bulkQuestion");
    question->setInformativeText(reject ? "Every card in the stack is marked ✕, a false detection, and leaves the stack."
                                        : "Every card in the stack leaves it without a verdict.");
    QPushButton* confirm = question->addButton(QString(reject ? "Reject All %1" : "Skip All %1").arg(cards), QMessageBox::DestructiveRole);
    confirm->setObjectName("bulkConfirm");
    QPushButton* cancel = question->addButton(QMessageBox::Cancel);
    cancel->setObjectName("bulkCancel");
    question->setDefaultButton(cancel);
    question->setEscapeButton(cancel);
    // Shown, not run in a loop of its own: the press that asked returns at once, so nothing the
    // program does while the question waits (cards arriving, the panel re-presented, a settings
    // import replacing the stack) runs underneath that press.
    question->setWindowModality(Qt::ApplicationModal);
    QObject::connect(question, &QDialog::finished, question, [question, confirm, act = std::move(act)] {
        const bool confirmed = question->clickedButton() == confirm;
        question->deleteLater();
        if (confirmed) act();
    });
    question_ = question;
    question->show();
}

void CatchUpStackWindow::moveTo(Rect frame, bool animated) {
    if (!panel_) return;
    const QRect target = windowRect(frame);
    if (!animated) {
        panel_->move(target.topLeft());
        return;
    }
    auto* slide = new QPropertyAnimation(panel_.get(), "pos", panel_.get());
    slide->setObjectName("slide");
    slide->setDuration(settleMoveMilliseconds);
    slide->setStartValue(panel_->pos());
    slide->setEndValue(target.topLeft());
    slide->setEasingCurve(QEasingCurve::OutCubic);
    slide->start(QAbstractAnimation::DeleteWhenStopped);
}

void CatchUpStackWindow::hide() {
    dispose(panel_);
    room_ = 0;
    content_ = nullptr;
    card_ = nullptr;
    pill_ = nullptr;
}

void CatchUpStackWindow::show(const CatchUpStackItem::Item& item, std::size_t more) {
    cards_ = more + 1;
    if (card_ != nullptr) card_->showItem(item, more);
}

void CatchUpStackWindow::updateEdges(std::size_t cards, bool animated) {
    cards_ = cards;
    if (card_ != nullptr) card_->setMore(cards > 0 ? cards - 1 : 0);
    if (content_ != nullptr) content_->setEdges(CatchUpPlacement::visibleEdges(cards), animated);
}

void CatchUpStackWindow::setPillCount(std::size_t cards) {
    cards_ = cards;
    if (pill_ != nullptr) pill_->setCount(cards);
}

void CatchUpStackWindow::arrive() {
    if (card_ != nullptr) card_->arrive();
}

void CatchUpStackWindow::hop() {
    if (card_ != nullptr) card_->hop();
    if (content_ != nullptr) content_->hop();
}

void CatchUpStackWindow::bump() {
    if (pill_ != nullptr) pill_->bump();
}

void CatchUpStackWindow::setPlaying(std::optional<double> fraction) {
    if (card_ != nullptr) card_->setPlaying(fraction);
}

void CatchUpStackWindow::setWaveform(std::vector<float> peaks, double triggerFraction) {
    if (card_ != nullptr) card_->setPeaks(std::move(peaks), triggerFraction);
}

void CatchUpStackWindow::setAutoplay(bool autoplay) {
    if (card_ != nullptr) card_->setAutoplay(autoplay);
}

void CatchUpStackWindow::setPlaybackRefused(const std::string& message) {
    if (card_ != nullptr) card_->setRefusal(QString::fromStdString(message));
}

void CatchUpStackWindow::toss(std::optional<DetectionVerdict> chosen, std::function<void()> gone) {
    if (card_ == nullptr || content_ == nullptr) return gone();
    card_->setChosen(chosen);
    QPixmap image = card_->grab();
    if (!image.isNull()) new TossImage(content_, std::move(image), card_->pos(), VerdictCardFace::tossTiming(cards_));
    // The next card is set up at once, under the falling image.
    gone();
}

void CatchUpStackWindow::rise() {
    if (card_ != nullptr) card_->rise();
}

void CatchUpStackWindow::close() {
    if (!panel_) return;
    if (card_ != nullptr) card_->hide();
    if (content_ != nullptr) content_->hideCard();
    content_ = nullptr;
    card_ = nullptr;
    pill_ = nullptr;
    // Only the window waits for its last toss to fall; the stack is done with it at once.
    OverlayPanel* closing = panel_.release();
    QTimer::singleShot(closeDelayMilliseconds, closing, [closing] {
        closing->hide();
        closing->deleteLater();
    });
}

// --- the menu ------------------------------------------------------------------------------------

QMenu* CatchUpStackWindow::buildMenu() {
    auto stack = stack_.lock();
    if (!stack) return nullptr;
    const CatchUpStackMenu::Menu model = stack->contextMenu();
    auto* menu = new QMenu();
    menu->setObjectName("stackMenu");
    std::weak_ptr<CatchUpStack> weak = stack;
    std::function<void(QMenu&, const std::vector<CatchUpStackMenu::Entry>&)> fill = [&](QMenu& into, const auto& entries) {
        using Kind = CatchUpStackMenu::Entry::Kind;
        for (const CatchUpStackMenu::Entry& entry : entries) {
            switch (entry.kind) {
                case Kind::separator:
                    into.addSeparator();
                    break;
                case Kind::submenu: {
                    QMenu* sub = into.addMenu(QString::fromStdString(entry.title));
                    sub->setObjectName(QString::fromStdString(entry.title));
                    fill(*sub, entry.children);
                    break;
                }
                case Kind::item: {
                    QAction* action = into.addAction(QString::fromStdString(entry.title));
                    action->setObjectName(QString::fromStdString(entry.title));
                    action->setEnabled(entry.enabled);
                    action->setCheckable(entry.checked);
                    action->setChecked(entry.checked);
                    QObject::connect(action, &QAction::triggered, action, [this, weak, tag = entry.tag, bulk = entry.bulk] {
                        if (bulk) return runBulk(*bulk, weak.lock());
                        if (auto alive = weak.lock()) alive->runMenuItem(tag);
                    });
                    break;
                }
                case Kind::cornerPicker: {
                    auto* holder = new QWidgetAction(&into);
                    holder->setObjectName("cornerPickerItem");
                    QMenu* owner = menu;
                    holder->setDefaultWidget(new CornerPickerView(entry.corner, [weak, owner](CatchUpCorner corner) {
                        owner->close();
                        if (auto alive = weak.lock()) alive->pickCorner(corner);
                    }));
                    into.addAction(holder);
                    break;
                }
            }
        }
    };
    fill(*menu, model.entries);
    return menu;
}

void CatchUpStackWindow::openMenu(QPoint at) {
    QMenu* menu = buildMenu();
    if (menu == nullptr) return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(at);
}

std::optional<CallTimerLayout::CardSpot> CatchUpStackWindow::cardSpot() const {
    const std::shared_ptr<CatchUpStack> stack = stack_.lock();
    if (stack == nullptr || card_ == nullptr || stack->collapsed()) return std::nullopt;
    const Rect frame = stack->cardFrame();
    // A card in the upper half of its screen stands in a top corner: the pill goes below it.
    const std::optional<Rect> screen = visibleFrame();
    const bool top = screen && frame.y + frame.height / 2 > screen->y + screen->height / 2;
    return CallTimerLayout::CardSpot{CueRect{frame.x, frame.y, frame.width, frame.height}, top};
}

}  // namespace burlix
