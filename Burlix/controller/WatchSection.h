#pragma once
// WatchSection: a labelled main-thread-watch section that ends when the scope ends, so that
// every exit of long main-actor work closes it. Without a watch it does nothing.
#include <cstdint>
#include <string>

#include "Burlix/app/MainThreadWatch.h"

namespace burlix {

class WatchSection {
public:
    WatchSection(MainThreadWatch* watch, std::string label) : watch_(watch) {
        if (watch_ != nullptr) id_ = watch_->begin([&label] { return label; });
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
