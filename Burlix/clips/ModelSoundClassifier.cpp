#include "Burlix/clips/ModelSoundClassifier.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "Burlix/app/ClipReplay.h"
#include "BurlixCore/library/BundledRoviroModel.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "Platform/Log.h"

namespace burlix {

ModelSoundClassifier::ModelSoundClassifier(Loader load) : load_(std::move(load)) {}

ModelSoundClassifier& ModelSoundClassifier::standard() {
    // Never destroyed: the transcriber's queues and the job runner may still classify at exit.
    static ModelSoundClassifier* classifier = new ModelSoundClassifier([]() -> std::shared_ptr<const RoviroModel> {
        auto loaded = loadBundled(RoviroModelChoice::standard);
        if (!loaded) {
            Log::line("sound-classifier-unavailable", {{"reason", describe(loaded.error())}});
            return nullptr;
        }
        return *loaded;
    });
    return *classifier;
}

std::shared_ptr<const RoviroModel> ModelSoundClassifier::model() const {
    std::call_once(loaded_, [this] { model_ = load_(); });
    return model_;
}

bool ModelSoundClassifier::isAvailable() const { return model() != nullptr; }

std::vector<std::string> ModelSoundClassifier::knownLabels() const {
    const auto loaded = model();
    return loaded ? loaded->labels() : std::vector<std::string>{};
}

bool ModelSoundClassifier::analyse(const AudioFileContents& audio, double windowSeconds, double overlapFactor,
                                   const std::function<void(const AppleSounds::AnalysisResult&)>& deliver) {
    const auto loaded = model();
    const double hopSeconds = windowSeconds * (1 - overlapFactor);
    if (!loaded || !(windowSeconds > 0) || !(hopSeconds > 0)) return false;
    const auto samples = PopExplainer::samples(audio);
    if (!samples) return true;  // nothing to hear: no windows
    // Frames come in time order, each stamped with the centre of its 30 ms window.
    const std::vector<PopExplainer::ScoredFrame> frames = PopExplainer::scorePass(*samples, 0, *loaded, 1.0F);
    const std::vector<std::string>& labels = loaded->labels();
    const double duration = static_cast<double>(samples->size()) / PopExplainer::sampleRate;

    auto first = frames.begin();
    for (std::size_t windowIndex = 0;; ++windowIndex) {
        const double start = static_cast<double>(windowIndex) * hopSeconds;
        // The window before this one already reached the end of the audio.
        if (windowIndex > 0 && start - hopSeconds + windowSeconds >= duration) break;
        const double end = start + windowSeconds;
        first = std::find_if(first, frames.end(), [&](const PopExplainer::ScoredFrame& frame) { return frame.time >= start; });
        std::vector<float> highest(labels.size(), 0.0F);
        bool heard = false;
        for (auto frame = first; frame != frames.end() && frame->time < end; ++frame) {
            heard = true;
            for (std::size_t label = 0; label < highest.size() && label < frame->scores.size(); ++label) {
                highest[label] = std::max(highest[label], frame->scores[label]);
            }
        }
        if (!heard) continue;
        AppleSounds::ClassificationResult result;
        result.startSeconds = start;
        for (std::size_t label = 0; label < labels.size(); ++label) {
            result.classifications.push_back({labels[label], static_cast<double>(highest[label])});
        }
        deliver(result);
    }
    return true;
}

}  // namespace burlix
