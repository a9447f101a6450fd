#pragma once
// ToolTips: every widget's help text shows over every window of the program, active or not, and
// wraps at a readable width. Qt shows tips only over the active window, unless a window asks for
// them always: a hands-free user points at the program while another window has the keyboard
// more often than anyone. And Qt shows a plain-text tip on one line as wide as the text (a long
// help ran across most of a large screen). One filter on the application marks each window as it
// is shown, and breaks such a tip into lines between its words as it is shown, for every window
// and widget, so no window or page has to.
//
// Main thread only.

class QApplication;
class QFontMetrics;
class QString;

namespace burlix::ToolTips {

// Installs the filter on `application` (once; a second call does nothing). Every window shown from
// then on shows its widgets' tips while it is inactive too (Qt::WA_AlwaysShowToolTips). A widget's
// tip that is plain text with a line wider than the readable width is shown broken into lines no
// wider; rich tips and short ones are shown as Qt shows them. The widget's own tip text is left as
// it is.
void install(QApplication& application);

// The widest a plain tip is shown before it wraps, in pixels of the tip font: about 60 average
// characters.
int readableWidth();

// `text` with each paragraph broken between words into lines at most `width` pixels wide (a word
// wider than that stands on a line of its own): never inside a word, as a word-wrapping label
// breaks after a "/" or "-" of a path.
QString wrappedLines(const QString& text, const QFontMetrics& metrics, int width);

}  // namespace burlix::ToolTips
