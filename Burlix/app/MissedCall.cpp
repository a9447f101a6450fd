#include "Burlix/app/MissedCall.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "Burlix/app/MissedCallLocator.h"
#include "Burlix/clips/ClipIndex.h"
#include "Burlix/clips/HorseSingles.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/SidecarFiles.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "Platform/Bundle.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"

namespace fs = std::filesystem;

namespace burlix::MissedCall {
namespace {

constexpr double pollSeconds = 0.5;

bool switchedOn(const char* key) { return UserDefaults::standard().boolean(key).value_or(true); }

// A horse call is settled once its sequence has an outcome that will not move it any more: not
// "lone", or "lone" and already filed into "Horse Singles".
bool isSettled(const fs::path& clip) {
    const auto sidecar = SidecarFiles::readObject(CaptureLayout::metadataURL(clip));
    if (!sidecar) return false;
    const auto sequence = sidecar->find("sequence");
    if (sequence == sidecar->end() || !sequence->is_object()) return false;
    const auto outcome = sequence->find("outcome");
    if (outcome == sequence->end() || !outcome->is_string()) return false;
    return outcome->get<std::string>() != "lone" || clip.parent_path().filename() == HorseSingles::folderName;
}

}  // namespace

double lookbackSeconds() {
    constexpr double fallback = 6;
    const auto stored = UserDefaults::standard().number(lookbackSecondsKey);
    if (!stored || !std::isfinite(*stored)) return fallback;
    return std::clamp(*stored, 1.0, 8.0);
}

bool isHotKeyEnabled() { return switchedOn(hotKeyEnabledKey); }

bool opensFolder() { return switchedOn(opensFolderKey); }

SerialQueue& locatorQueue() {
    static SerialQueue* queue = new SerialQueue(std::string(Bundle::identifier) + ".missed-call");
    return *queue;
}

HorseCallServices HorseCallServices::standard() {
    static const SystemClock systemClock;
    return HorseCallServices{
        .listing = [](Date from, Date to) { return ClipIndex::shared().clips(RoviroSound::horseCall.rawValue(), from, to); },
        .clock = &systemClock,
        .sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }};
}

std::vector<fs::path> heardHorseCalls(HorseCallServices::Date from, HorseCallServices::Date to, double settleSeconds,
                                      const HorseCallServices& services) {
    const auto list = [&] {
        auto clips = services.listing(from, to);
        std::erase_if(clips, [](const fs::path& clip) {
            return MissedCallLocator::Heard::isHeldBack(clip.parent_path().filename().string());
        });
        return clips;
    };
    const double settle = std::isfinite(settleSeconds) ? std::clamp(settleSeconds, 0.0, 3600.0) : 0.0;
    const double deadline = services.clock->uptime() + settle;
    auto clips = list();
    while (!clips.empty() && !std::ranges::all_of(clips, isSettled) && services.clock->uptime() < deadline) {
        services.sleep(pollSeconds);
        clips = list();
    }
    std::erase_if(clips, [](const fs::path& clip) {
        std::error_code error;
        return !fs::exists(clip, error);
    });
    return clips;
}

namespace {

// Whole seconds of a lookback, truncated.
long long wholeSeconds(double seconds) {
    return std::isfinite(seconds) ? static_cast<long long>(std::clamp(seconds, -1e9, 1e9)) : 0;
}

bool heardOutsideHeldBack(const MissedCallLocator::Candidate& candidate) {
    return candidate.heard && !MissedCallLocator::Heard::isHeldBack(candidate.heard->folder);
}

}  // namespace

Notice pressNotice(double seconds) { return {"Missed", fmt::format("saving last {} s", wholeSeconds(seconds)), true}; }

Notice notSavedNotice() { return {"Not saved", "no audio", false}; }

Notice savedNotice(double seconds) { return {"Missed", fmt::format("last {} s", wholeSeconds(seconds)), true}; }

Notice heldNotice(std::string_view reason) {
    const char* wait = "waits for the clips folder";
    if (reason == "disk-full") {
        wait = "waits for room";
    } else if (reason == "io-error") {
        wait = "waits for the disk";
    }
    return {"Not saved yet", wait, false};
}

Notice explainedNotice(const std::optional<MissedCallLocator::Explained>& explained) {
    if (explained) {
        for (const auto& candidate : explained->candidates) {
            if (heardOutsideHeldBack(candidate)) {
                return {"Heard", candidate.sound + " · " + MissedCallLocator::Heard::place(candidate.heard->folder), true};
            }
        }
    }
    if (!explained) return {"Saved", "not rescored", true};
    if (explained->candidates.empty()) return {"Saved", "no candidates", true};
    return {"Saved", fmt::format("{} candidates", explained->candidates.size()), true};
}

std::string savedLine(const fs::path& folder, const std::optional<MissedCallLocator::Explained>& explained) {
    std::vector<std::string> entries;
    if (explained) {
        for (const auto& candidate : explained->candidates) {
            std::string entry = fmt::sprintf("%s @ %.2f s", candidate.sound, candidate.offset);
            if (candidate.score) entry += fmt::sprintf(" %.3f", *candidate.score);
            entries.push_back(std::move(entry));
        }
    }
    return fmt::format("[Burlix] Missed call saved: {} ({} candidates: {})", folder.string(), entries.size(),
                       fmt::join(entries, "; "));
}

std::string heldWait(std::string_view reason) {
    const char* why = "the clips folder cannot be written; the save waits until it can";
    if (reason == "disk-full") {
        why = "the disk is full; the save waits for room";
    } else if (reason == "io-error") {
        why = "the disk fails to write; the save waits until it writes again";
    }
    return fmt::format("{}, then writes the clip and its candidates", why);
}

std::string heldLine(const fs::path& folder, std::string_view reason) {
    return fmt::format("[Burlix] Missed call held ({}): {}; {}", reason, folder.empty() ? "(no folder yet)" : folder.string(),
                       heldWait(reason));
}

std::string timingLine(double save, double rescore, double settle, std::size_t revealed) {
    return fmt::sprintf("[Burlix] Missed call timing: save %.2f s, rescore %.2f s, settle %.2f s; revealing %d already heard",
                        save, rescore, settle, static_cast<int>(revealed));
}

std::vector<fs::path> revealList(const std::vector<fs::path>& horseCalls,
                                 const std::optional<MissedCallLocator::Explained>& explained, const fs::path& day,
                                 const std::function<bool(const fs::path&)>& exists) {
    std::vector<fs::path> reveal;
    const auto add = [&](const fs::path& clip) {
        if (std::ranges::find(reveal, clip) == reveal.end()) reveal.push_back(clip);
    };
    for (const auto& clip : horseCalls) add(clip);
    if (!explained) return reveal;
    for (const auto& candidate : explained->candidates) {
        // Horse calls of the window come from the clip index, already settled.
        if (!heardOutsideHeldBack(candidate) || candidate.sound == RoviroSound::horseCall.rawValue()) continue;
        const fs::path folder = candidate.heard->folder.empty() ? day : day / candidate.heard->folder;
        const fs::path clip = folder / candidate.heard->file;
        if (exists(clip)) add(clip);
    }
    return reveal;
}

Point noticeAnchor(Point pointer) { return {pointer.x, pointer.y + 56 + 4 - 34}; }

ScreenPoint noticeAnchorOnScreen(ScreenPoint pointer) {
    const Point above = noticeAnchor(Point{pointer.x, -pointer.y});
    return {above.x, -above.y};
}

}  // namespace burlix::MissedCall
