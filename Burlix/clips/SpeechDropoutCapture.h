#pragma once
// SpeechDropoutCapture: the process-wide switch and throttle for saving a clip of each speech
// dropout the recogniser reports (filed by the pipeline in the day folder's "Speech Dropouts").
// The switch is a cached copy of the defaults key "captureSpeechDropout", read once on first use;
// the control socket and the settings page change it through `setEnabled`. Any thread.
#include <array>
#include <memory>

#include "Burlix/clips/BlockedClipCounts.h"
#include "Burlix/clips/CaptureThrottles.h"

namespace burlix {

class UserDefaults;

namespace SpeechDropoutCapture {

// The values offered for the defaults key "speechDropoutSpacing", in seconds.
inline constexpr std::array<double, 4> spacingChoices{1, 5, 10, 30};
// Used when "speechDropoutSpacing" is absent or not above 0.
inline constexpr double defaultSpacingSeconds = 30;

// Whether dropout clips are saved; false when the key is unset. The first call reads the key
// from `defaults` (the standard store when null); later calls return the cached value.
bool isEnabled(UserDefaults* defaults = nullptr);
// Replaces the cached switch (the caller writes the defaults key itself when it should last).
void setEnabled(bool enabled);
// One shared limit keyed by 0: 30 s apart, at most 1,000 clips a day.
std::shared_ptr<CaptureRateLimit<int>> limit();
// The spacing in force: "speechDropoutSpacing" when above 0, else 30 s.
double spacingSeconds(UserDefaults& defaults);

// The dropout clips under the clip root: names ending in ".flac" directly in "<day>/Speech
// Dropouts" of every day folder ("yyyy-MM-dd"), `today` only in the folder named `today`; 0 and
// 0 when nothing can be listed. Reads the disk: run it off the main thread.
BlockedClipCounts::Count count(const std::filesystem::path& clips, const std::string& today);

}  // namespace SpeechDropoutCapture
}  // namespace burlix
