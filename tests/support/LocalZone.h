#pragma once
// Pins the process's local time zone for one test and puts the previous one back, so that day
// names, clip names and dates made in local time are the same on every machine.
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace burlix::test {

class LocalZone {
public:
    // `zone` in the TZ variable's syntax, e.g. "UTC0" or "EST5".
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~LocalZone() {
        if (previous_) ::setenv("TZ", previous_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace burlix::test
