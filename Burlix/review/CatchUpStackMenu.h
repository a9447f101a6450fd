#pragma once
// CatchUpStackMenu: the catch-up stack's context menu as data. The stack builds a `Menu` anew on
// every right click from its state at that moment; the window turns it into a real menu whose
// items run their tags through the stack's `MenuTarget`, and whose corner picker picks through
// the stack. Qt-free; main actor.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/review/CatchUpCorner.h"
#include "Burlix/review/VerdictCardFace.h"

namespace burlix::CatchUpStackMenu {

// The target of the menu's items: each action is kept under a tag that only grows, so a tag is
// never reused while the stack lives and an item of an old menu never runs a newer action.
class MenuTarget {
public:
    // Stores `action` under the next tag (the first is 1) and returns the tag.
    int add(std::function<void()> action);
    // Runs the action stored under `tag`; nothing for a tag without one.
    void run(int tag) const;
    int next() const { return next_; }

private:
    std::map<int, std::function<void()>> actions_;
    int next_ = 0;
};

struct Choice {
    std::string_view title;
    double value;
};
inline constexpr std::array<Choice, 5> autoCollapseChoices{{
    {"Never", 0}, {"After 30 s", 30}, {"After 1 min", 60}, {"After 2 min", 120}, {"After 5 min", 300}}};
inline constexpr std::array<Choice, 5> snapChoices{{{"Never", 0}, {"80 px", 80}, {"160 px", 160}, {"240 px", 240}, {"400 px", 400}}};

struct Entry {
    enum class Kind { item, separator, submenu, cornerPicker };
    Kind kind = Kind::item;
    std::string title;
    bool enabled = true;
    bool checked = false;
    int tag = 0;                   // items: what `MenuTarget::run` runs
    // Skip all and reject all: the bulk action the item runs (the window asks before it acts).
    std::optional<VerdictCardFace::Action::Kind> bulk;
    std::vector<Entry> children;   // submenus
    CatchUpCorner corner = CatchUpCorner::bottomRight;  // the picker: the corner in force

    static Entry separator() { return Entry{Kind::separator, {}, true, false, 0, {}, {}, CatchUpCorner::bottomRight}; }
};

struct Menu {
    std::vector<Entry> entries;
};

// The entry titled `title` at the top level or in a submenu; none when absent. For tests and the
// window's lookups.
const Entry* find(const Menu& menu, std::string_view title);

}  // namespace burlix::CatchUpStackMenu
