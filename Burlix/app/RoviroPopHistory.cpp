// The model pop history: reading day files of the detection history, and the nearest pop.
#include "Burlix/app/RoviroPopHistory.h"

#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Burlix/review/DetectionHistory.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Text.h"

namespace burlix {

namespace {

constexpr double secondsPerDay = 86'400;

// One line's pop, when the line is a pop record of the noise model with a time and a confidence.
std::optional<RoviroPopHistory::Pop> popOf(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Value& record = *parsed;
    const auto sound = record.find("sound");
    if (sound == record.end() || !sound->is_string() || sound->get<std::string>() != "pop") return std::nullopt;
    // The template recogniser's own detections are not the model's.
    const auto model = record.find("model");
    if (model != record.end() && model->is_string() && model->get<std::string>() == "korvath") return std::nullopt;
    const auto at = record.find("detectedAtSeconds");
    if (at == record.end() || !at->is_number()) return std::nullopt;
    const auto confidence = record.find("confidence");
    if (confidence == record.end() || !confidence->is_number()) return std::nullopt;

    RoviroPopHistory::Pop pop;
    pop.at = at->get<double>();
    pop.confidence = static_cast<float>(confidence->get<double>());
    const auto outcome = record.find("outcome");
    pop.outcome = outcome != record.end() && outcome->is_string() ? outcome->get<std::string>() : "reported";
    const auto reason = record.find("reason");
    if (reason != record.end() && reason->is_string()) pop.reason = reason->get<std::string>();
    return pop;
}

}  // namespace

RoviroPopHistory::RoviroPopHistory(std::filesystem::path detections) : detections_(std::move(detections)) {}

std::filesystem::path RoviroPopHistory::standardFolder() { return TestRun::applicationSupport() / "Burlix" / "Detections"; }

const std::vector<RoviroPopHistory::Pop>& RoviroPopHistory::load(const std::filesystem::path& dayFile) {
    const std::string key = dayFile.filename().string();
    if (const auto cached = days_.find(key); cached != days_.end()) return cached->second;

    std::vector<Pop> pops;
    const auto text = readFileContents(dayFile, largestDayFileBytes);
    if (text) {
        std::string_view rest = *text;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            // Line by line: a last line torn inside a character (a write cut short) costs only
            // itself, not the day.
            if (line.empty() || !text::isValidUTF8(line)) continue;
            if (auto pop = popOf(line)) pops.push_back(std::move(*pop));
        }
    }
    return days_.emplace(key, std::move(pops)).first->second;
}

std::optional<RoviroPopHistory::Pop> RoviroPopHistory::pop(double seconds) {
    // A time no date can hold (not finite, centuries away) has no day file.
    if (!dateFromUnixSeconds(seconds - secondsPerDay) || !dateFromUnixSeconds(seconds + secondsPerDay)) {
        return std::nullopt;
    }
    std::optional<Pop> chosen;
    double chosenDistance = 0;
    for (const double offset : {-1.0, 0.0, 1.0}) {
        const auto date = dateFromUnixSeconds(seconds + offset * secondsPerDay);
        for (const Pop& pop : load(detections_ / (DetectionHistory::dayName(*date) + ".ndjson"))) {
            if (pop.outcome == "accepted" || used_.contains(pop.at)) continue;
            const double distance = std::fabs(pop.at - seconds);
            if (!(distance <= nearSeconds)) continue;
            if (!chosen || distance < chosenDistance) {
                chosen = pop;
                chosenDistance = distance;
            }
        }
    }
    if (chosen) used_.insert(chosen->at);
    return chosen;
}

}  // namespace burlix
