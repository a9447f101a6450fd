#include "tools/models/ModelTraining.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>

#include <eigen3/Eigen/Core>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/runtime/ModelBinding.h"
#include "BurlixCore/runtime/RoviroContextBuffer.h"
#include "BurlixCore/runtime/RoviroFeatureExtractor.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "Platform/Json.h"

namespace burlix::tools {

namespace {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vector = Eigen::VectorXf;

// The runtime's activation constants (a scaled exponential linear unit).
constexpr float kSeluScale = 1.0507010221481323F;
constexpr float kSeluScaleAlpha = 1.7580993175506592F;

// Frames at or below this power are not judged by the recogniser.
constexpr float kJudgedPower = 15.0F;

constexpr std::string_view kBackground = "background";

void selu(Matrix& values) {
    values = values.unaryExpr([](float v) { return v > 0 ? v * kSeluScale : std::expm1(v) * kSeluScaleAlpha; });
}

// The activation's slope at the pre-activation values.
Matrix seluSlope(const Matrix& preActivation) {
    return preActivation.unaryExpr([](float v) { return v > 0 ? kSeluScale : kSeluScaleAlpha * std::exp(v); });
}

// One parameter tensor with its Adam moments.
struct Parameter {
    Matrix value, firstMoment, secondMoment;

    explicit Parameter(Matrix initial)
        : value(std::move(initial)),
          firstMoment(Matrix::Zero(value.rows(), value.cols())),
          secondMoment(Matrix::Zero(value.rows(), value.cols())) {}

    void step(const Matrix& gradient, float rate, int stepCount, float decay) {
        constexpr float beta1 = 0.9F, beta2 = 0.999F, epsilon = 1e-8F;
        const Matrix g = gradient + decay * value;
        firstMoment = beta1 * firstMoment + (1 - beta1) * g;
        secondMoment = beta2 * secondMoment + (1 - beta2) * g.cwiseProduct(g);
        const float correction1 = 1 - std::pow(beta1, static_cast<float>(stepCount));
        const float correction2 = 1 - std::pow(beta2, static_cast<float>(stepCount));
        value -= rate * ((firstMoment / correction1).array() /
                         ((secondMoment / correction2).array().sqrt() + epsilon)).matrix();
    }
};

struct DenseLayer {
    Parameter weights;  // outputs × inputs
    Parameter biases;   // 1 × outputs
};

// Appends the values to the weights as little-endian floats; `descriptor` gets their place.
void appendFloats(std::string& weights, std::span<const float> values, nlohmann::json& descriptor) {
    descriptor = {{"offset", weights.size()}, {"count", values.size()}};
    for (float value : values) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        for (int i = 0; i < 4; ++i) {
            weights.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
        }
    }
}

std::size_t argmax(std::span<const float> values) {
    return static_cast<std::size_t>(std::max_element(values.begin(), values.end()) - values.begin());
}

std::string percent(std::size_t part, std::size_t whole) {
    return whole == 0 ? std::string("   -  ") : fmt::format("{:5.1f}%", 100.0 * static_cast<double>(part) /
                                                                          static_cast<double>(whole));
}

// Each frame's weight for the mining passes: `factor` for the frames the network gets wrong about
// pops and clucks (another sound scored as one of them at the level or more, or one of them
// scored under the level for its own label), 1 for the rest. `logits` runs the trained network
// on standardised inputs without dropout.
std::vector<float> hardFrameWeights(const ModelPlan::HardMining& mining, const FrameSet& frames,
                                    const std::vector<int>& targetOfName, const std::vector<std::string>& labels,
                                    const std::function<Matrix(const Matrix&)>& logits, std::span<const float> means,
                                    std::span<const float> inverseDeviation,
                                    const std::function<void(const std::string&)>& log) {
    std::vector<int> mouths;
    for (std::string_view name : {"pop", "cluck"}) {
        const auto found = std::find(labels.begin(), labels.end(), name);
        if (found != labels.end()) {
            mouths.push_back(static_cast<int>(found - labels.begin()));
        }
    }
    const std::size_t count = frames.size();
    const auto width = static_cast<std::size_t>(frames.inputSize);
    std::vector<float> weights(count, 1.0F);
    std::size_t falseMouths = 0, missedMouths = 0, mouthFrames = 0;
    constexpr std::size_t chunk = 4096;
    Matrix input;
    for (std::size_t from = 0; from < count; from += chunk) {
        const std::size_t rows = std::min(chunk, count - from);
        input.resize(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(width));
        for (std::size_t r = 0; r < rows; ++r) {
            const float* values = &frames.inputs[(from + r) * width];
            float* row = input.row(static_cast<Eigen::Index>(r)).data();
            for (std::size_t k = 0; k < width; ++k) {
                row[k] = (values[k] - means[k]) * inverseDeviation[k];
            }
        }
        Matrix scores = logits(input);
        for (std::size_t r = 0; r < rows; ++r) {
            auto row = scores.row(static_cast<Eigen::Index>(r));
            row = (row.array() - row.maxCoeff()).exp().matrix();
            row /= row.sum();
            const int target = targetOfName[frames.labels[from + r]];
            const bool isMouth = std::find(mouths.begin(), mouths.end(), target) != mouths.end();
            bool hard = false;
            if (isMouth) {
                ++mouthFrames;
                hard = row[target] < mining.level;
                missedMouths += hard ? 1 : 0;
            } else {
                hard = std::any_of(mouths.begin(), mouths.end(), [&](int mouth) { return row[mouth] >= mining.level; });
                falseMouths += hard ? 1 : 0;
            }
            if (hard) {
                weights[from + r] = static_cast<float>(mining.factor);
            }
        }
    }
    log(fmt::format("hard frames weighted x{}: {} of {} other frames taken for a pop or cluck, {} of {} pop and cluck "
                    "frames missed (level {})",
                    mining.factor, falseMouths, count - mouthFrames, missedMouths, mouthFrames, mining.level));
    return weights;
}

}  // namespace

std::expected<void, std::string> writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
        return std::unexpected(fmt::format("cannot write {}", path.string()));
    }
    return {};
}


std::vector<ModelPlan> shippedModelPlans() {
    // Every shipped model judges a window with three windows before it and two after it (30 ms
    // of delay), the six standardised together: a pop is a sudden rise, a hum is steady, and
    // each band of the judged window stays comparable with the same band of the bed before it,
    // which is what lets a pop be heard over a fan or a room's noise.
    const RoviroModelContext context{3, 2, RoviroModelContext::Norm::stack};
    std::vector<ModelPlan> plans;
    for (RoviroModelChoice choice : {RoviroModelChoice::standard, RoviroModelChoice::expanded,
                                     RoviroModelChoice::experimental, RoviroModelChoice::guttural}) {
        plans.push_back(ModelPlan{choice, context, {128, 64}, 1, 20, 0.05, 0.2});
    }
    return plans;
}

float windowPower(std::span<const float> window) {
    double sum = 0;
    for (float value : window) {
        sum += static_cast<double>(value) * value;
    }
    return static_cast<float>(32768.0 * std::sqrt(window.empty() ? 0.0 : sum / static_cast<double>(window.size())));
}

std::vector<float> settleLoop(std::span<const float> clip) {
    constexpr std::size_t settle = RoviroFeatureExtractor::bedFloorStretches *
                                   RoviroFeatureExtractor::bedFloorStretchWindows * (RoviroFeatureExtractor::windowSamples / 2);
    std::vector<float> heard;
    while (heard.size() < settle && !clip.empty()) {
        heard.insert(heard.end(), clip.begin(), clip.end());
    }
    return heard;
}

void forEachJudgedFrame(std::span<const float> samples, const std::optional<RoviroModelContext>& context,
                        const std::function<void(std::int64_t, float, std::span<const float>)>& judged, bool capsBed) {
    constexpr std::size_t window = RoviroFeatureExtractor::windowSamples;
    constexpr std::size_t hop = window / 2;
    RoviroFeatureExtractor extractor;
    if (capsBed) {
        extractor.setBedCap(true);
        const std::vector<float> heard = settleLoop(samples);
        std::vector<double> scratch;
        for (std::size_t start = 0; start + window <= heard.size(); start += hop) {
            extractor.logMels(std::span(heard).subspan(start, window), scratch);
        }
    }
    std::optional<RoviroContextBuffer> buffer;
    if (context) {
        buffer.emplace(*context);
    }
    std::int64_t frameIndex = 0;
    for (std::size_t start = 0; start + window <= samples.size(); start += hop) {
        ++frameIndex;
        const auto windowSamples = samples.subspan(start, window);
        const float power = windowPower(windowSamples);
        if (buffer) {
            const auto judgedWindow = buffer->push({frameIndex, power, extractor.logMels(windowSamples)});
            if (judgedWindow) {
                const std::vector<float> input = buffer->input();
                judged(judgedWindow->frameIndex, judgedWindow->power, input);
            }
        } else {
            const std::vector<float> input = extractor.features(windowSamples);
            judged(frameIndex, power, input);
        }
    }
}

FrameSet judgedFrames(const std::vector<LabelledClip>& clips, const std::optional<RoviroModelContext>& context,
                      double keepBedShare, std::uint64_t seed, bool capsBed) {
    FrameSet set;
    set.inputSize = context ? context->inputSize() : RoviroFeatureExtractor::featureCount;
    struct ClipFrames {
        std::vector<float> inputs;
        std::vector<std::string> labels;
        std::vector<float> powers;
    };
    std::vector<ClipFrames> perClip(clips.size());
    parallelFor(clips.size(), 0, [&](std::size_t c, std::size_t) {
        const LabelledClip& clip = clips[c];
        SeededRandom keep(seed ^ (0xD1B54A32D192ED03ULL * (c + 1)));
        forEachJudgedFrame(clip.samples, context, [&](std::int64_t frameIndex, float power, std::span<const float> input) {
            const std::string& label = clip.windowLabels[static_cast<std::size_t>(frameIndex - 1)];
            const bool isBed = label == kSilenceBed || label == kRoomBed;
            if (label.empty() || input.size() != static_cast<std::size_t>(set.inputSize) ||
                (isBed && !keep.chance(keepBedShare))) {
                return;
            }
            const auto start = static_cast<std::size_t>(frameIndex - 1) * (RoviroFeatureExtractor::windowSamples / 2);
            const bool holdsOnset = label == clip.sound && start <= clip.soundStart &&
                                    clip.soundStart < start + RoviroFeatureExtractor::windowSamples;
            for (int copy = 0; copy < (holdsOnset ? clip.onsetWindowWeight : 1); ++copy) {
                perClip[c].inputs.insert(perClip[c].inputs.end(), input.begin(), input.end());
                perClip[c].labels.push_back(label);
                perClip[c].powers.push_back(power);
            }
        }, capsBed);
    });
    std::map<std::string, std::uint16_t> indices;
    for (ClipFrames& frames : perClip) {
        set.inputs.insert(set.inputs.end(), frames.inputs.begin(), frames.inputs.end());
        set.powers.insert(set.powers.end(), frames.powers.begin(), frames.powers.end());
        for (const std::string& label : frames.labels) {
            auto [at, added] = indices.emplace(label, static_cast<std::uint16_t>(set.names.size()));
            if (added) {
                set.names.push_back(label);
            }
            set.labels.push_back(at->second);
        }
        frames = {};
    }
    return set;
}

std::vector<TrainedNetwork> trainModel(const ModelPlan& plan, const FrameSet& frames, std::uint64_t seed,
                                       const std::function<void(const std::string&)>& log) {
    const std::vector<std::string> labels = ModelChoice::labels(plan.choice);
    const auto labelCount = static_cast<Eigen::Index>(labels.size());
    const auto background = static_cast<int>(std::find(labels.begin(), labels.end(), kBackground) - labels.begin());
    std::vector<int> targetOfName;
    for (const std::string& name : frames.names) {
        const auto found = std::find(labels.begin(), labels.end(), name);
        targetOfName.push_back(found == labels.end() ? background : static_cast<int>(found - labels.begin()));
    }
    const std::size_t count = frames.size();
    const auto width = static_cast<std::size_t>(frames.inputSize);

    // Every label weighs in by the square root of its rarity (the plan's balance), so that rare
    // sounds are learnt without the model calling every frame of the room a rare sound.
    std::vector<double> perLabel(labels.size(), 0.0);
    for (std::uint16_t name : frames.labels) {
        perLabel[static_cast<std::size_t>(targetOfName[name])] += 1;
    }
    std::vector<float> labelWeight(labels.size(), 0.0F);
    for (std::size_t l = 0; l < labels.size(); ++l) {
        labelWeight[l] = perLabel[l] > 0 ? static_cast<float>(std::pow(static_cast<double>(count) /
                                                                             (static_cast<double>(labels.size()) * perLabel[l]),
                                                                         plan.labelBalance))
                                         : 0.0F;
    }

    // Input statistics for the batch normalisation that the runtime applies.
    std::vector<double> sum(width, 0.0), sumSquares(width, 0.0);
    for (std::size_t f = 0; f < count; ++f) {
        for (std::size_t k = 0; k < width; ++k) {
            const double v = frames.inputs[f * width + k];
            sum[k] += v;
            sumSquares[k] += v * v;
        }
    }
    TrainedNetwork statistics;
    statistics.means.resize(width);
    statistics.variances.resize(width);
    std::vector<float> inverseDeviation(width);
    for (std::size_t k = 0; k < width; ++k) {
        const double mean = sum[k] / static_cast<double>(count);
        statistics.means[k] = static_cast<float>(mean);
        statistics.variances[k] = static_cast<float>(std::max(0.0, sumSquares[k] / static_cast<double>(count) - mean * mean));
        inverseDeviation[k] = 1.0F / std::sqrt(statistics.variances[k] + statistics.epsilon);
    }

    std::vector<TrainedNetwork> result;
    for (int n = 0; n < plan.networks; ++n) {
        SeededRandom random(seed + static_cast<std::uint64_t>(n) * 7919);
        std::vector<DenseLayer> layers;
        std::vector<int> sizes{frames.inputSize};
        sizes.insert(sizes.end(), plan.hiddenSizes.begin(), plan.hiddenSizes.end());
        sizes.push_back(static_cast<int>(labelCount));
        const auto initialise = [&] {
            layers.clear();
            for (std::size_t l = 0; l + 1 < sizes.size(); ++l) {
                Matrix weights(sizes[l + 1], sizes[l]);
                const double deviation = 1.0 / std::sqrt(static_cast<double>(sizes[l]));
                for (Eigen::Index i = 0; i < weights.size(); ++i) {
                    weights.data()[i] = static_cast<float>(random.normal() * deviation);
                }
                layers.push_back(DenseLayer{Parameter(std::move(weights)), Parameter(Matrix::Zero(1, sizes[l + 1]))});
            }
        };
        initialise();

        constexpr std::size_t batchSize = 256;
        constexpr float startRate = 2e-3F, endRate = 5e-5F, decay = 1e-4F;
        std::vector<std::size_t> order(count);
        for (std::size_t i = 0; i < count; ++i) {
            order[i] = i;
        }
        int stepCount = 0;
        Matrix input(static_cast<Eigen::Index>(batchSize), static_cast<Eigen::Index>(width));
        // Passes over the frames with the rate falling from `firstRate` to `lastRate` along half a
        // cosine; `frameWeight`, when not empty, multiplies each frame's label weight.
        const auto trainEpochs = [&](int epochs, float firstRate, float lastRate, std::span<const float> frameWeight,
                                     std::string_view phase) {
            for (int epoch = 0; epoch < epochs; ++epoch) {
                for (std::size_t i = count; i > 1; --i) {
                    std::swap(order[i - 1], order[random.index(i)]);
                }
                const float rate = lastRate + (firstRate - lastRate) * 0.5F *
                                                  (1.0F + std::cos(std::numbers::pi_v<float> * static_cast<float>(epoch) /
                                                                   static_cast<float>(epochs)));
                double lossSum = 0, weightSum = 0;
                std::size_t right = 0;
                for (std::size_t from = 0; from < count; from += batchSize) {
                    const std::size_t rows = std::min(batchSize, count - from);
                    const auto batchRows = static_cast<Eigen::Index>(rows);
                    input.resize(batchRows, static_cast<Eigen::Index>(width));
                    std::vector<int> targets(rows);
                    Vector rowWeight(batchRows);
                    for (std::size_t r = 0; r < rows; ++r) {
                        const std::size_t frame = order[from + r];
                        const float* values = &frames.inputs[frame * width];
                        float* row = input.row(static_cast<Eigen::Index>(r)).data();
                        for (std::size_t k = 0; k < width; ++k) {
                            row[k] = (values[k] - statistics.means[k]) * inverseDeviation[k];
                        }
                        targets[r] = targetOfName[frames.labels[frame]];
                        rowWeight[static_cast<Eigen::Index>(r)] = labelWeight[static_cast<std::size_t>(targets[r])];
                        if (!frameWeight.empty()) {
                            rowWeight[static_cast<Eigen::Index>(r)] *= frameWeight[frame];
                        }
                    }
                    // Forward, keeping every layer's input and pre-activation.
                    // Dropout: each layer's input loses a random share of its values (scaled up to keep
                    // their sum), so that no unit can learn one clip's detail by heart.
                    std::vector<Matrix> masks;
                    const auto dropOut = [&](Matrix& values, double share) {
                        if (share <= 0) {
                            masks.emplace_back();
                            return;
                        }
                        Matrix mask(values.rows(), values.cols());
                        const auto kept = static_cast<float>(1.0 / (1.0 - share));
                        for (Eigen::Index i = 0; i < mask.size(); ++i) {
                            mask.data()[i] = random.chance(share) ? 0.0F : kept;
                        }
                        values = values.cwiseProduct(mask);
                        masks.push_back(std::move(mask));
                    };
                    dropOut(input, plan.inputDropout);
                    std::vector<Matrix> inputs{input}, preActivations;
                    for (std::size_t l = 0; l < layers.size(); ++l) {
                        Matrix z = inputs.back() * layers[l].weights.value.transpose();
                        z.rowwise() += layers[l].biases.value.row(0);
                        preActivations.push_back(z);
                        if (l + 1 < layers.size()) {
                            selu(z);
                            dropOut(z, plan.hiddenDropout);
                            inputs.push_back(std::move(z));
                        }
                    }
                    Matrix gradient = preActivations.back();
                    const float totalWeight = rowWeight.sum();
                    for (Eigen::Index r = 0; r < batchRows; ++r) {
                        auto row = gradient.row(r);
                        const float top = row.maxCoeff();
                        row = (row.array() - top).exp().matrix();
                        row /= row.sum();
                        const int target = targets[static_cast<std::size_t>(r)];
                        Eigen::Index best = 0;
                        row.maxCoeff(&best);
                        right += best == target ? 1 : 0;
                        lossSum -= rowWeight[r] * std::log(std::max(row[target], 1e-12F));
                        weightSum += rowWeight[r];
                        row[target] -= 1.0F;
                        row *= rowWeight[r] / totalWeight;
                    }
                    ++stepCount;
                    for (std::size_t l = layers.size(); l-- > 0;) {
                        const Matrix weightGradient = gradient.transpose() * inputs[l];
                        const Matrix biasGradient = gradient.colwise().sum();
                        if (l > 0) {
                            gradient = (gradient * layers[l].weights.value).cwiseProduct(seluSlope(preActivations[l - 1]));
                            if (masks[l].size() > 0) {
                                gradient = gradient.cwiseProduct(masks[l]);
                            }
                        }
                        layers[l].weights.step(weightGradient, rate, stepCount, decay);
                        layers[l].biases.step(biasGradient, rate, stepCount, 0.0F);
                    }
                }
                log(fmt::format("{} network {} {}epoch {:2}: loss {:.4f}, training frames right {:.1f}%", rawValue(plan.choice),
                                n, phase, epoch + 1, lossSum / std::max(weightSum, 1e-12),
                                100.0 * static_cast<double>(right) / static_cast<double>(std::max<std::size_t>(count, 1))));
            }
        };
        trainEpochs(plan.epochs, startRate, endRate, {}, "");
        if (plan.hardMining) {
            const std::vector<float> frameWeight =
                hardFrameWeights(*plan.hardMining, frames, targetOfName, labels, [&](const Matrix& batch) {
                    Matrix values = batch;
                    for (std::size_t l = 0; l < layers.size(); ++l) {
                        Matrix z = values * layers[l].weights.value.transpose();
                        z.rowwise() += layers[l].biases.value.row(0);
                        if (l + 1 < layers.size()) {
                            selu(z);
                        }
                        values = std::move(z);
                    }
                    return values;
                }, statistics.means, inverseDeviation, log);
            if (plan.hardMining->anew) {
                initialise();
                stepCount = 0;
                trainEpochs(plan.hardMining->epochs, startRate, endRate, frameWeight, "mining ");
            } else {
                // A tenth of the first rate: the network is refined on its mistakes, not taught anew.
                trainEpochs(plan.hardMining->epochs, startRate / 10, endRate, frameWeight, "mining ");
            }
        }
        TrainedNetwork network = statistics;
        for (const DenseLayer& layer : layers) {
            TrainedNetwork::Layer out;
            out.outputSize = static_cast<int>(layer.weights.value.rows());
            out.inputSize = static_cast<int>(layer.weights.value.cols());
            out.weights.assign(layer.weights.value.data(), layer.weights.value.data() + layer.weights.value.size());
            out.biases.assign(layer.biases.value.data(), layer.biases.value.data() + layer.biases.value.size());
            network.layers.push_back(std::move(out));
        }
        result.push_back(std::move(network));
    }
    return result;
}

std::expected<void, std::string> writeModel(const ModelPlan& plan, const std::vector<TrainedNetwork>& networks,
                                            const std::filesystem::path& folder) {
    std::string weights;
    nlohmann::json manifest = nlohmann::json::object();
    manifest["schemaVersion"] = plan.context ? 2 : 1;
    manifest["sampleRate"] = RoviroModel::supportedSampleRate;
    manifest["windowSamples"] = RoviroModel::supportedWindowSamples;
    manifest["hopSamples"] = RoviroModel::supportedHopSamples;
    manifest["featureCount"] = RoviroModel::supportedFeatureCount;
    manifest["labels"] = ModelChoice::labels(plan.choice);
    if (plan.steadyBedCap) {
        manifest["steadyBedCap"] = true;
    }
    if (plan.context) {
        manifest["context"] = {{"back", plan.context->back},
                               {"ahead", plan.context->ahead},
                               {"norm", std::string(RoviroModelContext::rawValue(plan.context->norm))},
                               {"inputSize", plan.context->inputSize()}};
    }
    manifest["networks"] = nlohmann::json::array();
    for (const TrainedNetwork& network : networks) {
        const std::vector<float> ones(network.means.size(), 1.0F), zeros(network.means.size(), 0.0F);
        nlohmann::json batchNorm = nlohmann::json::object();
        appendFloats(weights, ones, batchNorm["weight"]);
        appendFloats(weights, zeros, batchNorm["bias"]);
        appendFloats(weights, network.means, batchNorm["mean"]);
        appendFloats(weights, network.variances, batchNorm["variance"]);
        batchNorm["epsilon"] = json::floatValue(network.epsilon);
        nlohmann::json layers = nlohmann::json::array();
        for (const TrainedNetwork::Layer& layer : network.layers) {
            nlohmann::json entry = {{"inputSize", layer.inputSize}, {"outputSize", layer.outputSize}};
            appendFloats(weights, layer.weights, entry["weight"]);
            appendFloats(weights, layer.biases, entry["bias"]);
            layers.push_back(std::move(entry));
        }
        manifest["networks"].push_back({{"batchNorm", std::move(batchNorm)}, {"layers", std::move(layers)}});
    }
    auto text = json::pretty(manifest);
    if (!text) {
        return std::unexpected(text.error().message);
    }
    auto bound = ModelBinding::boundManifest(*text, weights);
    if (!bound) {
        return std::unexpected(describe(bound.error()));
    }
    const std::string prefix(ModelChoice::resourcePrefix(plan.choice));
    std::filesystem::create_directories(folder);
    if (auto written = writeFile(folder / (prefix + "Weights.bin"), weights); !written) {
        return written;
    }
    return writeFile(folder / (prefix + "Manifest.json"), *bound);
}

std::vector<std::string> evaluateModel(const RoviroModel& model, RoviroModelChoice choice,
                                       const std::vector<LabelledClip>& clips) {
    const std::vector<std::string>& labels = model.labels();
    const auto indexOf = [&](std::string_view label) {
        return static_cast<std::size_t>(std::find(labels.begin(), labels.end(), label) - labels.begin());
    };
    const std::size_t background = indexOf(kBackground), speech = indexOf("speech");
    struct Tally {
        std::size_t judged = 0, right = 0, toSpeech = 0, toBackground = 0, all = 0, allRight = 0;
        std::vector<std::size_t> heardAs;
    };
    std::map<std::string, Tally> tallies;
    std::mutex lock;
    parallelFor(clips.size(), 0, [&](std::size_t c, std::size_t) {
        const LabelledClip& clip = clips[c];
        std::map<std::string, Tally> local;
        forEachJudgedFrame(clip.samples, model.context(), [&](std::int64_t frameIndex, float power, std::span<const float> input) {
            const std::string& label = clip.windowLabels[static_cast<std::size_t>(frameIndex - 1)];
            if (label.empty()) {
                return;
            }
            const auto probabilities = model.predict(input);
            if (!probabilities) {
                return;
            }
            // Sounds the model has no label for should be heard as the room.
            const std::size_t expected = indexOf(label) < labels.size() ? indexOf(label) : background;
            const std::size_t heard = argmax(*probabilities);
            Tally& tally = local[label];
            tally.heardAs.resize(labels.size(), 0);
            ++tally.all;
            tally.allRight += heard == expected ? 1 : 0;
            if (!(power > kJudgedPower)) {
                return;
            }
            ++tally.judged;
            tally.right += heard == expected ? 1 : 0;
            tally.toSpeech += heard == speech ? 1 : 0;
            tally.toBackground += heard == background ? 1 : 0;
            ++tally.heardAs[heard];
        });
        const std::lock_guard guard(lock);
        for (auto& [label, tally] : local) {
            Tally& total = tallies[label];
            total.heardAs.resize(labels.size(), 0);
            total.judged += tally.judged;
            total.right += tally.right;
            total.toSpeech += tally.toSpeech;
            total.toBackground += tally.toBackground;
            total.all += tally.all;
            total.allRight += tally.allRight;
            for (std::size_t l = 0; l < labels.size(); ++l) {
                total.heardAs[l] += tally.heardAs[l];
            }
        }
    });
    std::vector<std::string> lines;
    lines.push_back(fmt::format("{} model ({}):", rawValue(choice), ModelChoice::resourcePrefix(choice)));
    lines.push_back(fmt::format("  {:<26} {:>7} {:>7} {:>7} {:>7} {:>9} {:>7}", "sound (expected label)", "judged",
                                "right", "speech", "backgr.", "all fr.", "right"));
    for (const auto& [label, tally] : tallies) {
        const std::string expected = indexOf(label) < labels.size() ? label : std::string(kBackground);
        lines.push_back(fmt::format("  {:<26} {:>7} {:>7} {:>7} {:>7} {:>9} {:>7}",
                                    label == expected ? label : fmt::format("{} ({})", label, expected), tally.judged,
                                    percent(tally.right, tally.judged), percent(tally.toSpeech, tally.judged),
                                    percent(tally.toBackground, tally.judged), tally.all,
                                    percent(tally.allRight, tally.all)));
    }
    for (std::string_view source : {std::string_view("speech"), kBackground}) {
        const auto found = tallies.find(std::string(source));
        if (found == tallies.end()) {
            continue;
        }
        std::string mistaken;
        for (std::size_t l = 0; l < labels.size(); ++l) {
            if (labels[l] != source && labels[l] != "silence" && found->second.heardAs[l] > 0) {
                mistaken += fmt::format(" {} {}", labels[l], percent(found->second.heardAs[l], found->second.judged));
            }
        }
        lines.push_back(fmt::format("  judged {} frames heard as another sound:{}", source,
                                    mistaken.empty() ? " none" : mistaken));
    }
    return lines;
}

}  // namespace burlix::tools
