#include "Burlix/ui/main/MainWindowPages.h"

#include <QLabel>
#include <QString>

#include "Burlix/ui/Theme.h"

namespace burlix {

MainWindowPages::Entry MainWindowPages::entry(MainWindowModel::Page page) {
    using Page = MainWindowModel::Page;
    switch (page) {
        case Page::settings: return Entry::settings;
        case Page::verdicts: return Entry::verdicts;
        case Page::liveSounds: return Entry::liveSounds;
        case Page::pop: return Entry::pop;
        case Page::korvathHiss: return Entry::korvathHiss;
        case Page::blocker: return Entry::blocker;
        case Page::sound:
        case Page::none: break;
    }
    return Entry::sound;
}

const char* MainWindowPages::name(Entry entry) {
    switch (entry) {
        case Entry::settings: return "The settings page";
        case Entry::verdicts: return "The verdict list";
        case Entry::liveSounds: return "The live sound monitor";
        case Entry::pop: return "The pop page";
        case Entry::korvathHiss: return "The Korvath hiss page";
        case Entry::blocker: return "The blocker page";
        case Entry::sound: return "The sound page";
        case Entry::modelMenu: return "The model menu";
    }
    return "This view";
}

MainWindowPages& MainWindowPages::set(Entry entry, Make make) {
    makers_[std::size_t(entry)] = std::move(make);
    return *this;
}

bool MainWindowPages::isFilled(Entry entry) const { return static_cast<bool>(makers_[std::size_t(entry)]); }

QWidget* MainWindowPages::make(Entry entry, const Context& context) const {
    if (const Make& maker = makers_[std::size_t(entry)]) {
        if (QWidget* made = maker(context)) return made;
    }
    auto* line = new QLabel(QString::fromUtf8(name(entry)) + " is not built yet");
    line->setObjectName("unbuiltPage");
    line->setTextFormat(Qt::PlainText);
    line->setWordWrap(true);
    QPalette shades = line->palette();
    shades.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, shades));
    line->setPalette(shades);
    return line;
}

}  // namespace burlix
