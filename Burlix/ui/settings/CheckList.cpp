#include "Burlix/ui/settings/CheckList.h"

#include <QCheckBox>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>

#include "Burlix/ui/PrefRow.h"

namespace burlix {

namespace {

// A box whose label is cut in the middle where the column is narrower than the label, the whole
// label in its tool tip: the sound server's descriptions of devices run long (and share their
// beginnings on one sound chip), and a box as wide as its label would widen the whole page into a
// sideways scroll.
class FittingCheckBox final : public QCheckBox {
public:
    FittingCheckBox(QString label, QString help, QWidget* parent)
        : QCheckBox(parent), label_(std::move(label)), help_(std::move(help)) {
        setText(shownText(label_));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);  // may be narrower than its label
        setAccessibleName(label_);
        setToolTip(help_);
    }

    // The label as a button shows it: an "&" in a device's name is a letter, not a shortcut.
    static QString shownText(QString label) { return label.replace('&', "&&"); }

    QSize sizeHint() const override { return sizeFor(shownText(label_)); }
    QSize minimumSizeHint() const override {
        return sizeFor(shownText(label_.left(minimumLetters)) + QChar(0x2026)).boundedTo(sizeHint());
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QCheckBox::resizeEvent(event);
        // The indicator and its gap (a box without text has no gap).
        const QString full = shownText(label_);
        const int chrome = sizeFor(full).width() - textSize(full).width();
        const QString shown = fontMetrics().elidedText(label_, Qt::ElideMiddle, std::max(0, width() - chrome));
        if (text() != shownText(shown)) setText(shownText(shown));
        const QString tip = shown == label_ ? help_ : help_.isEmpty() ? label_ : label_ + "\n" + help_;
        if (toolTip() != tip) setToolTip(tip);
    }

private:
    static constexpr int minimumLetters = 12;

    // As QCheckBox sizes itself, for `text`.
    QSize sizeFor(const QString& text) const {
        QStyleOptionButton option;
        initStyleOption(&option);
        option.text = text;
        return style()->sizeFromContents(QStyle::CT_CheckBox, &option, textSize(text), this);
    }
    QSize textSize(const QString& text) const {
        return style()->itemTextRect(fontMetrics(), QRect(), Qt::TextShowMnemonic, false, text).size();
    }

    QString label_;
    QString help_;
};

}  // namespace

CheckList::CheckList(std::string namePrefix, std::function<void(const std::string&, bool)> onToggle, QWidget* parent)
    : QWidget(parent), namePrefix_(std::move(namePrefix)), onToggle_(std::move(onToggle)) {
    stack_ = new QVBoxLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(PrefRow::contentSpacing);
}

void CheckList::setEntries(const std::vector<Entry>& entries) {
    std::vector<Entry> shape = entries;
    for (Entry& entry : shape) entry.checked = false;
    if (shape != shape_) {
        // Later, not now: the click that changed the entries may still be running in a box.
        for (QCheckBox* box : boxes_) {
            stack_->removeWidget(box);
            box->hide();
            box->deleteLater();
        }
        boxes_.clear();
        for (const Entry& entry : entries) {
            auto* box = new FittingCheckBox(QString::fromStdString(entry.label), QString::fromStdString(entry.help), this);
            box->setObjectName(QString::fromStdString(namePrefix_ + entry.id));
            const std::string id = entry.id;
            connect(box, &QCheckBox::toggled, this, [this, id](bool on) { onToggle_(id, on); });
            stack_->addWidget(box, 0, Qt::AlignLeft);
            boxes_.push_back(box);
        }
        shape_ = std::move(shape);
    }
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const QSignalBlocker quiet(boxes_[index]);
        boxes_[index]->setChecked(entries[index].checked);
    }
}

}  // namespace burlix
