#pragma once
// Labelled sections of long main-thread work, so that a watch of the main thread can name the
// work a stall overlapped. `MainThreadSections` is what such a watch offers (the program's is
// MainThreadWatch); `WatchSection` is one section that ends when the scope ends, so that every
// exit of long main-actor work closes it. The label is a builder the watch runs under its lock,
// after pruning, so that naming costs nothing without a watch. Without a watch it does nothing.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace burlix {

class MainThreadSections {
public:
    // Opens a section named by `label` and returns its id. On the main actor.
    virtual std::int64_t begin(const std::function<std::string()>& label) = 0;
    // Closes the section `id`. On the main actor.
    virtual void end(std::int64_t id) = 0;

protected:
    ~MainThreadSections() = default;
};

class WatchSection {
public:
    // `label` is a callable returning the label's text.
    template <class Label>
    WatchSection(MainThreadSections* watch, Label&& label) : watch_(watch) {
        if (watch_ != nullptr) id_ = watch_->begin(std::forward<Label>(label));
    }
    ~WatchSection() { close(); }
    // Ends the section early; later calls do nothing.
    void close() {
        if (watch_ != nullptr) watch_->end(id_);
        watch_ = nullptr;
    }
    WatchSection(const WatchSection&) = delete;
    WatchSection& operator=(const WatchSection&) = delete;

private:
    MainThreadSections* watch_;
    std::int64_t id_ = 0;
};

}  // namespace burlix
