#pragma once
// ModelTraining: turns labelled clips into the shipped models. Frames are judged exactly as the
// recogniser judges them (the project's own feature extractor and context buffer, in the
// recogniser's calling order), so training and live features cannot drift apart. Each model is
// an ensemble of small fully connected networks with the runtime's activation, trained by
// gradient descent on a weighted cross-entropy, and written as a manifest and a weights file
// bound to each other by the weights' SHA-256.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/runtime/RoviroModelContext.h"
#include "tools/models/LabelledClips.h"

namespace burlix {
class RoviroModel;
}

namespace burlix::tools {

// How one shipped model is built.
struct ModelPlan {
    RoviroModelChoice choice = RoviroModelChoice::standard;
    std::optional<RoviroModelContext> context;
    std::vector<int> hiddenSizes;  // widths of the hidden layers
    int networks = 1;
    int epochs = 20;
    double inputDropout = 0;   // the share of input values dropped in each training step
    double hiddenDropout = 0;  // the same for the hidden layers' outputs
    // Each label weighs in by its rarity to this power: 0 weighs every frame alike, 1 every
    // label alike.
    double labelBalance = 0.5;
    // Trained on features that cap a steady bed; written into the manifest as "steadyBedCap".
    bool steadyBedCap = false;
    // Hard-example mining: after `epochs` above, every training frame is scored by the trained
    // network; frames of other sounds that it scores as pop or cluck at `level` or more, and pop
    // and cluck frames it scores under `level` for their own label, weigh `factor` times more
    // for `epochs` further passes at a low rate, or, with `anew`, in a network trained again from
    // fresh weights for `epochs` passes. None by default.
    struct HardMining {
        int epochs = 10;
        double factor = 3;
        double level = 0.5;
        bool anew = false;
    };
    std::optional<HardMining> hardMining = std::nullopt;
};

std::vector<ModelPlan> shippedModelPlans();

// Writes `bytes` as the whole file at `path`; the error says which file could not be written.
std::expected<void, std::string> writeFile(const std::filesystem::path& path, std::string_view bytes);

// The recogniser's power of a window at power scale 1: 32768 × the root mean square.
float windowPower(std::span<const float> window);

// Walks a 16 kHz stream window by window as the recogniser does (windows of 480 samples every
// 240, numbered from 1) and calls `judged` for every window that is judged: with a context, the
// window that the context buffer returns, with the buffer's input; without one, every window with
// its standardised features. The input is empty when a window in it was unusable.
// With `capsBed` the features cap a steady bed (RoviroFeatureExtractor::setBedCap), the floor
// first settled on settleLoop(samples).
void forEachJudgedFrame(std::span<const float> samples, const std::optional<RoviroModelContext>& context,
                        const std::function<void(std::int64_t frameIndex, float power, std::span<const float> input)>& judged,
                        bool capsBed = false);

// The clip heard over and over until about 3 s have been heard: what a bed cap settles on before
// the clip itself, as in a program that has listened to its room for a while.
std::vector<float> settleLoop(std::span<const float> clip);

// Judged frames of many clips with the label of each (frames whose window has no label are left
// out; bed frames are kept with probability `keepBedShare`, decided from the seed). A frame of a
// window that holds its clip's onset and is taught as the clip's sound is there
// clip.onsetWindowWeight times.
struct FrameSet {
    int inputSize = 0;
    std::vector<float> inputs;       // frames × inputSize
    std::vector<std::string> names;  // the labels that occur
    std::vector<std::uint16_t> labels;
    std::vector<float> powers;
    std::size_t size() const { return labels.size(); }
};
FrameSet judgedFrames(const std::vector<LabelledClip>& clips, const std::optional<RoviroModelContext>& context,
                      double keepBedShare, std::uint64_t seed, bool capsBed = false);

// A trained network in the runtime's terms: input normalisation statistics, then layers.
struct TrainedNetwork {
    std::vector<float> means, variances;  // of the training inputs
    float epsilon = 1e-3F;
    struct Layer {
        int inputSize = 0, outputSize = 0;
        std::vector<float> weights;  // outputSize × inputSize, row-major
        std::vector<float> biases;
    };
    std::vector<Layer> layers;
};

// Trains the plan's networks on the frames; a frame's target is its label when the model has it,
// otherwise "background" (sounds a model does not know are part of the room to it). `log`
// receives one line per epoch (and, with hard mining, how many frames it weighted up).
std::vector<TrainedNetwork> trainModel(const ModelPlan& plan, const FrameSet& frames, std::uint64_t seed,
                                       const std::function<void(const std::string&)>& log);

// Writes "<prefix>Manifest.json" and "<prefix>Weights.bin" of the plan's choice into `folder`,
// the manifest bound to the weights.
std::expected<void, std::string> writeModel(const ModelPlan& plan, const std::vector<TrainedNetwork>& networks,
                                            const std::filesystem::path& folder);

// Frame-level figures of a loaded model on held-out clips, as lines of text: per sound the share
// of its judged frames (power above 15) that the model gives to the right label, to "speech"
// and to "background", and the sounds that speech and room frames are mistaken for.
std::vector<std::string> evaluateModel(const RoviroModel& model, RoviroModelChoice choice,
                                       const std::vector<LabelledClip>& clips);

}  // namespace burlix::tools
