#include "Burlix/clips/LocalTranscription.h"

#include <vector>

#include "Burlix/app/ClipReplay.h"

namespace burlix::LocalTranscription {

namespace {

std::string localTranscriptTrimmed(std::string_view text) {
    constexpr std::string_view blank = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blank);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blank);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::optional<std::string> transcribe(const std::filesystem::path& clip, std::string_view id,
                                      std::optional<CPULedger::Bucket> cpuBucket) {
    const std::shared_ptr<SpeechEngine> engine = SpeechEngine::pocketsphinx();
    return transcribe(clip, id, cpuBucket, engine.get());
}

std::optional<std::string> transcribe(const std::filesystem::path& clip, std::string_view id,
                                      std::optional<CPULedger::Bucket> cpuBucket, SpeechEngine* engine) {
    return measureCPU(cpuBucket, [&]() -> std::optional<std::string> {
        const std::optional<std::vector<float>> samples =
            measureCPU(cpuBucket, [&] { return PopExplainer::samples(clip); });
        if (!samples) return std::nullopt;
        const SpeechEngine::Preset preset = measureCPU(cpuBucket, [&] {
            return id == dictationID ? SpeechEngine::Preset::progressiveShortDictation
                                     : SpeechEngine::Preset::transcription;
        });
        if (engine == nullptr) return std::nullopt;

        std::string finalText, latestPartial;
        const auto decoded = engine->analyse(*samples, preset, [&](const SpeechEngine::Result& result) {
            measureCPU(cpuBucket, [&] {
                if (result.text.empty()) return;
                if (result.isFinal) {
                    if (!finalText.empty()) finalText += ' ';
                    finalText += result.text;
                } else {
                    // Only the newest partial text counts: partials replace one another.
                    latestPartial = result.text;
                }
            });
        });
        if (!decoded) return std::nullopt;
        return measureCPU(cpuBucket, [&] {
            std::string transcript = localTranscriptTrimmed(finalText);
            return transcript.empty() ? localTranscriptTrimmed(latestPartial) : transcript;
        });
    });
}

}  // namespace burlix::LocalTranscription
