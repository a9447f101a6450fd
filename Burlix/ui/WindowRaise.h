#pragma once
// Bringing the program's own window back to the user: from the tray, the menu, or wherever the
// user asks for it while it is hidden, minimised, behind other windows, or on another workspace.
//
// Main thread only.

class QWidget;

namespace burlix {

// Shows `window` on the workspace the user is looking at, restored if it was minimised, raised
// and activated. Where the window manager keeps workspaces (EWMH), the window is first moved to
// the current one, so that it does not show where the user is not looking.
void bringWindowBack(QWidget& window);

}  // namespace burlix
