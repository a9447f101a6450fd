#include "Burlix/ui/ProgramApplication.h"

#include <QEvent>

namespace burlix {

ProgramApplication::ProgramApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool ProgramApplication::notify(QObject* receiver, QEvent* event) {
    // QApplication closes every popup on this event before it delivers it; the core delivery
    // (the application's filters, then the receiver) is all that remains of it.
    if (event->type() == QEvent::ApplicationDeactivate && activePopupWidget() != nullptr)
        return QCoreApplication::notify(receiver, event);
    return QApplication::notify(receiver, event);
}

}  // namespace burlix
