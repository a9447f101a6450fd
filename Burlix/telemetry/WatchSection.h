#pragma once
// WatchSection: a labelled main-thread-watch section that ends when the scope ends, so that
// every exit of long main-actor work closes it. The label is a builder the watch runs under its
// lock, after pruning, so that naming costs nothing without a watch. Without a watch it does
// nothing.
#include <cstdint>
#include <string>
#include <utility>

#include "Burlix/telemetry/MainThreadWatch.h"

namespace burlix {

class WatchSection {
public:
    // `label` is a callable returning the label's text.
    template <class Label>
    WatchSection(MainThreadWatch* watch, Label&& label) : watch_(watch) {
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
    MainThreadWatch* watch_;
    std::int64_t id_ = 0;
};

}  // namespace burlix
