#pragma once
// ProgramApplication: the program's QApplication. It differs in one way: an open popup (the
// tray's menu, a context menu, a list dropped from a box) is not closed when the application is
// told it went inactive.
//
// Qt on X tells of a lost focus late: after the focus left the program's windows it waits a moment,
// counted from when the program reads that event, for the focus to come back. A user who leaves the
// program's window (another window takes the focus, the window is minimised) and at once
// right-clicks the tray icon gets the menu first and the news of the lost focus after it, and
// QApplication then closes the menu it had just opened; on a busy machine, where the program reads
// its events late, that happens to every menu opened soon after. While a popup is open it holds the
// pointer and the keyboard, so the user cannot have gone to another program meanwhile: the popup
// stays until it is chosen from, dismissed or clicked outside of, as any popup does. The news still
// reaches the application and its filters.
//
// Main thread only.
#include <QApplication>

namespace burlix {

class ProgramApplication final : public QApplication {
public:
    ProgramApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace burlix
