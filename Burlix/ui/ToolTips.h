#pragma once
// ToolTips: every widget's help text wraps at a readable width. Qt shows a plain-text tip on one
// line as wide as the text (a long help ran across most of a large screen); a tip shown as rich
// text wraps instead. One filter on the application does it for every widget, so no page has to.
//
// Main thread only.

class QApplication;

namespace burlix::ToolTips {

// Installs the filter on `application` (once; a second call does nothing). A widget's tip that is
// plain text and wider than the readable width is shown wrapped; rich tips and short ones are
// shown as Qt shows them.
void wrapLongTips(QApplication& application);

// The widest a plain tip is shown before it wraps, in pixels of the tip font: about 60 average
// characters.
int readableWidth();

}  // namespace burlix::ToolTips
