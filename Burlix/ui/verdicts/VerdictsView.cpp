// The list keeps one fixed-height slot per record and makes a row only when its slot scrolls
// into view, so 500 records cost a handful of widgets until the user scrolls.
#include "Burlix/ui/verdicts/VerdictsView.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "Burlix/ui/BurlixSection.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/Theme.h"

namespace burlix {

namespace {

QIcon playIcon(bool sounding) {
    if (sounding) {
        return Theme::symbol("media-playback-stop", [](QPainter& painter, const QRectF& box) {
            painter.fillRect(box.adjusted(box.width() * 0.2, box.height() * 0.2, -box.width() * 0.2, -box.height() * 0.2),
                             painter.pen().color());
        });
    }
    return Theme::symbol("media-playback-start", [](QPainter& painter, const QRectF& box) {
        QPainterPath triangle;
        triangle.moveTo(box.left() + box.width() * 0.25, box.top() + box.height() * 0.15);
        triangle.lineTo(box.right() - box.width() * 0.15, box.center().y());
        triangle.lineTo(box.left() + box.width() * 0.25, box.bottom() - box.height() * 0.15);
        triangle.closeSubpath();
        painter.fillPath(triangle, painter.pen().color());
    });
}

QIcon folderIcon() {
    return Theme::symbol("folder", [](QPainter& painter, const QRectF& box) {
        const QRectF body = box.adjusted(box.width() * 0.1, box.height() * 0.3, -box.width() * 0.1, -box.height() * 0.15);
        painter.drawRect(body);
        painter.drawRect(QRectF(body.left(), body.top() - box.height() * 0.12, body.width() * 0.4, box.height() * 0.12));
    });
}


QLabel* plainLabel(const std::string& text, int width, Qt::Alignment alignment, bool secondary, bool digits) {
    auto* label = new QLabel(QString::fromStdString(text));
    label->setTextFormat(Qt::PlainText);  // sounds come from the log, which others may write
    label->setFixedWidth(width);
    label->setAlignment(alignment | Qt::AlignVCenter);
    if (digits) label->setFont(Theme::monospacedDigits(label->font()));
    if (secondary) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, palette));
        label->setPalette(palette);
    }
    return label;
}

}  // namespace

VerdictsView::VerdictsView(std::shared_ptr<VerdictsModel> model, std::shared_ptr<VerdictClipActions> actions,
                           QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      actions_(std::move(actions)),
      // Drawn once for every row: a row is made whenever it scrolls into view or the list reloads.
      playIcon_(playIcon(false)),
      stopIcon_(playIcon(true)),
      folderIcon_(folderIcon()) {
    setObjectName("verdictsView");
    count_ = new QLabel("0");
    count_->setObjectName("verdictCount");
    count_->setAccessibleName("Verdicts");
    count_->setFont(Theme::monospacedDigits(Theme::font(Theme::FontStyle::caption)));
    QPalette palette = count_->palette();
    palette.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, palette));
    count_->setPalette(palette);

    empty_ = new QLabel(emptyText);
    empty_->setObjectName("verdictsEmpty");
    empty_->setWordWrap(true);
    palette = empty_->palette();
    palette.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, palette));
    empty_->setPalette(palette);
    empty_->hide();  // until a load says the list is empty

    // The rows take their full height in the page, which scrolls as a whole: one scroll bar, and
    // the list as long as the page allows.
    rows_ = new QWidget;
    rows_->setObjectName("verdictRows");
    rows_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    rows_->setFixedHeight(0);
    rows_->installEventFilter(this);

    auto* section = new BurlixSection("Verdicts", count_);
    section->addContent(empty_);
    section->addContent(rows_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(section);

    model_->onChanged = [this] { rebuild(); };
    playingAdapter_ = new PublishedAdapter(this);
    playingAdapter_->watch(actions_, actions_->playing);
    playingAdapter_->watch(actions_, actions_->pending);
    playingAdapter_->changed.subscribe([this] { refreshPlayButtons(); });
    logObserver_ = VerdictLog::observeChanged([this] { model_->load(); });
}

VerdictsView::~VerdictsView() {
    VerdictLog::removeObserver(logObserver_);
    model_->onChanged = nullptr;
    actions_->stop();
}

int VerdictsView::builtRowCount() const {
    return static_cast<int>(std::count_if(built_.begin(), built_.end(), [](QWidget* row) { return row != nullptr; }));
}

void VerdictsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    watchScrolling();
    model_->load();
}

void VerdictsView::watchScrolling() {
    QAbstractScrollArea* area = nullptr;
    for (QWidget* up = parentWidget(); up != nullptr && area == nullptr; up = up->parentWidget()) {
        area = qobject_cast<QAbstractScrollArea*>(up);
    }
    if (area == scrolling_) return;
    if (scrolling_) {
        scrolling_->verticalScrollBar()->disconnect(this);
        scrolling_->viewport()->removeEventFilter(this);
    }
    scrolling_ = area;
    if (area == nullptr) return;
    connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { buildVisibleRows(); });
    area->viewport()->installEventFilter(this);
}

bool VerdictsView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize) {
        // A wider page widens the rows made so far; a taller one shows more of them.
        if (watched == rows_) {
            for (QWidget* row : built_) {
                if (row != nullptr) row->resize(rows_->width(), rowHeight);
            }
        }
        if (watched == rows_ || (scrolling_ && watched == scrolling_->viewport())) buildVisibleRows();
    }
    return QWidget::eventFilter(watched, event);
}

void VerdictsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Leaving the tab ends any playback and abandons a pending request.
    actions_->stop();
}

void VerdictsView::showPlayState(QToolButton& button, bool sounding) const {
    // The play button of a row whose clip sounds or is being found stops it: its icon, its
    // accessible name and the "sounding" property say so.
    button.setIcon(sounding ? stopIcon_ : playIcon_);
    button.setAccessibleName(sounding ? "Stop" : "Play");
    button.setProperty("sounding", sounding);
}

void VerdictsView::rebuild() {
    for (QWidget* row : built_) delete row;
    const std::size_t count = model_->records().size();
    built_.assign(count, nullptr);
    playButtons_.assign(count, nullptr);
    actions_->clips = model_->clips();
    count_->setText(QString::number(count));
    empty_->setVisible(count == 0);
    const int height = count == 0 ? 0 : static_cast<int>(count) * (rowHeight + rowSpacing) - rowSpacing;
    rows_->setFixedHeight(height);
    // The rows are made in the next turn, just before the list is painted, so that publishing a
    // load costs the main actor only the tables and the count.
    QTimer::singleShot(0, this, [this] { buildVisibleRows(); });
}

void VerdictsView::buildVisibleRows() {
    if (built_.empty()) return;
    // The part of the list the page shows: all of it outside a scroll area.
    int top = 0;
    int bottom = rows_->height();
    if (scrolling_) {
        const int viewTop = rows_->mapFrom(scrolling_->viewport(), QPoint(0, 0)).y();
        top = std::max(0, viewTop);
        bottom = viewTop + std::max(scrolling_->viewport()->height(), rowHeight);
    }
    if (top >= rows_->height() || bottom < 0) return;
    const auto first = static_cast<std::size_t>(top / (rowHeight + rowSpacing));
    const auto last = std::min(built_.size() - 1, static_cast<std::size_t>(bottom / (rowHeight + rowSpacing)));
    int widest = rows_->minimumWidth();
    for (std::size_t index = first; index <= last; ++index) {
        if (built_[index] != nullptr) continue;
        built_[index] = makeRow(index);
        built_[index]->setGeometry(0, static_cast<int>(index) * (rowHeight + rowSpacing), rows_->width(), rowHeight);
        built_[index]->show();
        widest = std::max(widest, built_[index]->minimumSizeHint().width());
    }
    // A row never loses its last buttons to a narrow page: the page scrolls sideways instead.
    if (widest != rows_->minimumWidth()) rows_->setMinimumWidth(widest);
}

QWidget* VerdictsView::makeRow(std::size_t index) {
    const VerdictRecord& record = model_->records()[index];
    const std::string id = record.id();
    const bool gone = model_->missing().contains(id);
    auto* row = new QWidget(rows_);
    row->setObjectName(QString::fromStdString("verdictRow:" + id));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 3, 0, 3);
    // Tight enough that the widest row (five verdicts) fits the window's opening size whole.
    layout->setSpacing(6);

    auto* play = new QToolButton;
    play->setObjectName("play");
    play->setAutoRaise(true);
    play->setFixedWidth(14 + 8);
    play->setEnabled(!gone);
    connect(play, &QToolButton::clicked, this, [this, record] { actions_->play(record); });
    playButtons_[index] = play;
    layout->addWidget(play);
    layout->addWidget(plainLabel(VerdictsModel::timeText(record.detectedAt), 150, Qt::AlignLeft, true, true));
    layout->addWidget(plainLabel(VerdictsModel::soundText(record.sound), 110, Qt::AlignLeft, false, false));
    layout->addWidget(plainLabel(VerdictsModel::confidenceText(record.confidence), 52, Qt::AlignRight, true, true));
    layout->addStretch(1);

    if (gone) {
        auto* label = new QLabel("clip gone");
        label->setObjectName("clipGone");
        label->setFont(Theme::font(Theme::FontStyle::caption));
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, palette));
        label->setPalette(palette);
        layout->addWidget(label);
    } else {
        const auto shown = model_->current().find(id);
        for (DetectionVerdict verdict : VerdictsModel::choices(record)) {
            const VerdictsModel::Look look = VerdictsModel::look(verdict);
            const bool selected = shown != model_->current().end() && shown->second == verdict;
            const QColor colour = Theme::colour(look.colour, palette());
            QColor fill = colour;
            if (!selected) fill.setAlphaF(0.12f);
            auto* button = new QPushButton(QString::fromUtf8(look.label.data(), static_cast<qsizetype>(look.label.size())));
            button->setObjectName(QString::fromUtf8(rawValue(verdict).data(), static_cast<qsizetype>(rawValue(verdict).size())));
            button->setAccessibleName(button->objectName());
            button->setCheckable(true);
            button->setChecked(selected);
            button->setFlat(true);
            button->setFixedSize(24, 20);
            QFont font = button->font();
            font.setPointSize(12);
            font.setBold(true);
            button->setFont(font);
            button->setStyleSheet(QString("QPushButton { border: none; border-radius: 5px; color: %1; background: %2; }")
                                      .arg(selected ? QString("white") : colour.name(QColor::HexArgb), fill.name(QColor::HexArgb)));
            connect(button, &QPushButton::clicked, this, [this, record, verdict, button, selected] {
                button->setChecked(selected);  // selection follows the journal, not the click
                model_->change(record, verdict);
            });
            layout->addWidget(button);
        }
        auto* reveal = new QToolButton;
        reveal->setObjectName("reveal");
        reveal->setAccessibleName("Reveal in File Manager");
        reveal->setToolTip("Reveal in File Manager");
        reveal->setAutoRaise(true);
        reveal->setIcon(folderIcon_);
        connect(reveal, &QToolButton::clicked, this, [this, record] { actions_->reveal(record); });
        layout->addWidget(reveal);
    }
    showPlayState(*play, *actions_->playing == id || *actions_->pending == id);
    return row;
}

void VerdictsView::refreshPlayButtons() {
    const auto& records = model_->records();
    for (std::size_t index = 0; index < playButtons_.size() && index < records.size(); ++index) {
        if (playButtons_[index] == nullptr) continue;
        const std::string id = records[index].id();
        showPlayState(*playButtons_[index], *actions_->playing == id || *actions_->pending == id);
    }
}

}  // namespace burlix
