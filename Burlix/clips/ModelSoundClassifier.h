#pragma once
// ModelSoundClassifier: the sound classifier of this platform, made from a noise model. The clip
// is brought to the model's 16 kHz and scored frame by frame the way the recogniser hears it
// (30 ms windows every 15 ms, the model's context included); every analysis window then reports
// each of the model's labels, as the model names them ("speech" among them), with the highest
// probability the model gave that label in a frame whose centre lies inside the window. The
// program's classifier, `standard()`, is the standard built-in model's, loaded on first use the
// way the recogniser loads it; when that model cannot be loaded the classifier is unavailable.
//
// Thread-safe: the model is loaded once under `std::call_once` and is immutable afterwards, and
// every analysis keeps its state on its own stack, so calls may run at once on any threads.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BurlixCore/clips/AppleSounds.h"

namespace burlix {

class RoviroModel;

class ModelSoundClassifier final : public AppleSounds::SoundClassifier {
public:
    // Gives the model, or null when it cannot be loaded; called at most once.
    using Loader = std::function<std::shared_ptr<const RoviroModel>()>;

    explicit ModelSoundClassifier(Loader load);
    ModelSoundClassifier(const ModelSoundClassifier&) = delete;
    ModelSoundClassifier& operator=(const ModelSoundClassifier&) = delete;

    // The program's classifier: the standard built-in noise model. Lives for the process.
    static ModelSoundClassifier& standard();

    // Windows of `windowSeconds` whose starts lie `windowSeconds × (1 − overlapFactor)` apart,
    // from 0 until a window reaches the end of the audio (a clip shorter than one window gets
    // one). A window in which no frame was scored reports nothing. False without a model.
    bool analyse(const AudioFileContents& audio, double windowSeconds, double overlapFactor,
                 const std::function<void(const AppleSounds::AnalysisResult&)>& deliver) override;
    // Whether the model loaded (loads it on first use).
    bool isAvailable() const override;
    // The model's labels; empty without a model.
    std::vector<std::string> knownLabels() const override;

private:
    std::shared_ptr<const RoviroModel> model() const;

    Loader load_;
    mutable std::once_flag loaded_;
    mutable std::shared_ptr<const RoviroModel> model_;  // written once, under `loaded_`
};

}  // namespace burlix
