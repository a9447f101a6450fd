#include "Burlix/ui/CluckValueField.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QLocale>
#include <QStyle>
#include <QStyleOptionFrame>

namespace burlix {

CluckValueField::CluckValueField(const std::string& title, DoubleBinding value, ClosedRange range, QWidget* parent)
    : QLineEdit(parent), value_(std::move(value)), range_(range) {
    setPlaceholderText(QString::fromStdString(title));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QLineEdit::textChanged, this, [this] { updateGeometry(); });
    shown_ = value_.get();
    setDraft(format(shown_));
    // Return and the loss of focus both end an edit.
    connect(this, &QLineEdit::editingFinished, this, [this] { commit(); });
}

void CluckValueField::refresh() {
    const double value = value_.get();
    if (value == shown_ && !(std::isnan(value) && std::isnan(shown_))) return;
    shown_ = value;
    setDraft(format(value));
}

void CluckValueField::commit() {
    if (text() == format(value_.get())) return;
    bool parsed = false;
    const double number = QLocale().toDouble(text().trimmed(), &parsed);
    if (parsed && std::isfinite(number)) value_.set(std::clamp(number, range_.lower, range_.upper));
    shown_ = value_.get();
    setDraft(format(shown_));
}

void CluckValueField::setDraft(const QString& text) {
    setText(text);
    // Said here, not only on textChanged: the owner's refresh blocks the field's signals, and a
    // value set by a click on a plot kept the width of the one before, its first digit cut.
    updateGeometry();
}

QSize CluckValueField::sizeHint() const {
    // The text as the edit lays it out, in the edit's own margin of 2 points a side and its text
    // margins, in the style's frame. The edit keeps room for the cursor (1 point) and for the
    // font's overhang at either end, the largest any glyph of the font has: a text that fits
    // without it is scrolled to keep the cursor at its end in view, its first digit cut.
    const QMargins margins = textMargins();
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QFontMetricsF metrics(font());
    const qreal overhang = std::max<qreal>(0, -metrics.minLeftBearing()) + std::max<qreal>(0, -metrics.minRightBearing());
    const int textWidth = static_cast<int>(std::ceil(metrics.horizontalAdvance(this->text()) + overhang));
    const QSize text(textWidth + 4 + margins.left() + margins.right() + 1, QLineEdit::sizeHint().height());
    const QSize framed = style()->sizeFromContents(QStyle::CT_LineEdit, &option, text, this);
    return {std::max(leastWidth, framed.width()), QLineEdit::sizeHint().height()};
}

QSize CluckValueField::minimumSizeHint() const { return {sizeHint().width(), QLineEdit::minimumSizeHint().height()}; }

QString CluckValueField::format(double value) {
    const QLocale locale;
    QString text = locale.toString(value, 'f', 3);
    const QString point = locale.decimalPoint();
    const QString zero = locale.zeroDigit();
    if (const qsizetype at = text.lastIndexOf(point); at >= 0) {
        qsizetype end = text.size();
        while (end > at + point.size() && text.mid(end - zero.size(), zero.size()) == zero) end -= zero.size();
        if (end == at + point.size()) end = at;
        text.truncate(end);
    }
    // A small negative number rounds to "-0".
    if (text == locale.negativeSign() + zero) text = zero;
    return text;
}

}  // namespace burlix
