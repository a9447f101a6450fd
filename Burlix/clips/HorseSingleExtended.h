#pragma once
// HorseSingleExtended: re-cuts a lone horse call's clip from the rolling audio buffer so that it
// reaches through the call window plus `horseSingleExtensionSeconds`, crash-safely. The request is
// staged and journaled (HorseSingleExtensionStaging); the new audio is written beside the clip as
// ".extending-<ID>.flac", marked with the intent attribute, swapped in atomically, recorded in the
// sidecar ("extended", "postTriggerSeconds", "audioSHA256"), and rolled back when the sidecar
// cannot say so. Every lone call, extended or not, then runs its follow-ups through the same
// request: the speech veto, a fresh transcript when the audio changed, and the durable note
// "extensionFollowups" in the sidecar.
//
// A crash in any state of `extend` is repaired by the next `apply` of the same request: before the
// swap the temporary file is written again; after it the clip's intent attribute says the audio is
// already new, so only the sidecar is written; after the sidecar the attribute goes and the old
// audio is retained in the clip recovery folder.
//
// Threads: `record`, `prepareForShutdown` and the waiting lone calls belong to the main actor;
// `apply` runs on the journal's apply queue for "clip-extension"; `extend` runs under the clip
// folder's tag lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/clips/HorseSingleExtensionStaging.h"
#include "Platform/Clock.h"

namespace burlix {
class UserDefaults;
}

namespace burlix::HorseSingleExtended {

inline constexpr const char* reason = "lone call: through the call window";
inline constexpr const char* settingKey = "horseSingleExtensionSeconds";
// The longest extension the setting allows, in seconds.
inline constexpr double maximumSeconds = 2;
// How long after the call a request waits before it acts, so the clip is saved and filed first.
inline constexpr double followupDelay = 8.5;
// The lone call's audio is asked for this long after its extended end, in seconds.
inline constexpr double historyMargin = 0.2;

// The lone call's audio: a span in uptime seconds, and a completion that receives mono 44.1 kHz
// samples of it (none, or empty, when the buffer no longer holds it) on the source's own thread.
using Source = std::function<void(double from, double to, std::function<void(std::optional<std::vector<float>>)> done)>;

// The extended attribute that marks a clip whose audio request `id` replaced: the bundle
// identifier + ".extension-intent", holding the identifier's canonical text.
std::string intentAttributeName();

// The extension length: a number (not a Boolean), finite, from 0 to 2; anything else is 0.
double seconds(const UserDefaults& defaults);

// A lone call: with an extension length above 0 it waits on the main actor until its extended end
// (+0.2 s), then asks `history` for its audio and stages the request; otherwise (and for call
// times that are not finite) it stages a follow-ups-only request at once. Main actor.
void record(const std::string& sound, double first, Clock::Date detectedAt, double window, Source history);

// Asks for the audio of every waiting lone call whose extended end has passed; the others keep
// waiting. Main actor.
void prepareForShutdown();

// On the main actor issues what has ended, then takes the staging's checkpoint: the requests not
// yet journaled. `done` runs on the staging's queue. Any thread.
void checkpoint(std::function<void(std::int64_t)> done);

// The journal handler's work for one request: true when it is finished (extended or not, its
// follow-ups done and recorded, the staging cleared); false to be tried again.
bool apply(const HorseSingleExtensionStaging::Request& request, HorseSingleExtensionStaging& store);

// The staging the lone calls go to; unset: `HorseSingleExtensionStaging::shared()`. Tests set it.
inline std::function<HorseSingleExtensionStaging&()> staging;

// Refreshes a clip's transcript after its audio changed: installed by the transcription service;
// unset: the old transcript stays.
inline std::function<void(const std::filesystem::path& clip, const std::filesystem::path& sidecar)> transcribe;

// A test seam: called inside `extend` after each state is durable, so that a test can stop the
// process exactly there. Never set by the program.
enum class Step { temporaryWritten, anchored, swapped, sidecarWritten, attributeRemoved };
inline std::function<void(Step)> testHook;

// The number of lone calls waiting for their extended end. Main actor.
std::size_t waitingCount();

}  // namespace burlix::HorseSingleExtended
