#include "Burlix/app/MissedCall.h"

#include <algorithm>
#include <cmath>
#include <thread>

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

}  // namespace burlix::MissedCall
