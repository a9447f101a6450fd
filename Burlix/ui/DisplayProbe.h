#pragma once
// Whether an X display opens, probed apart from Qt: Qt aborts the process on a display it cannot
// open, and Xlib's macros clash with Qt's names, so the two never meet in one file.
namespace burlix {

// Opens and closes the X display named `name`; false when it cannot be opened.
bool xDisplayOpens(const char* name);

}  // namespace burlix
