#pragma once
// ScrollWheelGuard: the wheel scrolls a page, never the setting under the pointer. A combo box,
// spin box or slider inside a scrolling page takes the wheel only while it has the keyboard
// focus (clicked or tabbed to); otherwise the wheel goes to the page around it. The hiss
// scrolls whatever lies under the pointer, so a setting passing under it must not change.
//
// One filter for the whole application, installed by the main window's content; controls
// outside a scroll area keep the wheel as before.
//
// Main thread only.
namespace burlix::ScrollWheelGuard {

// Installs the filter on the running QApplication; later calls do nothing. A QApplication must
// exist; the filter goes with it.
void install();

}  // namespace burlix::ScrollWheelGuard
