#pragma once
// ClipsPageModel: what the settings window's Clips page computes without Qt: the value texts of
// its sliders, the help texts built from numbers, the live power meter's two levels, which choice
// of a fixed list a stored value selects, the FLAC stop note and the clip watcher's note (polled
// every 2 s while the page shows).
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Burlix/app/MissedCall.h"
#include "Burlix/clips/BlockedClipCounts.h"
#include "Platform/Json.h"

namespace burlix {
class Executor;
class Timer;
}  // namespace burlix

namespace burlix::ClipsPageModel {

// "Save the last": the missed-call lookbacks the page offers.
inline constexpr const auto& missedCallSecondsChoices = MissedCall::secondsChoices;
// The ranges of the two sliders.
inline constexpr double appleSpeechMinimum = 0.05, appleSpeechMaximum = 1;
inline constexpr double quietFloorMinimum = 1, quietFloorMaximum = 14, quietFloorStep = 0.5;
// The windows judged again boosted, and the daily cap of dropout clips, as the help texts say.
inline constexpr int quietJudgedPower = 15;
inline constexpr int dropoutDailyCap = 1000;
inline constexpr double watcherPollSeconds = 2;

// "Keep all" at 1 or more; otherwise a whole percentage in the user's locale ("50%", "5%").
std::string appleSpeechValueText(double value);
// The number with at most one decimal in the user's locale ("3", "2.5").
std::string quietFloorText(double value);
// "Record quiet hits"'s help.
std::string quietHitsHelp();
// The dropout "Record" toggle's help, ending "… 1000 a day. 2 today, 17 in all."
std::string dropoutHelp(const BlockedClipCounts::Count& count);
// "4 s" … "8 s"; "Every one" and "One per 5 s".
std::string missedCallSecondsLabel(double seconds);
std::string dropoutSpacingLabel(double seconds);

// The index of the choice equal to `value`; none for a value outside the list (nothing selected).
std::optional<std::size_t> choiceIndex(std::span<const double> choices, double value);

// The power meter: shown while either harvest is on. Solid: speech's power when speech is on,
// else background's; dashed: background's when speech is off or both are on, else speech's.
struct MeterLevels {
    float solid = 0;
    float dashed = 0;
    friend bool operator==(const MeterLevels&, const MeterLevels&) = default;
};
bool meterShown(bool recordBackground, bool recordSpeech);
MeterLevels meterLevels(bool recordBackground, bool recordSpeech, double backgroundPower, double speechPower);

// Beside "Super+E records a missed call": why the switch is on but Super+E is not held, from the
// status of its last registration (`HotKeys`' answers); none while it holds or the switch is off.
std::optional<std::string> hotKeyNote(bool switchOn, std::optional<int> registrationError);

// Under "Transcribe new clips": while it is on but does nothing, because the chosen Model is one of
// OpenAI's and no key is found (`keyMissing`), where the key goes: the OpenAI key field below
// (which stores it in `keyFile`), or OPENAI_API_KEY in Burlix's environment, or a Model on this
// computer. None otherwise.
std::optional<std::string> transcriptionNote(bool transcribeOn, bool keyMissing, const std::string& keyFile);

// "Stopped: <reason>" while sync is off and a reason is stored; none otherwise.
std::optional<std::string> flacStopNote(bool syncOn, const std::optional<std::string>& stoppedReason);
// "clip watcher unavailable (1)" when the watcher's status says "unavailable": 1; none otherwise.
std::optional<std::string> watcherNote(const json::Value& status);

// Reads the watcher's status at once and every 2 s on `target` while alive, and hands the note to
// `show` whenever it changes (the first reading always).
class WatcherNotePoller {
public:
    WatcherNotePoller(std::shared_ptr<Executor> target, std::function<json::Value()> status,
                      std::function<void(const std::optional<std::string>&)> show);
    ~WatcherNotePoller();
    WatcherNotePoller(const WatcherNotePoller&) = delete;
    WatcherNotePoller& operator=(const WatcherNotePoller&) = delete;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<Timer> timer_;
};

}  // namespace burlix::ClipsPageModel
