#include "Burlix/app/FrameDumpMode.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Burlix/app/ClipReplay.h"
#include "Burlix/app/ReplayPrivacy.h"
#include "Platform/Json.h"

namespace burlix::FrameDump {

namespace {

constexpr int maximumPhases = 8;
// Each phase drops an eighth of the 240-sample hop more than the one before, however many
// phases are asked for.
constexpr std::int64_t phaseDropSamples = 30;

struct Options {
    std::optional<std::string> model;
    int phases = 1;
    PopExplainer::GateOffsets gateOffsets;
    bool roomRelativeDip = false;
    std::vector<std::string> files;
};

// The phase count an argument asks for: 1…8, and 1 for anything that is no whole number.
int phaseCount(const std::optional<std::string>& argument) {
    if (!argument) return 1;
    const auto count = ReplayModeArguments::wholeNumber(*argument);
    if (!count) return 1;
    return static_cast<int>(std::clamp<std::int64_t>(*count, 1, maximumPhases));
}

json::Value frameLine(const ReplayClipIdentity& identity, int phase, const PopExplainer::LoadedModel& loaded,
                      const std::vector<std::string>& labels, float powerScale, bool roomRelativeDip,
                      const std::vector<PopExplainer::ScoredFrame>& frames) {
    json::Value rows = json::Value::array();
    for (const auto& frame : frames) {
        json::Value row = json::Value::array();
        row.push_back(frame.time);
        row.push_back(static_cast<double>(frame.power));
        for (float score : frame.scores) row.push_back(static_cast<double>(score));
        rows.push_back(std::move(row));
    }
    return json::Value{
        {"file", identity.clipID},
        {"argumentIndex", identity.argumentIndex},
        {"phase", phase},
        {"model", loaded.title},
        {"labels", labels},
        {"powerScale", static_cast<double>(powerScale)},
        {"roomRelativeDip", roomRelativeDip},
        {"frames", std::move(rows)},
    };
}

}  // namespace

std::optional<std::int32_t> run(const std::vector<std::string>& arguments, const UserDefaults& defaults,
                                const ReplayModeStreams& streams) {
    if (arguments.empty() || arguments.front() != "--dump-frames") return std::nullopt;
    // This mode only reads the user's settings: whatever it finds, it writes nothing back.
    UserDefaults::writeNothingInThisProcess();

    Options options;
    options.roomRelativeDip = defaults.boolean("roomRelativeDip").value_or(false);
    // An option's value is always the next argument, whatever it looks like.
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        const bool hasValue = index + 1 < arguments.size();
        if (argument == "--model" || argument == "-m") {
            options.model = hasValue ? std::optional(arguments[++index]) : std::nullopt;
        } else if (argument == "--phases" || argument == "-n") {
            options.phases = phaseCount(hasValue ? std::optional(arguments[++index]) : std::nullopt);
        } else if (argument == "--gate-offset-db" || argument == "-g") {
            if (!hasValue || !ReplayModeArguments::addGateOffset(arguments[++index],
                                                                 ReplayModeArguments::GateOffsetSplit::firstEquals,
                                                                 options.gateOffsets)) {
                streams.errorLine(gateOffsetMessage);
                return 1;
            }
        } else if (argument == "--room-relative-dip" || argument == "-r") {
            options.roomRelativeDip = true;
        } else if (argument == "--no-room-relative-dip") {
            options.roomRelativeDip = false;
        } else if (argument == "-h" || argument == "--help") {
            streams.line(usageLine);
            streams.line(legendLine);
            return 0;
        } else {
            options.files.push_back(argument);
        }
    }

    if (options.model == "shadow") {
        options.model = PopExplainer::primaryShadowName(defaults, streams.out);
        if (!options.model) return 1;
    }
    const auto loaded = PopExplainer::load(options.model, false, defaults, streams.out);
    if (!loaded) return 1;
    const auto labels = ReplayLabelOutput::labels(loaded->model->labels());

    for (std::size_t fileIndex = 0; fileIndex < options.files.size(); ++fileIndex) {
        const auto clip = ReplayModeArguments::clipPath(options.files[fileIndex]);
        const ReplayClipIdentity identity(clip, static_cast<int>(fileIndex + 1));
        // Each clip's lines are made whole before any is printed, so a clip that runs out of
        // memory part-way shows only its failure line.
        std::vector<std::string> lines;
        const bool replayed = PopExplainer::withinMemory([&] {
            const auto samples = PopExplainer::samples(clip);
            if (!samples) return false;
            const float powerScale = PopExplainer::powerScale(clip, options.gateOffsets, defaults);
            for (int phase = 0; phase < options.phases; ++phase) {
                const std::int64_t drop = phase * phaseDropSamples;
                const auto frames =
                    PopExplainer::scorePass(phaseSamples(*samples, drop), drop, *loaded->model, powerScale);
                // A line that cannot be written as JSON (a value that is not finite) is left out.
                if (auto text = json::compact(
                        frameLine(identity, phase, *loaded, labels, powerScale, options.roomRelativeDip, frames))) {
                    lines.push_back(std::move(*text));
                }
            }
            return true;
        });
        if (!replayed) {
            streams.reportReadFailure(identity);
            continue;
        }
        for (const auto& line : lines) streams.line(line);
    }
    return 0;
}

}  // namespace burlix::FrameDump
