#pragma once
// What a person would see broken in a window as it is laid out now: widgets drawn over each
// other, widgets cut by the ones around them, a page that scrolls sideways, and texts too long for
// their place. For the window's pages at the sizes it accepts; it looks at every shown widget
// under the given one, also those of a long page scrolled out of view.
//
//     for (const std::string& fault : test::layoutFaults(*window)) ADD_FAILURE() << fault;
#include <string>
#include <vector>

class QWidget;

namespace burlix::test {

// Each fault, one line naming the widgets involved; empty when everything reads whole:
// - two shown leaf widgets (with no shown widgets in them) overlap. Within one scroll area's page
//   they are compared where they lie on the page; otherwise where they can be seen;
// - a leaf widget reaches past a widget it lies in: sideways past any, up or down past any inside
//   the scroll area it scrolls in (the scroll area's own view clips it only while scrolled);
// - a horizontal scroll bar is shown, or a scroll area's content is wider than its view;
// - a label's text needs more room than the label has (wrapped at its width where it wraps);
//   a button's or a text field's text more than the style leaves for it; a tab lies outside its
//   tab bar.
// Labels that elide their text on purpose (`ElidedLabel`) count as fitting.
std::vector<std::string> layoutFaults(QWidget& root);

}  // namespace burlix::test
