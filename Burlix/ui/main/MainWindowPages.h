#pragma once
// MainWindowPages: the one place through which the main window gets the views that other parts
// of the program build: each page kind, and the sidebar's model menu, maps to a function that
// makes it. An entry nobody has filled yet makes one secondary line "<name> is not built yet"
// (the README lists them), so every tab shows something true.
//
// Main thread only. The functions are called each time a page is shown (every page is built
// anew) and hand over a parentless widget.
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "Burlix/controller/BurlixTab.h"
#include "Burlix/views/MainWindowModel.h"

class QWidget;

namespace burlix {

class BurlixController;
class ModelLibrary;

class MainWindowPages {
public:
    // What a made view is about: the controller (never null while making), the selected tab and
    // its sound where it has one.
    struct Context {
        std::shared_ptr<BurlixController> controller;
        BurlixTab tab;
        std::optional<RoviroSound> sound;
    };
    using Make = std::function<QWidget*(const Context&)>;

    // The entries: the seven page kinds and the model menu.
    enum class Entry { settings, verdicts, liveSounds, pop, korvathHiss, blocker, sound, modelMenu };
    static constexpr std::size_t entryCount = 8;
    static Entry entry(MainWindowModel::Page page);
    // What an unfilled entry's line calls it ("The verdict list").
    static const char* name(Entry entry);

    MainWindowPages& set(Entry entry, Make make);
    bool isFilled(Entry entry) const;
    // The entry's view, or its "… is not built yet" line (object name "unbuiltPage").
    QWidget* make(Entry entry, const Context& context) const;

private:
    std::array<Make, entryCount> makers_;
};

}  // namespace burlix
