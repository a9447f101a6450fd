#include "Burlix/ui/cues/SoundActionStatusView.h"

namespace burlix {

SoundActionStatusView::SoundActionStatusView(QWidget* parent) : QLabel(parent) {
    // Messages carry sound names and replies of other programs: never rich text.
    setTextFormat(Qt::PlainText);
}

void SoundActionStatusView::setStatus(const std::optional<SoundActionStatus>& status, const std::string& empty) {
    if (!status) {
        setText(QString::fromStdString(empty));
        setAccessibleName(text());
        return;
    }
    const std::string time = status->timestamp();
    setText(QString::fromStdString(status->message + " \u00b7 " + time));
    // A screen reader pauses at a comma; the middle dot it would read out.
    setAccessibleName(QString::fromStdString(status->message + ", " + time));
}

}  // namespace burlix
