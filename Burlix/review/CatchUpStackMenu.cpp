#include "Burlix/review/CatchUpStackMenu.h"

namespace burlix::CatchUpStackMenu {

int MenuTarget::add(std::function<void()> action) {
    actions_.emplace(++next_, std::move(action));
    return next_;
}

void MenuTarget::run(int tag) const {
    auto found = actions_.find(tag);
    if (found != actions_.end() && found->second) found->second();
}

namespace {

const Entry* findIn(const std::vector<Entry>& entries, std::string_view title) {
    for (const Entry& entry : entries) {
        if (entry.kind != Entry::Kind::separator && entry.title == title) return &entry;
        if (const Entry* inner = findIn(entry.children, title)) return inner;
    }
    return nullptr;
}

}  // namespace

const Entry* find(const Menu& menu, std::string_view title) { return findIn(menu.entries, title); }

}  // namespace burlix::CatchUpStackMenu
