#pragma once
// LocalTranscription: one clip file turned into plain text on this computer, without any
// network service, for callers on background queues (the clip transcriber and its backfill, the
// naming of warehouse speech samples, the --apple-tag mode). The caller's thread is blocked until
// the engine has read the whole clip.
//
// Both engine names ("apple-speech" and "apple-dictation") run the on-device speech engine
// (`SpeechEngine`, pocketsphinx); "apple-dictation" asks it for dictation, every other name for
// transcription. The transcript is the engine's final texts joined by single spaces and trimmed;
// when it gave no final text, its newest partial text, trimmed; possibly empty (no words heard).
// Nothing (nil) when anything failed: the file is missing or unreadable, the engine has no model
// or refused the audio. Nothing is logged. Calls may run at once on any threads.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Platform/SpeechEngine.h"

namespace burlix::LocalTranscription {

// The engine identifier that selects the dictation preset; any other selects transcription.
inline constexpr std::string_view dictationID = "apple-dictation";

// Transcribes `clip` with the process's on-device engine (`SpeechEngine::pocketsphinx()`). With
// `cpuBucket`, the calling thread's CPU time for the whole call is charged to it, and each step
// (reading, choosing the preset, decoding, composing) once more as a call of its own.
std::optional<std::string> transcribe(const std::filesystem::path& clip, std::string_view id,
                                      std::optional<CPULedger::Bucket> cpuBucket = std::nullopt);
// The same with the engine given (nullptr: no model, nil).
std::optional<std::string> transcribe(const std::filesystem::path& clip, std::string_view id,
                                      std::optional<CPULedger::Bucket> cpuBucket, SpeechEngine* engine);

// Runs `body`, inside a ledger scope on `bucket` when one is given; its value passes through.
template <class Body>
decltype(auto) measureCPU(const std::optional<CPULedger::Bucket>& bucket, Body&& body) {
    if (!bucket) return std::forward<Body>(body)();
    return CPULedger::shared().measure(*bucket, std::forward<Body>(body));
}

}  // namespace burlix::LocalTranscription
