#include "tools/models/IndependentEvaluation.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "BurlixCore/runtime/RoviroModel.h"
#include "tools/models/RecognizerEvaluation.h"

namespace burlix::tools {

namespace {

constexpr double kRate = 16000.0;

struct Tally {
    std::size_t hits = 0;
    std::size_t clips = 0;
    void count(bool hit) {
        ++clips;
        hits += hit ? 1 : 0;
    }
};

std::string share(const Tally& tally) {
    if (tally.clips == 0) {
        return "-";
    }
    return fmt::format("{:.1f}% ({}/{})", 100.0 * static_cast<double>(tally.hits) / static_cast<double>(tally.clips),
                       tally.hits, tally.clips);
}

std::string snrName(const std::optional<double>& snr) { return snr ? fmt::format("{:.0f} dB", *snr) : "clean"; }

// The first detection of `label` while the sound lasts (from 30 ms before its onset to 30 ms
// after its end), as seconds from the onset.
std::optional<double> offsetDuring(const IndependentClip& clip, const ClipVerdict& verdict, const std::string& label) {
    const double onset = static_cast<double>(clip.clip.soundStart) / kRate;
    const double end = static_cast<double>(clip.clip.soundEnd) / kRate;
    for (const RecognizerDetection& detection : verdict.detections) {
        if (detection.label == label && detection.at >= onset - kOnTimeSeconds &&
            detection.at <= end + kOnTimeSeconds) {
            return detection.at - onset;
        }
    }
    return std::nullopt;
}

// A table of shares: one row per room and one for both, one column per SNR and one for all.
std::vector<std::string> snrTable(const std::string& title, const std::vector<IndependentClip>& clips,
                                  const std::string& family, const std::function<bool(std::size_t)>& hit) {
    const std::vector<std::optional<double>> snrs = independentSnrs();
    std::map<std::pair<int, int>, Tally> cells;  // (room 0/1/2 = dry/reverberant/all, snr index or size)
    for (std::size_t c = 0; c < clips.size(); ++c) {
        if (clips[c].family != family) {
            continue;
        }
        const auto column = static_cast<int>(std::find(snrs.begin(), snrs.end(), clips[c].snrDb) - snrs.begin());
        const int room = clips[c].reverberant ? 1 : 0;
        const bool h = hit(c);
        for (int r : {room, 2}) {
            cells[{r, column}].count(h);
            cells[{r, static_cast<int>(snrs.size())}].count(h);
        }
    }
    std::vector<std::string> lines;
    std::string header = fmt::format("  {:<38}", title);
    for (const auto& snr : snrs) {
        header += fmt::format(" {:>17}", snrName(snr));
    }
    lines.push_back(header + fmt::format(" {:>17}", "all"));
    const char* rooms[] = {"dry", "reverberant", "all rooms"};
    for (int r = 0; r < 3; ++r) {
        std::string line = fmt::format("    {:<36}", rooms[r]);
        for (std::size_t s = 0; s <= snrs.size(); ++s) {
            line += fmt::format(" {:>17}", share(cells[{r, static_cast<int>(s)}]));
        }
        lines.push_back(line);
    }
    return lines;
}

// One line of shares of `family`'s clips grouped by `keyOf` (groups in order of first appearance
// unless `order` names them); clips whose key is empty are left out.
std::string breakdown(const std::string& title, const std::vector<IndependentClip>& clips, const std::string& family,
                      const std::function<std::string(const IndependentClip&)>& keyOf,
                      const std::function<bool(std::size_t)>& hit, std::vector<std::string> order = {}) {
    std::map<std::string, Tally> tallies;
    for (std::size_t c = 0; c < clips.size(); ++c) {
        if (clips[c].family != family) {
            continue;
        }
        const std::string key = keyOf(clips[c]);
        if (key.empty()) {
            continue;
        }
        if (std::find(order.begin(), order.end(), key) == order.end()) {
            order.push_back(key);
        }
        tallies[key].count(hit(c));
    }
    std::string line = fmt::format("  {}:", title);
    for (const std::string& key : order) {
        if (tallies.contains(key)) {
            line += fmt::format(" {} {};", key, share(tallies[key]));
        }
    }
    return line;
}

// The ways a target sound's clips differ besides room and bed level, one line each.
std::vector<std::string> conditionLines(const std::string& what, const std::vector<IndependentClip>& clips,
                                        const std::string& family, const std::function<bool(std::size_t)>& hit) {
    const auto band = [](double value, double low, double high, const char* below, const char* between,
                         const char* above) {
        return std::string(value < low ? below : (value < high ? between : above));
    };
    return {
        breakdown(
            what + " by production", clips, family, [](const IndependentClip& clip) { return clip.production; }, hit),
        breakdown(what + " by level of the loudest 30 ms", clips, family,
                  [&](const IndependentClip& clip) {
                      return band(clip.clip.soundLevelDb, -32, -20, "below −32 dBFS", "−32 to −20 dBFS",
                                  "above −20 dBFS");
                  },
                  hit, {"below −32 dBFS", "−32 to −20 dBFS", "above −20 dBFS"}),
        breakdown(what + " by spectral tilt", clips, family,
                  [&](const IndependentClip& clip) {
                      return band(clip.tiltDbPerOctave, -2, 2, "dark (−6 to −2 dB/oct)", "even (−2 to +2)",
                                  "bright (+2 to +6)");
                  },
                  hit, {"dark (−6 to −2 dB/oct)", "even (−2 to +2)", "bright (+2 to +6)"}),
        breakdown(what + " by duration", clips, family,
                  [&](const IndependentClip& clip) {
                      return band(clip.durationFactor, 0.9, 1.25, "short (×0.6–0.9)", "typical (×0.9–1.25)",
                                  "long (×1.25–1.6)");
                  },
                  hit, {"short (×0.6–0.9)", "typical (×0.9–1.25)", "long (×1.25–1.6)"}),
        breakdown(
            what + " at 20 dB SNR or below by bed", clips, family,
            [](const IndependentClip& clip) { return clip.snrDb && *clip.snrDb <= 20 ? clip.bedKind : std::string(); },
            hit, {"room", "room+hum", "room+speech", "room+hum+speech"}),
        breakdown(what + " by microphone", clips, family, [](const IndependentClip& clip) { return clip.microphone; },
                  hit, {"studio", "headset", "headset, breath on it", "webcam", "laptop"}),
    };
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::lround(fraction * static_cast<double>(values.size() - 1)));
    return values[index];
}

}  // namespace

IndependentReport independentReport(const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                                    const std::vector<IndependentClip>& clips, const RecognizerTuning& tuning,
                                    const std::string& settingsName) {
    std::vector<const LabelledClip*> pointers;
    pointers.reserve(clips.size());
    for (const IndependentClip& clip : clips) {
        pointers.push_back(&clip.clip);
    }
    const std::vector<ClipVerdict> verdicts = judgeEachClip(model, choice, pointers, tuning);

    std::vector<std::string> lines;
    lines.push_back(
        fmt::format("{}: independent set, {} settings, on time = within ±30 ms of the onset", rawValue(choice), settingsName));

    // Pops.
    for (const std::string& line :
         snrTable("pops on time", clips, "pop", [&](std::size_t c) { return verdicts[c].onTime; })) {
        lines.push_back(line);
    }
    for (const std::string& row :
         conditionLines("pops on time", clips, "pop", [&](std::size_t c) { return verdicts[c].onTime; })) {
        lines.push_back(row);
    }
    Tally during;
    std::vector<double> offsets;
    for (std::size_t c = 0; c < clips.size(); ++c) {
        if (clips[c].family != "pop") {
            continue;
        }
        during.count(verdicts[c].during);
        if (const auto offset = offsetDuring(clips[c], verdicts[c], "pop")) {
            offsets.push_back(*offset * 1000.0);
        }
    }
    lines.push_back(fmt::format("  pops detected at any time during the sound: {}", share(during)));
    if (!offsets.empty()) {
        lines.push_back(
            fmt::format("  timing of pops during the sound: median {:+.1f} ms, 10th percentile {:+.1f} ms, "
                        "90th percentile {:+.1f} ms ({} detections)",
                        percentile(offsets, 0.5), percentile(offsets, 0.1), percentile(offsets, 0.9), offsets.size()));
    }

    // Clucks.
    const auto asCluck = [&](std::size_t c) {
        return offsetDuring(clips[c], verdicts[c], "cluck").has_value() &&
               !offsetDuring(clips[c], verdicts[c], "pop").has_value();
    };
    const auto asPop = [&](std::size_t c) { return offsetDuring(clips[c], verdicts[c], "pop").has_value(); };
    for (const std::string& row : snrTable("clucks recognised as clucks (no pop)", clips, "cluck", asCluck)) {
        lines.push_back(row);
    }
    for (const std::string& row : snrTable("clucks taken for pops", clips, "cluck", asPop)) {
        lines.push_back(row);
    }
    for (const std::string& row : conditionLines("clucks as clucks", clips, "cluck", asCluck)) {
        lines.push_back(row);
    }
    lines.push_back(breakdown(
        "clucks taken for pops by production", clips, "cluck",
        [](const IndependentClip& clip) { return clip.production; }, asPop));

    // Negatives: every detection is false.
    struct Falses {
        double seconds = 0;
        std::size_t detections = 0;
        std::size_t pops = 0;
        std::size_t clucks = 0;
        std::size_t clipsWithAny = 0;
        std::size_t clips = 0;
    };
    std::map<std::string, Falses> falses;
    std::vector<std::string> order;
    for (std::size_t c = 0; c < clips.size(); ++c) {
        const IndependentClip& clip = clips[c];
        if (clip.family == "pop" || clip.family == "cluck") {
            continue;
        }
        for (const std::string& key : {clip.family, clip.family + " (" + clip.production + ")"}) {
            if (!falses.contains(key)) {
                order.push_back(key);
            }
            Falses& f = falses[key];
            f.seconds += static_cast<double>(clip.clip.samples.size()) / kRate;
            f.detections += verdicts[c].detections.size();
            f.pops +=
                static_cast<std::size_t>(std::count_if(verdicts[c].detections.begin(), verdicts[c].detections.end(),
                                                       [](const RecognizerDetection& d) { return d.label == "pop"; }));
            f.clucks += static_cast<std::size_t>(
                std::count_if(verdicts[c].detections.begin(), verdicts[c].detections.end(),
                              [](const RecognizerDetection& d) { return d.label == "cluck"; }));
            f.clipsWithAny += verdicts[c].detections.empty() ? 0 : 1;
            ++f.clips;
        }
    }
    std::sort(order.begin(), order.end());
    lines.push_back("  false detections per minute (of them pops, clucks) on:");
    for (const std::string& key : order) {
        // A family made one way only needs no line for its one production.
        const std::size_t open = key.find(" (");
        if (open != std::string::npos && falses[key.substr(0, open)].clips == falses[key].clips) {
            continue;
        }
        const Falses& f = falses[key];
        const double minutes = f.seconds / 60.0;
        lines.push_back(
            fmt::format("    {:<36} {:6.2f}/min ({:.2f} pops/min, {:.2f} clucks/min), {} in {:.1f} min; "
                        "clips with any: {}/{}",
                        key, static_cast<double>(f.detections) / minutes, static_cast<double>(f.pops) / minutes,
                        static_cast<double>(f.clucks) / minutes, f.detections, minutes, f.clipsWithAny, f.clips));
    }

    // The figures the models are aimed at, in one line under the title.
    Tally popsAtTenOrMore, popsAtFive, clucksAsClucks;
    for (std::size_t c = 0; c < clips.size(); ++c) {
        if (clips[c].family == "pop") {
            (clips[c].snrDb && *clips[c].snrDb < 10 ? popsAtFive : popsAtTenOrMore).count(verdicts[c].onTime);
        } else if (clips[c].family == "cluck") {
            clucksAsClucks.count(asCluck(c));
        }
    }
    const auto perMinute = [&](std::initializer_list<const char*> families) {
        double seconds = 0;
        std::size_t detections = 0;
        for (const char* family : families) {
            seconds += falses[family].seconds;
            detections += falses[family].detections;
        }
        return seconds > 0 ? fmt::format("{:.2f}/min", static_cast<double>(detections) / (seconds / 60.0))
                           : std::string("-");
    };
    lines.insert(
        lines.begin() + 1,
        fmt::format("  aims: pops on time at ≥10 dB SNR {} (aim ≥95%), at 5 dB {} (aim ≥80%); clucks as clucks {} "
                    "(aim ≥90%); false detections on speech {}, typing and mouse {}, music {} (aim ≤1/min each)",
                    share(popsAtTenOrMore), share(popsAtFive), share(clucksAsClucks), perMinute({"speech"}),
                    perMinute({"typing", "mouse"}), perMinute({"music"})));

    IndependentReport report;
    report.lines = std::move(lines);
    report.clipLines.push_back(
        "clip\tfamily\tproduction\troom\tsnrDb\tbed\tmicrophone\tlevelDb\ttiltDbPerOctave\tduration\tsource\tonTime\t"
        "detections");
    for (std::size_t c = 0; c < clips.size(); ++c) {
        const IndependentClip& clip = clips[c];
        const double onset = static_cast<double>(clip.clip.soundStart) / kRate;
        std::string detections;
        for (const RecognizerDetection& detection : verdicts[c].detections) {
            detections += fmt::format("{}{}@{:+.0f}", detections.empty() ? "" : " ", detection.label,
                                      (detection.at - onset) * 1000.0);
        }
        report.clipLines.push_back(fmt::format(
            "{}\t{}\t{}\t{}\t{}\t{}\t{}\t{:.1f}\t{:.1f}\t{:.2f}\t{}\t{}\t{}", c, clip.family, clip.production,
            clip.reverberant ? "reverberant" : "dry", clip.snrDb ? fmt::format("{:.0f}", *clip.snrDb) : "clean",
            clip.bedKind, clip.microphone, clip.clip.soundLevelDb, clip.tiltDbPerOctave, clip.durationFactor,
            clip.source, verdicts[c].onTime ? "yes" : "no", detections));
    }
    return report;
}

}  // namespace burlix::tools
