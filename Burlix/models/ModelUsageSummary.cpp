// The model usage ledger condensed for one model, and put into words.
#include <cmath>

#include <fmt/format.h>

#include "Burlix/models/ModelUsage.h"
#include "Platform/LocaleDates.h"
#include "Platform/Text.h"

namespace burlix {
namespace {

// The start of the day "yyyy-MM-dd" in the current time zone; none for any other text or a day
// that does not exist.
std::optional<Clock::Date> dayStart(const std::string& day) {
    if (!ModelUsageDay::isDay(day)) return std::nullopt;
    return text::localMidnight(std::stoi(day.substr(0, 4)), std::stoi(day.substr(5, 2)), std::stoi(day.substr(8, 2)));
}

// "Mar 5" in the user's locale.
std::string dayForm(Clock::Date date) { return text::formatDate(date, "MMMd"); }

// "Mar 5, 3:05 PM" in the user's locale (its own order, separators and hour cycle).
std::string momentForm(Clock::Date date) { return text::formatDate(date, "MMMdjmm"); }

std::string daySpanWords(double seconds) {
    const double days = seconds / 86'400;
    if (days < 1) return "under a day";
    if (days < 1.5) return "1 day";
    return fmt::format("{} days", static_cast<long long>(std::round(days)));  // halves away from zero
}

double secondsBetween(Clock::Date from, Clock::Date to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

ModelUsage::Summary ModelUsage::summary(std::string_view key) const {
    Summary result;
    const Identity identity = Identity::legacy(key);
    if (identity.kind == Identity::Kind::quarantined) return result;

    const auto& list = *events;
    for (std::size_t index = 0; index < list.size(); ++index) {
        if (list[index].identity != identity) continue;
        std::optional<Clock::Date> end;
        if (index + 1 < list.size()) end = list[index + 1].at;
        result.spans.push_back({list[index].at, end});
    }
    // clipDays is ordered by day string, so the first and last clip days fall out in order.
    for (const auto& [day, models] : *clipDays) {
        auto found = models.find(identity);
        if (found == models.end()) continue;
        result.detections += found->second.detections;
        if (found->second.captures <= 0) continue;
        ++result.clipDays;
        if (!result.firstClipDay) result.firstClipDay = day;
        result.lastClipDay = day;
    }
    return result;
}

std::vector<std::string> ModelUsage::lines(const Summary& summary, Clock::Date now) {
    std::vector<std::string> result;
    if (!summary.spans.empty()) {
        double total = 0;
        for (const Span& span : summary.spans) total += secondsBetween(span.start, span.end.value_or(now));
        const Span& last = summary.spans.back();
        if (summary.spans.size() == 1) {
            if (!last.end) {
                result.push_back(fmt::format("Live since {} ({})", momentForm(last.start), daySpanWords(total)));
            } else {
                result.push_back(fmt::format("Live {} \u2013 {} ({})", dayForm(last.start), dayForm(*last.end),
                                             daySpanWords(total)));
            }
        } else {
            std::string line = fmt::format("Live {} times, {} in all", summary.spans.size(), daySpanWords(total));
            line += last.end ? ", last until " + dayForm(*last.end) : std::string(", live now");
            result.push_back(std::move(line));
        }
    }
    if (summary.clipDays >= 1 && summary.firstClipDay && summary.lastClipDay) {
        const auto first = dayStart(*summary.firstClipDay);
        const auto lastDay = dayStart(*summary.lastClipDay);
        if (first && lastDay) {
            const std::string range =
                *first == *lastDay ? dayForm(*first) : dayForm(*first) + " \u2013 " + dayForm(*lastDay);
            result.push_back(fmt::format("Ran on {} {}, {} \u00b7 {} {}", summary.clipDays,
                                         summary.clipDays == 1 ? "day" : "days", range,
                                         text::formatNumber(static_cast<double>(summary.detections)),
                                         summary.detections == 1 ? "detection" : "detections"));
        }
    }
    return result;
}

}  // namespace burlix
