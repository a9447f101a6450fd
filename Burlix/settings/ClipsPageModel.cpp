#include "Burlix/settings/ClipsPageModel.h"

#include <cmath>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "Platform/Dispatch.h"
#include "Platform/HotKeys.h"
#include "Platform/Text.h"

namespace burlix::ClipsPageModel {

std::string appleSpeechValueText(double value) {
    if (value >= 1) return "Keep all";
    return text::formatNumber(std::round(value * 100)) + "%";
}

std::string quietFloorText(double value) { return text::formatNumber(std::round(value * 10) / 10); }

std::string quietHitsHelp() {
    return fmt::format(
        "Observe only, never a command. A command sound that clears its confidence but is quieter than its power "
        "gate is saved to ~/Documents/Roviro Warehouse/<day>/Quiet. Windows too quiet to judge (power {} or less) "
        "are judged again boosted to power {}.",
        quietJudgedPower, quietJudgedPower);
}

std::string dropoutHelp(const BlockedClipCounts::Count& count) {
    return fmt::format(
        "When speech drops out for at most 0.5 s mid-conversation (speech for most of the last 5 s) and the gap "
        "isn't quiet, the gap goes to each day's Speech Dropouts folder, at most {} a day. {} today, {} in all.",
        dropoutDailyCap, count.today, count.total);
}

std::string missedCallSecondsLabel(double seconds) { return fmt::format("{} s", static_cast<long long>(seconds)); }

std::string dropoutSpacingLabel(double seconds) {
    if (seconds == 1) return "Every one";
    return fmt::format("One per {} s", static_cast<long long>(seconds));
}

std::optional<std::size_t> choiceIndex(std::span<const double> choices, double value) {
    for (std::size_t index = 0; index < choices.size(); ++index) {
        if (choices[index] == value) return index;
    }
    return std::nullopt;
}

bool meterShown(bool recordBackground, bool recordSpeech) { return recordBackground || recordSpeech; }

MeterLevels meterLevels(bool recordBackground, bool recordSpeech, double backgroundPower, double speechPower) {
    const auto speech = static_cast<float>(speechPower);
    const auto background = static_cast<float>(backgroundPower);
    return {recordSpeech ? speech : background, !recordSpeech || recordBackground ? background : speech};
}

std::optional<std::string> hotKeyNote(bool switchOn, std::optional<int> registrationError) {
    if (!switchOn || !registrationError) return std::nullopt;
    constexpr int badAccess = 10;  // the X error when another client holds the combination
    switch (*registrationError) {
        case HotKeys::noDisplay: return "Super+E could not be registered: there is no display.";
        case HotKeys::noSuchKey: return "Super+E could not be registered: the keyboard has no E key.";
        case badAccess: return "Super+E could not be registered: another program holds it.";
        default: return fmt::sprintf("Super+E could not be registered (X error %d).", *registrationError);
    }
}

std::optional<std::string> transcriptionNote(bool transcribeOn, bool keyMissing, const std::string& keyFile) {
    if (!transcribeOn || !keyMissing) return std::nullopt;
    return "Nothing is transcribed: the Model is OpenAI's and Burlix has no OpenAI key. Save one in OpenAI key below "
           "(kept in " + keyFile + "), or start Burlix with OPENAI_API_KEY set, or choose a Model on this computer.";
}

std::optional<std::string> flacStopNote(bool syncOn, const std::optional<std::string>& stoppedReason) {
    if (syncOn || !stoppedReason) return std::nullopt;
    return "Stopped: " + *stoppedReason;
}

std::optional<std::string> watcherNote(const json::Value& status) {
    const auto unavailable = status.is_object() ? status.find("unavailable") : status.end();
    if (status.is_object() && unavailable != status.end() && unavailable->is_number_integer() && unavailable->get<std::int64_t>() == 1) {
        return "clip watcher unavailable (1)";
    }
    return std::nullopt;
}

struct WatcherNotePoller::State {
    std::function<json::Value()> status;
    std::function<void(const std::optional<std::string>&)> show;
    std::optional<std::optional<std::string>> shown;

    void poll() {
        auto note = watcherNote(status());
        if (shown && *shown == note) return;
        shown = note;
        show(note);
    }
};

WatcherNotePoller::WatcherNotePoller(std::shared_ptr<Executor> target, std::function<json::Value()> status,
                                     std::function<void(const std::optional<std::string>&)> show)
    : state_(std::make_shared<State>(State{std::move(status), std::move(show), std::nullopt})) {
    state_->poll();
    timer_ = std::make_unique<Timer>(std::move(target), watcherPollSeconds, watcherPollSeconds,
                                     [weak = std::weak_ptr<State>(state_)] {
                                         if (const auto state = weak.lock()) state->poll();
                                     });
}

WatcherNotePoller::~WatcherNotePoller() {
    if (timer_) timer_->cancel();
}

}  // namespace burlix::ClipsPageModel
