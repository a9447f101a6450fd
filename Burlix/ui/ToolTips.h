#pragma once
// ToolTips: every widget's help text wraps at a readable width. Qt shows a plain-text tip on one
// line as wide as the text (a long help ran across most of a large screen). One filter on the
// application breaks such a tip into lines between its words as it is shown, for every widget,
// so no page has to.
//
// Main thread only.

class QApplication;

namespace burlix::ToolTips {

// Installs the filter on `application` (once; a second call does nothing). A widget's tip that is
// plain text with a line wider than the readable width is shown broken into lines no wider; rich
// tips and short ones are shown as Qt shows them. The widget's own tip text is left as it is.
void wrapLongTips(QApplication& application);

// The widest a plain tip is shown before it wraps, in pixels of the tip font: about 60 average
// characters.
int readableWidth();

}  // namespace burlix::ToolTips
