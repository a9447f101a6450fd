#include "BurlixCore/support/ClockOffset.h"

#include <nlohmann/json.hpp>

#include "Platform/Text.h"

namespace burlix {

std::string ClockOffset::timestamp(std::chrono::system_clock::time_point date) {
    return text::iso8601(date, text::Zone::utc, text::FractionalSeconds::included);
}

nlohmann::json ClockOffset::toJSON() const {
    nlohmann::json object = nlohmann::json::object();
    object["source"] = source;
    object["offsetMs"] = offsetMs ? nlohmann::json(*offsetMs) : nlohmann::json(nullptr);
    if (rttMs) object["rttMs"] = *rttMs;
    if (measuredAt) object["measuredAt"] = *measuredAt;
    return object;
}

}  // namespace burlix
