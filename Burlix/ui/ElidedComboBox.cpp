#include "Burlix/ui/ElidedComboBox.h"

#include <algorithm>

#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace burlix {

ElidedComboBox::ElidedComboBox(int leastLetters, bool fitsLongest, bool tipsWhole, QWidget* parent)
    : QComboBox(parent), fitsLongest_(fitsLongest), tipsWhole_(tipsWhole) {
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(leastLetters);
    if (tipsWhole_) {
        // Under a signal blocker no change is told: the paint below catches those.
        connect(this, &QComboBox::currentTextChanged, this, [this](const QString& text) { setToolTip(text); });
    }
}

QSize ElidedComboBox::sizeHint() const {
    // The base measures `minimumContentsLength()` letters; the longest choice may need more.
    const QSize least = QComboBox::sizeHint();
    if (!fitsLongest_) return least;
    int longest = 0;
    for (int index = 0; index < count(); ++index) {
        longest = std::max(longest, fontMetrics().horizontalAdvance(itemText(index)));
    }
    const int letters = minimumContentsLength() * fontMetrics().horizontalAdvance(QLatin1Char('X'));
    return {least.width() + std::max(0, longest - letters), least.height()};
}

QRect ElidedComboBox::textRoom() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
}

QString ElidedComboBox::shownText() const {
    // The style draws the text one point in from each side of its room.
    return fontMetrics().elidedText(currentText(), Qt::ElideRight, std::max(0, textRoom().width() - 2));
}

void ElidedComboBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    if (currentIndex() < 0 && !placeholderText().isEmpty()) {
        option.palette.setBrush(QPalette::ButtonText, option.palette.placeholderText());
        option.currentText = placeholderText();
    } else {
        option.currentText = shownText();
    }
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    // Every change of the choice (under a signal blocker too) or the width is painted: the tip
    // follows what was drawn.
    const QString tip = tipsWhole_ || option.currentText != currentText() ? currentText() : QString();
    if (toolTip() != tip) setToolTip(tip);
}

}  // namespace burlix
