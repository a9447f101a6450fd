#include "BurlixCore/support/ClockOffset.h"

#include "Platform/Text.h"

namespace burlix::ClockOffset {

std::string timestamp(std::chrono::system_clock::time_point date) {
    return text::iso8601(date, text::Zone::utc, text::FractionalSeconds::included);
}

}  // namespace burlix::ClockOffset
