// burlix-models: makes the shipped noise models and the sounds they are trained and checked on.
//
//   burlix-models train    [--seed N] [--scale S] [--models DIR] [--fixtures DIR] [--only MODEL]
//   burlix-models evaluate [--seed N] [--scale S] [--models DIR]
//   burlix-models evaluate-recognizer [--seed N] [--scale S] [--models DIR]
//   burlix-models evaluate-conditions [--seed N] [--scale S] [--models DIR] [--settings default|recommended]
//                                     [--gate-factor F] [--output DIR]
//   burlix-models probe --output FILE.wav [--models DIR]
//   burlix-models heldout  --output DIR [--seed N] [--scale S]
//   burlix-models fixtures --output DIR [--seed N]
//   burlix-models evaluate-independent [--seed N] [--scale S] [--models DIR] [--output DIR] [--front-end bed-cap]
//                                      [--settings default|recommended] [--only MODEL] [--pop-cutoff C]
//   burlix-models independent --output DIR [--seed N] [--scale S]
//   burlix-models calibrate [--seed N] [--scale S] [--models DIR] [--only MODEL]
//   burlix-models leave-one-out [--scale S] [--only MODEL] [--generator NAME]
//                               [--held-out-scale S]
//   burlix-models leave-one-bed-out [--scale S] [--only MODEL] [--bed FAMILY,...] [--held-out-scale S]
//   burlix-models curves --output DIR [--models DIR]
//   burlix-models census [--seed N] [--scale S]
//   burlix-models evaluate-recorded [--models DIR] [--recorded DIR] [--only MODEL] [--pop-cutoff C] [--front-end bed-cap]
//                                   [--output DIR]
//   burlix-models gate --candidates DIR [--models DIR] [--recorded DIR] [--only MODEL] [--seed N] [--scale S]
//   burlix-models compare --candidates DIR [--models DIR] [--recorded DIR] [--only MODEL] [--seed N] [--scale S]
//   burlix-models shift-pop --by D [--models DIR] [--only MODEL]
//
// train     generates the training sounds from the seed, trains the four shipped models, writes
//           them into the models folder (resources/models of the source tree by default), then
//           measures them on the held-out sounds; with --fixtures it also writes the test clips.
// evaluate  measures the models in the folder frame by frame on the held-out sounds.
// evaluate-recognizer
//           plays the held-out sounds through the recogniser with each model in the folder and
//           its default settings and prints one summary line per model: the share of each of
//           its sounds detected within 30 ms of the sound's onset, and false detections per
//           minute of speech and background.
// evaluate-conditions
//           the same for the standard model, one line per condition: pops and clucks by room
//           (dry or reverberant), by how far the bed lies below them and by the bed's noise
//           family, and the detections per minute on each kind of sound (and each bed alone)
//           that should fire nothing; with --settings recommended, at the settings of the
//           model's card (the goals are judged there); --gate-factor F multiplies the pop and
//           cluck power gates of those settings by F. Then a table at peak levels, as people
//           and outside checks state them: dry pops and clucks with their loudest sample at -20,
//           -30 and -40 dBFS over near silence, and over pink noise, humming fans and computer
//           fans whose root mean square lies 20 and 10 dB below that peak, each condition with
//           the window-relative signal-to-noise ratio it gives. With --output, also writes
//           "near-silence.tsv" into DIR: each pop and cluck over near silence (held-out, then
//           those of the peak-level table), with its generator, level, room, brightness and
//           length, and the score the model gave it.
// probe     prints every judged frame of a 16 kHz WAVE file (FILE, given as --output) with its
//           power and the standard model's probabilities: why a clip fired or did not.
// heldout   writes the held-out sounds as 16 kHz 24-bit WAVE files with "clips.json", which says
//           for each file its sound, its bed, where the sound lies and each window's label: the
//           set on which the recogniser itself is measured.
// fixtures  writes the few held-out clips that the shipped-model test checks.
// evaluate-independent
//           plays the independent set (sounds made by a generator of their own, from the physics,
//           and recordings that training never uses; see IndependentSounds.h) through the
//           recogniser with each model in the folder and its default settings (with --settings
//           recommended, those its card recommends), and prints each model's figures condition
//           by condition; --pop-cutoff C judges pops at another cutoff than those settings';
//           with --output, also each clip's conditions and detections, one tab-separated file
//           per model.
// independent
//           writes the independent set as 16 kHz 24-bit WAVE files with "clips.json", which says
//           for each file its family, production, room, signal-to-noise ratio and where the sound lies.
// calibrate plays the held-out sounds through the recogniser with each model in the folder at a
//           grid of cutoffs and power gates, writes each sound's catch rate against the cutoff
//           into the model's manifest ("calibration") and the recommended cutoff and power gate
//           into its card (P + "Card.json"), and prints the curves; see Calibration.h. Its
//           pops and clucks come a third from each of the three generators, none plain.
// leave-one-out
//           for each pop-and-cluck generator in turn, trains the model (standard unless --only)
//           on the training sounds without that generator's pops and clucks, and measures it on
//           held-out pops and clucks of that generator alone, as calibrate measures; then the
//           same model trained on all three, measured on the same clips. Writes nothing. With
//           --generator, only that generator is held out and the all-three row is left out (a
//           quick trial); --held-out-scale sets the held-out set's scale (by default the training
//           scale × 0.25, whose distractor classes last only seconds at small scales).
//           The held-out clips never go through call channels.
// leave-one-bed-out
//           the same for the noise families the clips are heard over (NoiseBeds.h): for each in
//           turn (or only those of --bed), trains the model without that family's beds and measures
//           it on held-out clips all over that family (pops by how far the bed lies below them,
//           clucks, false detections a minute on everything else); then the model trained on
//           every family on the same clips. Writes nothing.
//
// train, leave-one-out and leave-one-bed-out take --context BACK,AHEAD,NORM (windows back and
// ahead, "window", "stack" or "levels"), --hidden N,M (hidden layer widths), --epochs N (passes
// over the frames), --networks N (an ensemble of N networks, their outputs averaged) and
// --balance E (each label weighs in by its rarity to the power E, 0 to 1) for trials of another model input, size or training than the shipped plans'.
// train and leave-one-out take --call-channels on|off: with "on", the varied training clips also
// pass through a call's audio path (CallChannel: headset band edges, automatic gain, a noise gate).
// train also takes --impact-rise DB[,CORE] (impacts, that is knocks, keys, mouse and drums, taught
// only in windows within CORE dB, by default 8, of their loudest that rise DB above the bed),
// --impact-beds quiet
// (impacts over near silence or a quiet room as often as pops and clucks) and --bed-labels
// by-family (steady families silence throughout, eventful ones background throughout), trials
// of how training clips are laid and labelled; census and both leave-one-out commands take them
// too. --mouth-beds-above DB lays a fifth of the pops and clucks over a noise family under a bed
// up to DB above their loudest window and teaches them there (8 by default; 0: at most about
// level with it). --short-sounds lays a dry sound shorter than one 30 ms window at its level
// ("at-level", the default, as the held-out sets always are) or silent ("silent", the bed alone).
// --bright-pops on makes a third of the varied pops bright bursts (their low thump taken away,
// their tilt raised). --recorded-share S draws that share (0.3 by default) of the varied pops,
// key strokes and speech from the training half of the recorded set under --recorded DIR (when
// its packages were unpacked there). --onset-windows on teaches a pop or cluck only in the windows
// that hold its onset, "both" (the default) in those and every window of its core, off in every
// window of its core alone; --onset-weight N (3 by default) counts each taught window that holds
// the onset N times.
// --recorded-share-of SOUND=S draws another share of one sound's clips from the recorded set;
// --recorded-stretch R plays each recorded pop drawn for training up to R times faster or slower
// (1 to 2; 1, the default, leaves them as recorded);
// --clips-of SOUND=N trains on N clips of a sound (at full scale) instead of the plan's number.
// train also takes --mine-hard EPOCHS,FACTOR[,LEVEL[,anew]]: after its epochs each network scores
// every training frame; frames of other sounds it scores as pop or cluck at LEVEL (0.5 by default)
// or more, and pop and cluck frames it scores under LEVEL for their own label, weigh FACTOR times
// more for EPOCHS further passes at a tenth of the first rate; with "anew", for EPOCHS passes of a
// network trained again from fresh weights (a trial; none by default).
// census    says how the training set lays pops, clucks and impacts over their beds and how far
//           the windows taught as each rise above the bed's median level, and how the bed
//           windows before each clip's sound are labelled, family by family. Trains nothing.
// curves    draws each calibrated model's curves from its manifest and card (nothing is measured
//           again): one SVG picture per model and sound, "<model>-<sound>.svg", of the catch rate
//           and the false detections per hour against the cutoff, the recommended cutoff marked.
// evaluate-recorded
//           plays the held-out half of the recorded set (RecordedValidation.h; the packages
//           unpacked into --recorded DIR, build/recorded-data of the source tree by default)
//           through the recogniser with each model in the folder at its default settings: pops
//           on time in near silence and under pink noise 20 and 10 dB below, in each of eight
//           hop phases, and false detections a minute on recorded speech, typing and knocks;
//           --pop-cutoff C judges pops at another cutoff than the default (the ranking under it);
//           with --output, the pops missed in near silence go into DIR/<model> as WAVE files,
//           listed with their detections in "missed.tsv" (for `probe`), and every held-out pop
//           as 32-bit floats into its "pops" folder, listed in "pops.tsv".
//           With --front-end bed-cap, train, evaluate-recorded and evaluate-independent pass each clip
//           through the front end that caps a steady bed (SteadyBedCap), settled on the clip's
//           own bed, before the recogniser hears it; bed-cap-without-lag (evaluations only) takes
//           its 20 ms lag off again, to tell what the cap does from what the lag costs. Training
//           always takes the lag off: its labels follow the clip's windows. --bed-floor smoothed
//           takes the front end's floor from each bin's smoothed power (SteadyBedCap::Floor).
//           --front-end feature-bed-cap caps the bed inside the recogniser's own features instead
//           (RoviroFeatureExtractor::setBedCap, no lag), its floor settled the same way: train
//           learns from such features and marks the model "steadyBedCap"; the evaluations cap
//           for a model without the mark.
// gate      compares each model in --candidates DIR with the one in the models folder at equal
//           false pops (GateComparison.h): both models' curves at a grid of pop cutoffs (GateCurves.h),
//           false pops a minute on each held-out negative family of the recorded set (speech,
//           typing, knocks, music, drums, notifications) and the share heard on time of each
//           positive family (recorded pop effects, lip bursts of held-out voices, the independent
//           set's pops, made from --seed and --scale); then, on each negative family, at the shipped
//           model's rate at its default cutoff and at one a minute, each model's cutoff for that
//           rate and what it hears there. A candidate that hears less of any positive family at
//           any of those points is refused; otherwise it replaces the shipped model (manifest,
//           weights and card). Prints the curves, the table and what it did; 1 when a model would
//           not load.
// compare   the same, and copies nothing: to judge two model folders side by side.
// shift-pop adds D to the pop's output before the softmax in each model in the folder (or only
//           MODEL): the pop's odds grow e^D times, so that the default cutoff lies where the
//           recorded set puts a good point of the curve (see docs/models.md). Calibrate after it.
//
// The same seed gives the same sounds, and the same models, on every run.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/library/BundledRoviroModel.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "Platform/Digest.h"
#include "Platform/Json.h"
#include "tools/models/Calibration.h"
#include "tools/models/GateComparison.h"
#include "tools/models/GateCurves.h"
#include "tools/models/RecordedValidation.h"
#include "tools/models/CalibrationPlot.h"
#include "tools/models/IndependentEvaluation.h"
#include "tools/models/IndependentSounds.h"
#include "tools/models/LabelledClips.h"
#include "tools/models/ModelTraining.h"
#include "tools/models/RecordedSounds.h"
#include "tools/models/RecognizerEvaluation.h"
#include "tools/models/ScratchFolder.h"
#include "tools/models/WaveFile.h"

namespace {

using namespace burlix;
using namespace burlix::tools;

constexpr std::uint64_t kTrainingSeed = 20260301;
// The held-out sounds come from another seed, so no held-out clip was ever trained on.
constexpr std::uint64_t kHeldOutSeed = 20260922;
constexpr double kHeldOutScale = 0.25;
// The independent set's seed; its sounds come from a generator of their own in any case.
constexpr std::uint64_t kIndependentSeed = 20261212;

struct Options {
    std::string command;
    std::optional<std::uint64_t> seed;
    std::optional<double> scale;
    std::filesystem::path models = std::filesystem::path(BURLIX_SOURCE_DIR) / "resources" / "models";
    std::optional<std::filesystem::path> fixtures;
    std::optional<std::filesystem::path> output;
    std::optional<std::string> only;  // train just this model (for trials)
    bool recommended = false;         // evaluate-independent, evaluate-conditions: the card's settings
    double gateFactor = 1;            // evaluate-conditions: the pop and cluck power gates times this
    std::optional<std::string> generator;  // leave-one-out: hold out just this one, no all-three row
    std::optional<double> heldOutScale;    // leave-one-out: the held-out set's own scale
    bool callChannels = false;             // train (and leave-one-out's training) through call channels
    std::vector<std::string> bedFamilies;  // leave-one-bed-out: hold out just these families
    std::optional<RoviroModelContext> context;  // trials: another context than the shipped plans'
    std::vector<int> hiddenSizes;               // trials: other hidden layers
    std::optional<int> epochs;                  // trials: another number of passes over the frames
    std::optional<int> networks;                // trials: an ensemble of this many networks
    std::optional<double> balance;              // trials: another exponent of the labels' rarity weights
    std::optional<ModelPlan::HardMining> hardMining;  // trials: further passes weighted to the hard frames
    ClipVariants variants = trainingVariants();  // trials: other ways of laying and labelling training clips
    std::filesystem::path recorded = std::filesystem::path(BURLIX_SOURCE_DIR) / "build" / "recorded-data";
    std::optional<std::filesystem::path> candidates;  // gate: the retrained models
    std::optional<float> popCutoff;                   // evaluate-recorded, evaluate-independent: another cutoff for pops
    // train, evaluate-recorded, evaluate-independent: the audio through SteadyBedCap first
    RecognizerTuning::FrontEnd frontEnd = RecognizerTuning::FrontEnd::none;
    bool smoothedBedFloor = false;  // --bed-floor smoothed: SteadyBedCap's floor from smoothed power
    std::optional<double> popShift;                   // shift-pop: added to the pop's output
    std::vector<std::pair<std::string, double>> clipsOf;  // trials: another number of clips of a sound
};

// "B,A,NORM": windows back, windows ahead, normalisation.
std::optional<RoviroModelContext> parseContext(std::string_view text) {
    RoviroModelContext context;
    const auto first = text.find(','), second = text.find(',', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
    const auto number = [](std::string_view digits, int& into) {
        return std::from_chars(digits.data(), digits.data() + digits.size(), into).ec == std::errc{};
    };
    const auto norm = RoviroModelContext::fromRawValue(text.substr(second + 1));
    if (!number(text.substr(0, first), context.back) || !number(text.substr(first + 1, second - first - 1), context.ahead) ||
        !norm || context.back < 0 || context.back > RoviroModelContext::maxBack || context.ahead < 0 ||
        context.ahead > RoviroModelContext::maxAhead) {
        return std::nullopt;
    }
    context.norm = *norm;
    return context;
}

// The shipped plans with a trial's context and hidden layers, when given.
std::vector<ModelPlan> plansFor(const Options& options) {
    std::vector<ModelPlan> plans = shippedModelPlans();
    for (ModelPlan& plan : plans) {
        if (options.context) plan.context = options.context;
        if (!options.hiddenSizes.empty()) plan.hiddenSizes = options.hiddenSizes;
        if (options.epochs) plan.epochs = *options.epochs;
        if (options.networks) plan.networks = *options.networks;
        if (options.balance) plan.labelBalance = *options.balance;
        if (options.hardMining) plan.hardMining = options.hardMining;
        plan.steadyBedCap = options.frontEnd == RecognizerTuning::FrontEnd::featureBedCap;
    }
    return plans;
}

// The plan a command trains on: the shipped one at `scale`, laid and labelled as the trial asks.
ClipSetPlan trainingPlan(const Options& options, double scale) {
    ClipSetPlan plan = standardPlan(scale);
    plan.variants = options.variants;
    for (const auto& [sound, clips] : options.clipsOf) {
        for (auto& [planned, count] : plan.clipsPerSound) {
            if (planned == sound) count = static_cast<std::size_t>(std::max(1.0, std::round(clips * scale)));
        }
    }
    return plan;
}

int usage() {
    std::cerr << "usage: burlix-models train [--seed N] [--scale S] [--models DIR] [--fixtures DIR] [--only MODEL]\n"
                 "       burlix-models evaluate [--seed N] [--scale S] [--models DIR]\n"
                 "       burlix-models evaluate-recognizer [--seed N] [--scale S] [--models DIR]\n"
                 "       burlix-models evaluate-conditions [--seed N] [--scale S] [--models DIR] [--settings default|recommended]\n"
                 "                                         [--gate-factor F] [--output DIR]\n"
                 "       burlix-models probe --output FILE.wav [--models DIR]\n"
                 "       burlix-models heldout --output DIR [--seed N] [--scale S]\n"
                 "       burlix-models fixtures --output DIR [--seed N]\n"
                 "       burlix-models evaluate-independent [--seed N] [--scale S] [--models DIR] [--output DIR]\n"
                 "                                          [--settings default|recommended] [--only MODEL] [--pop-cutoff C]\n"
                 "       burlix-models independent --output DIR [--seed N] [--scale S]\n"
                 "       burlix-models calibrate [--seed N] [--scale S] [--models DIR] [--only MODEL]\n"
                 "       burlix-models leave-one-out [--scale S] [--only MODEL] [--generator NAME] [--held-out-scale S]\n"
                 "       burlix-models leave-one-bed-out [--scale S] [--only MODEL] [--bed FAMILY,...] [--held-out-scale S]\n"
                 "       (train and leave-one-out also take --call-channels on|off)\n"
                 "       (train and both leave-one-out commands also take --context BACK,AHEAD,NORM, --hidden N,M,\n"
                 "        --epochs N, --networks N and --balance E)\n"
                 "       (train and census also take --impact-rise DB[,CORE], --impact-beds quiet, --bed-labels by-family\n"
                 "        --mouth-beds-above DB (0 for none), --short-sounds at-level|silent, --bright-pops on,\n"
                 "        --recorded-share S, --recorded-share-of SOUND=S, --recorded-stretch R, --clips-of SOUND=N,\n"
                 "        --onset-windows on|off|both\n"
                 "        and --onset-weight N; train also --recorded DIR)\n"
                 "       (train also takes --mine-hard EPOCHS,FACTOR[,LEVEL[,anew]])\n"
                 "       burlix-models curves --output DIR [--models DIR]\n"
                 "       burlix-models census [--seed N] [--scale S]\n"
                 "       burlix-models evaluate-recorded [--models DIR] [--recorded DIR] [--only MODEL] [--pop-cutoff C] [--output DIR]\n"
                 "                                          [--front-end none|bed-cap|bed-cap-without-lag|feature-bed-cap] [--bed-floor lowest|smoothed]\n"
                 "       burlix-models gate --candidates DIR [--models DIR] [--recorded DIR] [--only MODEL] [--seed N] [--scale S]\n"
                 "       burlix-models compare --candidates DIR [--models DIR] [--recorded DIR] [--only MODEL] [--seed N] [--scale S]\n"
                 "       burlix-models shift-pop --by D [--models DIR] [--only MODEL]\n";
    return 2;
}

std::optional<Options> parse(int argc, char** argv) {
    if (argc < 2) {
        return std::nullopt;
    }
    Options options;
    options.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const std::string_view value = argv[++i];
        if (flag == "--seed") {
            std::uint64_t seed = 0;
            if (std::from_chars(value.data(), value.data() + value.size(), seed).ec != std::errc{}) {
                return std::nullopt;
            }
            options.seed = seed;
        } else if (flag == "--scale") {
            double scale = 0;
            if (std::from_chars(value.data(), value.data() + value.size(), scale).ec != std::errc{} || !(scale > 0)) {
                return std::nullopt;
            }
            options.scale = scale;
        } else if (flag == "--held-out-scale") {
            double scale = 0;
            if (std::from_chars(value.data(), value.data() + value.size(), scale).ec != std::errc{} || !(scale > 0)) {
                return std::nullopt;
            }
            options.heldOutScale = scale;
        } else if (flag == "--models") {
            options.models = value;
        } else if (flag == "--recorded") {
            options.recorded = value;
        } else if (flag == "--front-end") {
            using FrontEnd = RecognizerTuning::FrontEnd;
            if (value == "none") options.frontEnd = FrontEnd::none;
            else if (value == "bed-cap") options.frontEnd = FrontEnd::bedCap;
            else if (value == "bed-cap-without-lag") options.frontEnd = FrontEnd::bedCapWithoutLag;
            else if (value == "feature-bed-cap") options.frontEnd = FrontEnd::featureBedCap;
            else return std::nullopt;
        } else if (flag == "--bed-floor") {
            if (value != "lowest" && value != "smoothed") return std::nullopt;
            options.smoothedBedFloor = value == "smoothed";
        } else if (flag == "--pop-cutoff") {
            float cutoff = 0;
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), cutoff);
            if (parsed.ec != std::errc{} || parsed.ptr != value.data() + value.size() || !(cutoff > 0 && cutoff < 1)) {
                return std::nullopt;
            }
            options.popCutoff = cutoff;
        } else if (flag == "--by") {
            double shift = 0;
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), shift);
            if (parsed.ec != std::errc{} || parsed.ptr != value.data() + value.size() || !(std::abs(shift) <= 10)) {
                return std::nullopt;
            }
            options.popShift = shift;
        } else if (flag == "--candidates") {
            options.candidates = value;
        } else if (flag == "--fixtures") {
            options.fixtures = value;
        } else if (flag == "--output") {
            options.output = value;
        } else if (flag == "--only") {
            options.only = value;
        } else if (flag == "--generator" &&
                   std::find(std::begin(kMouthGenerators), std::end(kMouthGenerators), value) != std::end(kMouthGenerators)) {
            options.generator = value;
        } else if (flag == "--context" && parseContext(value)) {
            options.context = parseContext(value);
        } else if (flag == "--hidden") {
            for (std::size_t from = 0; from <= value.size();) {
                const std::size_t to = std::min(value.find(',', from), value.size());
                int size = 0;
                const auto parsed = std::from_chars(value.data() + from, value.data() + to, size);
                if (parsed.ec != std::errc{} || parsed.ptr != value.data() + to || size < 1) return std::nullopt;
                options.hiddenSizes.push_back(size);
                from = to + 1;
            }
        } else if (flag == "--epochs" || flag == "--networks") {
            int count = 0;
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), count);
            // The runtime loads at most 32 networks in one model.
            if (parsed.ec != std::errc{} || parsed.ptr != value.data() + value.size() || count < 1 ||
                (flag == "--networks" && count > 32)) {
                return std::nullopt;
            }
            (flag == "--epochs" ? options.epochs : options.networks) = count;
        } else if (flag == "--balance") {
            double balance = -1;
            if (std::from_chars(value.data(), value.data() + value.size(), balance).ec != std::errc{} ||
                !(balance >= 0 && balance <= 1)) {
                return std::nullopt;
            }
            options.balance = balance;
        } else if (flag == "--mine-hard") {
            // EPOCHS,FACTOR[,LEVEL[,anew]]
            std::string_view fields = value;
            ModelPlan::HardMining mining;
            if (fields.ends_with(",anew")) {
                mining.anew = true;
                fields.remove_suffix(5);
            }
            const std::size_t first = std::min(fields.find(','), fields.size());
            const std::size_t second = std::min(fields.find(',', std::min(first + 1, fields.size())), fields.size());
            const auto parsedEpochs = std::from_chars(fields.data(), fields.data() + first, mining.epochs);
            if (parsedEpochs.ec != std::errc{} || parsedEpochs.ptr != fields.data() + first || mining.epochs < 1 ||
                first == fields.size()) {
                return std::nullopt;
            }
            const auto parsedFactor = std::from_chars(fields.data() + first + 1, fields.data() + second, mining.factor);
            if (parsedFactor.ec != std::errc{} || parsedFactor.ptr != fields.data() + second || !(mining.factor > 0)) {
                return std::nullopt;
            }
            if (second < fields.size()) {
                const auto parsedLevel = std::from_chars(fields.data() + second + 1, fields.data() + fields.size(), mining.level);
                if (parsedLevel.ec != std::errc{} || parsedLevel.ptr != fields.data() + fields.size() ||
                    !(mining.level > 0 && mining.level < 1)) {
                    return std::nullopt;
                }
            }
            options.hardMining = mining;
        } else if (flag == "--bed") {
            for (std::size_t from = 0; from <= value.size();) {
                const std::size_t to = std::min(value.find(',', from), value.size());
                if (!isBedFamily(value.substr(from, to - from))) return std::nullopt;
                options.bedFamilies.emplace_back(value.substr(from, to - from));
                from = to + 1;
            }
        } else if (flag == "--call-channels" && (value == "on" || value == "off")) {
            options.callChannels = value == "on";
        } else if (flag == "--impact-rise") {
            // RISE[,CORE]: the core defaults to a pop's.
            const std::size_t comma = std::min(value.find(','), value.size());
            double rise = -1, core = options.variants.impactCoreDb;
            const auto parsed = std::from_chars(value.data(), value.data() + comma, rise);
            if (parsed.ec != std::errc{} || parsed.ptr != value.data() + comma || !(rise >= 0) ||
                (comma < value.size() &&
                 (std::from_chars(value.data() + comma + 1, value.data() + value.size(), core).ec != std::errc{} ||
                  !(core > 0)))) {
                return std::nullopt;
            }
            options.variants.impactRiseDb = rise;
            options.variants.impactCoreDb = core;
        } else if (flag == "--impact-beds" && value == "quiet") {
            options.variants.impactsQuietLikeMouths = true;
        } else if (flag == "--bed-labels" && value == "by-family") {
            options.variants.bedsByFamily = true;
        } else if (flag == "--mouth-beds-above") {
            double above = -1;
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), above);
            if (parsed.ec != std::errc{} || parsed.ptr != value.data() + value.size() || !(above >= 0 && above <= 20)) {
                return std::nullopt;
            }
            // 0: pops and clucks only over beds at most about level with their loudest window.
            options.variants.mouthBedAboveDb = above > 0 ? std::optional<double>(above) : std::nullopt;
        } else if (flag == "--short-sounds" && (value == "at-level" || value == "silent")) {
            options.variants.shortSoundsAtLevel = value == "at-level";
        } else if (flag == "--recorded-share") {
            double share = -1;
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), share);
            if (parsed.ec != std::errc{} || parsed.ptr != value.data() + value.size() || !(share >= 0 && share <= 1)) {
                return std::nullopt;
            }
            options.variants.recordedShare = share;
        } else if (flag == "--recorded-stretch") {
            double stretch = 0;
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), stretch);
            if (parsed.ec != std::errc{} || parsed.ptr != value.data() + value.size() || !(stretch >= 1 && stretch <= 2)) {
                return std::nullopt;
            }
            options.variants.recordedStretch = stretch;
        } else if (flag == "--recorded-share-of" || flag == "--clips-of") {
            // SOUND=VALUE: a share of 0 to 1, or a number of clips.
            const auto equals = value.find('=');
            double number = -1;
            const std::string_view digits = equals == std::string_view::npos ? std::string_view() : value.substr(equals + 1);
            const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), number);
            if (equals == 0 || digits.empty() || parsed.ec != std::errc{} || parsed.ptr != digits.data() + digits.size() ||
                !(number >= 0) || (flag == "--recorded-share-of" && number > 1)) {
                return std::nullopt;
            }
            auto& into = flag == "--clips-of" ? options.clipsOf : options.variants.recordedShareOf;
            into.emplace_back(std::string(value.substr(0, equals)), number);
        } else if (flag == "--onset-windows" && (value == "on" || value == "off" || value == "both")) {
            using OnsetWindows = ClipVariants::OnsetWindows;
            options.variants.onsetWindows =
                value == "on" ? OnsetWindows::only : value == "both" ? OnsetWindows::both : OnsetWindows::core;
        } else if (flag == "--onset-weight") {
            int weight = 0;
            if (std::from_chars(value.data(), value.data() + value.size(), weight).ec != std::errc{} || weight < 1) {
                return std::nullopt;
            }
            options.variants.onsetWindowWeight = weight;
        } else if (flag == "--bright-pops" && value == "on") {
            options.variants.brightPops = true;
        } else if (flag == "--settings" && (value == "recommended" || value == "default")) {
            options.recommended = value == "recommended";
        } else if (flag == "--gate-factor") {
            double factor = 0;
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), factor);
            if (parsed.ec != std::errc{} || parsed.ptr != value.data() + value.size() || !(factor > 0)) return std::nullopt;
            options.gateFactor = factor;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

std::mutex logLock;
void say(const std::string& line) {
    const std::lock_guard guard(logLock);
    std::cerr << line << '\n';
}

std::expected<std::vector<LabelledClip>, std::string> heldOutClips(const Options& options,
                                                                    const std::filesystem::path& scratch,
                                                                    const MouthSoundSource& mouths = {}) {
    const std::uint64_t seed = options.command == "train" ? kHeldOutSeed : options.seed.value_or(kHeldOutSeed);
    say(fmt::format("making held-out sounds (seed {})", seed));
    ClipSetPlan plan = standardPlan(options.scale.value_or(1.0) * kHeldOutScale);
    plan.variants = measuredVariants();
    return makeClipSet(plan, seed, scratch, mouths);
}

int evaluate(const Options& options, const std::vector<LabelledClip>& clips) {
    int failures = 0;
    for (const ModelPlan& plan : shippedModelPlans()) {
        const std::string prefix(ModelChoice::resourcePrefix(plan.choice));
        auto model = RoviroModel::load(options.models / (prefix + "Manifest.json"),
                                       options.models / (prefix + "Weights.bin"), false);
        if (!model) {
            say(fmt::format("{}: {}", prefix, describe(model.error())));
            ++failures;
            continue;
        }
        for (const std::string& line : evaluateModel(**model, plan.choice, clips)) {
            std::cout << line << '\n';
        }
        std::cout << std::flush;
    }
    return failures == 0 ? 0 : 1;
}

// Loads each shipped model from the models folder and hands it to `use`; 1 when any would not load.
int forEachModel(const Options& options,
                 const std::function<void(const std::shared_ptr<const RoviroModel>&, RoviroModelChoice)>& use) {
    int failures = 0;
    const std::filesystem::path folders[] = {options.models};
    for (const ModelPlan& plan : shippedModelPlans()) {
        auto model = loadBundled(plan.choice, folders);
        if (!model) {
            say(fmt::format("{}: {}", rawValue(plan.choice), describe(model.error())));
            ++failures;
            continue;
        }
        use(*model, plan.choice);
    }
    return failures == 0 ? 0 : 1;
}

// Writes clip c of `count` as a 16 kHz 24-bit WAVE file named `fileName(c)` into the output folder,
// with "clips.json" holding `entry(c)` (and the file's name) for each; `what` names the set.
int writeClipFolder(const Options& options, std::size_t count, const std::string& what,
                    const std::function<const LabelledClip&(std::size_t)>& clipAt,
                    const std::function<std::string(std::size_t)>& fileName,
                    const std::function<nlohmann::json(std::size_t)>& entry) {
    std::filesystem::create_directories(*options.output);
    nlohmann::json index = nlohmann::json::array();
    for (std::size_t c = 0; c < count; ++c) {
        const std::string file = fileName(c);
        if (auto written = writeWave24(*options.output / file, clipAt(c).samples, kModelRate); !written) {
            say(written.error());
            return 1;
        }
        nlohmann::json described = entry(c);
        described["file"] = file;
        index.push_back(std::move(described));
    }
    auto text = json::pretty(index);
    if (!text) {
        say(text.error().message);
        return 1;
    }
    std::ofstream(*options.output / "clips.json", std::ios::trunc) << *text << '\n';
    say(fmt::format("wrote {} {} clips into {}", count, what, options.output->string()));
    return 0;
}

int evaluateRecognizers(const Options& options, const std::vector<LabelledClip>& clips) {
    return forEachModel(options, [&](const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice) {
        std::cout << summaryLine(evaluateRecognizer(model, choice, clips)) << std::endl;
    });
}

// The condition a clip of a pop or cluck was heard in: dry or reverberant, and how far below
// the sound its bed lay.
std::string conditionOf(const LabelledClip& clip) {
    const std::string room = clip.rt60Seconds > 0 ? "reverberant" : "dry";
    if (clip.bed == kSilenceBed) {
        return room + ", near silence";
    }
    const double snr = clip.soundLevelDb - clip.bedLevelDb;
    const char* band = snr >= 20 ? "SNR >= 20 dB" : snr >= 10 ? "SNR 10-20 dB" : snr >= 5 ? "SNR 5-10 dB" : "SNR < 5 dB";
    return fmt::format("{}, {}", room, band);
}

// The pops and clucks of the peak-level table: over near silence, steady pink noise, humming fans
// and air conditioners, and computer fans, with the sound's loudest sample at -20, -30 and -40
// dBFS and the bed's root mean square 20 and 10 dB below that peak. The generators take the clips
// of each condition in turn.
struct PeakLevelClip {
    LabelledClip clip;
    std::string bed;
    PeakLevels levels;
};

constexpr std::string_view kPeakLevelBeds[] = {kSilenceBed, "pink", "hum", "computer-fan"};
constexpr double kPeakDbfs[] = {-20, -30};
// A quiet pop's peak, near the power gate; its clips come after all the others, so that the
// clips at the louder peaks stay what they were.
constexpr double kQuietPeakDbfs = -40;
constexpr double kBedBelowPeakDb[] = {20, 10};

std::expected<std::vector<PeakLevelClip>, std::string> peakLevelClips(double scale, std::uint64_t seed,
                                                                      const std::filesystem::path& scratch) {
    std::vector<PeakLevelClip> clips;
    const auto addAtPeaks = [&](std::span<const double> peaks) {
        for (const auto& [sound, perCondition] : {std::pair{"pop", 24.0}, std::pair{"cluck", 16.0}}) {
            const auto count = static_cast<std::size_t>(std::max(1.0, std::round(perCondition * scale)));
            for (std::string_view bed : kPeakLevelBeds) {
                for (double peak : peaks) {
                    for (double below : kBedBelowPeakDb) {
                        // Over near silence the bed's level is not set: one row per peak.
                        if (bed == kSilenceBed && below != kBedBelowPeakDb[0]) continue;
                        for (std::size_t i = 0; i < count; ++i) {
                            LabelledClip wanted;
                            wanted.sound = sound;
                            clips.push_back(PeakLevelClip{std::move(wanted), std::string(bed), PeakLevels{peak, below}});
                        }
                    }
                }
            }
        }
    };
    addAtPeaks(kPeakDbfs);
    addAtPeaks(std::span(&kQuietPeakDbfs, 1));
    SeededRandom root(seed);
    std::vector<SeededRandom> randoms;
    for (std::size_t c = 0; c < clips.size(); ++c) randoms.push_back(root.fork(c));
    RecordingLibrary::shared();  // decoded once, before the threads draw from it
    std::vector<std::unique_ptr<SoundSynthesizer>> synthesizers;
    for (std::size_t t = 0; t < kToolThreads; ++t) {
        const std::filesystem::path folder = scratch / fmt::format("peak-synth-{}", t);
        std::filesystem::create_directories(folder);
        synthesizers.push_back(std::make_unique<SoundSynthesizer>(folder));
    }
    std::mutex errorLock;
    std::string firstError;
    parallelFor(clips.size(), kToolThreads, [&](std::size_t c, std::size_t thread) {
        PeakLevelClip& wanted = clips[c];
        const std::string_view generator = kMouthGenerators[c % std::size(kMouthGenerators)];
        auto made = makePeakLevelClip(*synthesizers[thread], wanted.clip.sound, randoms[c], generator,
                                      BedSource{{wanted.bed}, true}, wanted.levels);
        if (!made) {
            const std::lock_guard guard(errorLock);
            if (firstError.empty()) firstError = made.error();
            return;
        }
        wanted.clip = std::move(*made);
    });
    if (!firstError.empty()) return std::unexpected(firstError);
    return clips;
}

// The peak-level table: each sound on time by bed, peak and how far below the peak the bed lies,
// with the window-relative signal-to-noise ratio (loudest window of the sound over the bed) that
// each condition gives; then pooled over the -20 and -30 dBFS peaks, and over the three noise
// beds. The quiet peak stands on its own rows: pooled, it would hide the gate's share.
void printPeakLevelTable(const std::shared_ptr<const RoviroModel>& model, const std::vector<PeakLevelClip>& clips,
                         const RecognizerTuning& tuning) {
    std::vector<const LabelledClip*> pointers;
    for (const PeakLevelClip& clip : clips) pointers.push_back(&clip.clip);
    const std::vector<ClipVerdict> verdicts = judgeEachClip(model, RoviroModelChoice::standard, pointers, tuning);
    struct Row {
        std::size_t clips = 0, onTime = 0;
        std::vector<double> snrs;
    };
    std::map<std::string, Row> rows;
    for (std::size_t c = 0; c < clips.size(); ++c) {
        const PeakLevelClip& clip = clips[c];
        const bool silence = clip.bed == kSilenceBed;
        const std::string below = silence ? "near silence" : fmt::format("bed {:.0f} dB below the peak", clip.levels.bedBelowPeakDb);
        const std::string sound = clip.clip.sound;
        std::vector<std::string> names = {fmt::format("{}: {}, peak {:.0f} dBFS, {}", sound, clip.bed, clip.levels.peakDbfs, below)};
        const std::string peaks = clip.levels.peakDbfs == kQuietPeakDbfs ? fmt::format("peak {:.0f} dBFS", kQuietPeakDbfs) : "both peaks";
        if (peaks == "both peaks") names.push_back(fmt::format("{}: {}, both peaks, {}", sound, clip.bed, below));
        if (!silence) names.push_back(fmt::format("{}: pink, hum and computer-fan, {}, {}", sound, peaks, below));
        for (const std::string& name : names) {
            Row& row = rows[name];
            ++row.clips;
            row.onTime += verdicts[c].onTime ? 1 : 0;
            // Over near silence, the loudest window's own level: what the power gate sees.
            row.snrs.push_back(silence ? clip.clip.soundLevelDb : clip.clip.soundLevelDb - clip.clip.bedLevelDb);
        }
    }
    std::cout << "peak levels (the sound's loudest sample; the bed's root mean square below it), dry:" << std::endl;
    for (auto& [name, row] : rows) {
        std::string snr;
        if (!row.snrs.empty()) {
            std::sort(row.snrs.begin(), row.snrs.end());
            double sum = 0;
            for (double value : row.snrs) sum += value;
            snr = fmt::format(", {} mean {:+.1f} dB (middle half {:+.1f} to {:+.1f})",
                              name.ends_with("near silence") ? "loudest window" : "window SNR", sum / row.snrs.size(),
                              row.snrs[row.snrs.size() / 4], row.snrs[row.snrs.size() * 3 / 4]);
        }
        std::cout << fmt::format("{:<72} {:4} clips: on time {:5.1f}%{}", name, row.clips,
                                 100.0 * row.onTime / std::max<std::size_t>(row.clips, 1), snr)
                  << std::endl;
    }
}

// A pop's or cluck's brightness: the spectral centroid of its loudest 30 ms window, in Hz, and the
// energy above 2 kHz over that below 1 kHz, in dB.
std::pair<double, double> brightnessOf(const LabelledClip& clip) {
    constexpr std::size_t window = 480, hop = 240;
    std::size_t best = clip.soundStart;
    double bestEnergy = -1;
    for (std::size_t at = clip.soundStart; at + window <= std::min(clip.soundEnd + window, clip.samples.size()); at += hop) {
        double energy = 0;
        for (std::size_t i = at; i < at + window; ++i) energy += static_cast<double>(clip.samples[i]) * clip.samples[i];
        if (energy > bestEnergy) {
            bestEnergy = energy;
            best = at;
        }
    }
    if (best + window > clip.samples.size()) return {0.0, 0.0};
    double weighted = 0, total = 0, high = 0, low = 0;
    for (std::size_t k = 1; k < window / 2; ++k) {
        double re = 0, im = 0;
        for (std::size_t n = 0; n < window; ++n) {
            const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / window);
            const double phase = 2 * std::numbers::pi * k * n / window;
            re += hann * clip.samples[best + n] * std::cos(phase);
            im -= hann * clip.samples[best + n] * std::sin(phase);
        }
        const double power = re * re + im * im, hz = k * kModelRate / static_cast<double>(window);
        weighted += hz * power;
        total += power;
        if (hz >= 2000) high += power;
        if (hz < 1000) low += power;
    }
    return {total > 0 ? weighted / total : 0.0, 10.0 * std::log10(std::max(high, 1e-30) / std::max(low, 1e-30))};
}

// One tab-separated line per pop and cluck over near silence: what it was (generator, level, room,
// brightness, how long its taught core lasts) and what the recogniser and the model made of it
// (on time, the highest pop or cluck probability near it and the power of that frame, and the
// label the model liked best there).
void writeNearSilenceClips(const std::filesystem::path& file, const std::shared_ptr<const RoviroModel>& model,
                           const std::vector<LabelledClip>& clips, const std::vector<PeakLevelClip>& peakClips,
                           const RecognizerTuning& tuning) {
    // The held-out clips, then those of the peak-level table (all dry and varied).
    std::vector<const LabelledClip*> chosen;
    for (const LabelledClip& clip : clips) {
        if ((clip.sound == "pop" || clip.sound == "cluck") && clip.bed == kSilenceBed) chosen.push_back(&clip);
    }
    const std::size_t heldOut = chosen.size();
    for (const PeakLevelClip& clip : peakClips) {
        if (clip.bed == kSilenceBed) chosen.push_back(&clip.clip);
    }
    const std::vector<ClipVerdict> verdicts = judgeEachClip(model, RoviroModelChoice::standard, chosen, tuning);
    std::ofstream out(file, std::ios::trunc);
    out << "set\tsound\tgenerator\tlevel_db\trt60_s\tcentroid_hz\thigh_over_low_db\tcore_windows\tlength_ms\ton_time\t"
           "during\tbest_score\tbest_at_ms\tpower_there\tgate\tlabel_there\tlabel_score\n";
    const auto& labels = model->labels();
    for (std::size_t c = 0; c < chosen.size(); ++c) {
        const LabelledClip& clip = *chosen[c];
        const auto index = static_cast<std::size_t>(std::find(labels.begin(), labels.end(), clip.sound) - labels.begin());
        const double onset = static_cast<double>(clip.soundStart) / kModelRate;
        const double end = static_cast<double>(clip.soundEnd) / kModelRate;
        float best = -1, powerThere = 0, labelScore = 0;
        double bestAt = 0;
        std::string labelThere;
        forEachJudgedFrame(clip.samples, model->context(), [&](std::int64_t frame, float power, std::span<const float> input) {
            // Window k covers [240 (k - 1), 240 (k - 1) + 480): near the sound when it overlaps it.
            const double from = static_cast<double>(frame - 1) * 0.015, to = from + 0.030;
            if (to < onset - 0.030 || from > end + 0.030 || index >= labels.size()) return;
            const auto probabilities = model->predict(input);
            if (!probabilities || (*probabilities)[index] <= best) return;
            best = (*probabilities)[index];
            bestAt = (from - onset) * 1000;
            powerThere = power;
            const auto top = std::max_element(probabilities->begin(), probabilities->end()) - probabilities->begin();
            labelThere = labels[static_cast<std::size_t>(top)];
            labelScore = (*probabilities)[static_cast<std::size_t>(top)];
        });
        const auto [centroid, tilt] = brightnessOf(clip);
        const auto core = std::count(clip.windowLabels.begin(), clip.windowLabels.end(), clip.sound);
        out << fmt::format("{}\t{}\t{}\t{:.1f}\t{:.2f}\t{:.0f}\t{:.1f}\t{}\t{:.0f}\t{}\t{}\t{:.3f}\t{:.0f}\t{:.1f}\t{:.0f}\t{}\t{:.3f}\n",
                           c < heldOut ? "held-out" : "peak-level", clip.sound, clip.generator, clip.soundLevelDb, clip.rt60Seconds, centroid, tilt, core,
                           (end - onset) * 1000, verdicts[c].onTime ? 1 : 0, verdicts[c].during ? 1 : 0, best, bestAt,
                           powerThere, tuning.power(clip.sound), labelThere, labelScore);
    }
    say(fmt::format("wrote {} clips over near silence into {}", chosen.size(), file.string()));
}

int evaluateConditions(const Options& options, const std::vector<LabelledClip>& clips,
                       const std::vector<PeakLevelClip>& peakClips) {
    const std::filesystem::path folders[] = {options.models};
    auto model = loadBundled(RoviroModelChoice::standard, folders);
    if (!model) {
        say(fmt::format("standard: {}", describe(model.error())));
        return 1;
    }
    RecognizerTuning tuning = RecognizerTuning::defaults(**model, RoviroModelChoice::standard);
    if (options.recommended) {
        const auto card = bundledCard(RoviroModelChoice::standard, folders);
        if (!card) {
            say("standard: no card beside the manifest");
            return 1;
        }
        tuning = recommendedTuning(**model, RoviroModelChoice::standard, *card);
    }
    for (const char* sound : {"pop", "cluck"}) {
        tuning = tuning.with(sound, tuning.cutoff(sound), tuning.power(sound) * static_cast<float>(options.gateFactor));
    }
    std::cout << fmt::format("pop cutoff {:.3f}, power gate {:.0f}; cluck cutoff {:.3f}, power gate {:.0f}",
                             tuning.cutoff("pop"), tuning.power("pop"), tuning.cutoff("cluck"), tuning.power("cluck"))
              << std::endl;
    std::map<std::string, std::vector<LabelledClip>> groups;
    for (const LabelledClip& clip : clips) {
        if (clip.sound == "pop" || clip.sound == "cluck") {
            groups[clip.sound + ": " + conditionOf(clip)].push_back(clip);
            groups[clip.sound + ": all"].push_back(clip);
            const double level = clip.soundLevelDb;
            groups[clip.sound + (level < -38 ? ": level below -38 dBFS" : level < -25 ? ": level -38 to -25 dBFS"
                                                                                      : ": level above -25 dBFS")]
                .push_back(clip);
            if (clip.bed != kSilenceBed && clip.soundLevelDb - clip.bedLevelDb >= 10) {
                groups[clip.sound + ": SNR >= 10 dB, dry and reverberant"].push_back(clip);
            }
            const double snr = clip.soundLevelDb - clip.bedLevelDb;
            if (isBedFamily(clip.bed) && snr >= 5 && snr < 20) {
                groups[clip.sound + ": over " + clip.bed + ", SNR 5-20 dB"].push_back(clip);
            }
        } else if (clip.sound.empty()) {
            groups["nothing: " + clip.bed].push_back(clip);
        } else {
            groups["nothing: " + clip.sound].push_back(clip);
        }
    }
    for (const auto& [name, group] : groups) {
        const RecognizerScore score = evaluateRecognizer(*model, RoviroModelChoice::standard, group, tuning);
        if (name.starts_with("nothing: ")) {
            double seconds = 0;
            for (const LabelledClip& clip : group) {
                seconds += static_cast<double>(clip.samples.size()) / kModelRate;
            }
            const std::size_t fired = score.speechFalse + score.backgroundFalse + score.foreignDetections;
            std::cout << fmt::format("{:<58} {:4} clips {:5.1f} min: {:3} detections, {:.2f}/min", name, group.size(),
                                     seconds / 60, fired, seconds > 0 ? fired * 60.0 / seconds : 0.0)
                      << std::endl;
            continue;
        }
        const std::string sound = name.substr(0, name.find(':'));
        std::size_t onTime = 0, during = 0, total = 0, other = 0;
        for (const RecognizerScore::Sound& counted : score.sounds) {
            if (counted.label == sound) {
                onTime = counted.onTime;
                during = counted.during;
                total = counted.clips;
            }
        }
        // Clucks taken for pops: the pop detections on cluck clips are among the extras.
        other = score.extras;
        std::cout << fmt::format("{:<58} {:4} clips: on time {:5.1f}%, during {:5.1f}%, extra {}", name, total,
                                 100.0 * onTime / std::max<std::size_t>(total, 1),
                                 100.0 * during / std::max<std::size_t>(total, 1), other)
                  << std::endl;
    }
    printPeakLevelTable(*model, peakClips, tuning);
    if (options.output) {
        std::filesystem::create_directories(*options.output);
        writeNearSilenceClips(*options.output / "near-silence.tsv", *model, clips, peakClips, tuning);
    }
    return 0;
}

// Every judged frame of a 16 kHz WAVE file with the standard model's probabilities, one line each.
int probe(const Options& options) {
    const std::filesystem::path folders[] = {options.models};
    auto model = loadBundled(RoviroModelChoice::standard, folders);
    auto wave = readWave(*options.output);
    if (!model || !wave) {
        say("cannot load the model or the file");
        return 1;
    }
    std::cout << "frame  time   power";
    for (const std::string& label : (*model)->labels()) {
        std::cout << fmt::format(" {:>10}", label);
    }
    std::cout << '\n';
    forEachJudgedFrame(wave->samples, (*model)->context(), [&](std::int64_t frame, float power, std::span<const float> input) {
        const auto probabilities = (*model)->predict(input);
        if (!probabilities) {
            return;
        }
        std::cout << fmt::format("{:5} {:6.3f} {:7.1f}", frame, static_cast<double>(frame) * 0.015, power);
        for (float p : *probabilities) {
            std::cout << fmt::format(" {:10.3f}", p);
        }
        std::cout << '\n';
    });
    return 0;
}

int train(const Options& options, const std::filesystem::path& scratch) {
    const std::uint64_t seed = options.seed.value_or(kTrainingSeed);
    say(RecordingLibrary::shared().describe());
    if (options.variants.recordedShare > 0) {
        say(fmt::format("{} recordings of the recorded set's training half under {}", useRecordedTraining(options.recorded),
                        options.recorded.string()));
    }
    say(fmt::format("making training sounds (seed {})", seed));
    ClipSetPlan training = trainingPlan(options, options.scale.value_or(1.0));
    training.callChannels = options.callChannels;
    auto clips = makeClipSet(training, seed, scratch);
    if (!clips) {
        say(clips.error());
        return 1;
    }
    const bool featureBedCap = options.frontEnd == RecognizerTuning::FrontEnd::featureBedCap;
    if (options.frontEnd != RecognizerTuning::FrontEnd::none && !featureBedCap) {
        // The model learns what the recogniser will hear: the audio after the front end.
        say("training audio through the front end that caps a steady bed");
        parallelFor(clips->size(), 0, [&](std::size_t c, std::size_t) {
            (*clips)[c].samples = settledBedCap((*clips)[c].samples, true, options.smoothedBedFloor);
        });
    }
    // The plans share their context, so the frames are computed once per distinct context.
    std::vector<ModelPlan> plans = plansFor(options);
    if (options.only) {
        std::erase_if(plans, [&](const ModelPlan& plan) { return rawValue(plan.choice) != *options.only; });
    }
    std::map<int, FrameSet> framesByContext;
    const auto contextKey = [](const ModelPlan& plan) {
        return plan.context ? (plan.context->back * 100 + plan.context->ahead) * 10 +
                                  static_cast<int>(plan.context->norm) + 1
                            : 0;
    };
    for (const ModelPlan& plan : plans) {
        if (!framesByContext.contains(contextKey(plan))) {
            FrameSet frames = judgedFrames(*clips, plan.context, 0.35, seed, featureBedCap);
            say(fmt::format("{} training frames of {} values", frames.size(), frames.inputSize));
            framesByContext.emplace(contextKey(plan), std::move(frames));
        }
    }
    clips->clear();
    std::vector<std::vector<TrainedNetwork>> trained(plans.size());
    std::vector<std::thread> workers;
    for (std::size_t p = 0; p < plans.size(); ++p) {
        workers.emplace_back([&, p] {
            trained[p] = trainModel(plans[p], framesByContext.at(contextKey(plans[p])), seed + 101 * (p + 1), say);
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (std::size_t p = 0; p < plans.size(); ++p) {
        if (auto written = writeModel(plans[p], trained[p], options.models); !written) {
            say(written.error());
            return 1;
        }
        say(fmt::format("wrote {}", (options.models / ModelChoice::resourcePrefix(plans[p].choice)).string()));
    }
    framesByContext.clear();
    if (options.only) {
        return 0;
    }
    auto heldOut = heldOutClips(options, scratch);
    if (!heldOut) {
        say(heldOut.error());
        return 1;
    }
    return evaluate(options, *heldOut);
}

// Whether a window of the clip's room events lies within 0.12 s before its sound.
bool roomEventBeforeSound(const LabelledClip& clip) {
    if (clip.sound.empty()) {
        return false;
    }
    const std::size_t first = clip.soundStart / 240;
    for (std::size_t w = first > 10 ? first - 10 : 0; w <= first && w < clip.windowLabels.size(); ++w) {
        if (clip.windowLabels[w] == kRoomBed) {
            return true;
        }
    }
    return false;
}

// The clips of the shipped-model tests: a pop in a room, near silence, speech, and a cluck in a
// room (after the others, so that adding it changed none of them); then, in varied conditions, a
// dry pop from one of the three generators with steady pink noise 15 dB below its loudest window,
// and someone typing in the next room.
int writeFixtures(const std::filesystem::path& folder, std::uint64_t seed, const std::filesystem::path& scratch) {
    struct Wanted {
        std::string name, sound, bed;
        std::optional<double> snrDb;  // varied conditions over the bed family, this far below the sound
    };
    const Wanted wanted[] = {{"pop", "pop", std::string(kRoomBed), std::nullopt},
                             {"silence", "", std::string(kSilenceBed), std::nullopt},
                             {"speech", "speech", std::string(kSilenceBed), std::nullopt},
                             {"cluck", "cluck", std::string(kRoomBed), std::nullopt},
                             {"pop-in-noise", "pop", "pink", 15.0},
                             {"keyboards", "", "keyboards", 20.0}};
    SoundSynthesizer synthesizer(scratch);
    SeededRandom random(seed);
    nlohmann::json index = nlohmann::json::array();
    std::filesystem::create_directories(folder);
    for (const Wanted& clipWanted : wanted) {
        // A room event just before the sound would rightly hold it back; the test clips are
        // unambiguous, so such a clip is drawn again (from the next random source).
        std::expected<LabelledClip, std::string> clip;
        for (std::uint64_t draw = 0;; ++draw) {
            SeededRandom clipRandom = random.fork(index.size() + 100 * draw);
            if (!clipWanted.snrDb) {
                clip = makeClip(synthesizer, clipWanted.sound, clipWanted.bed, clipRandom);
            } else {
                clip = makeClip(synthesizer, clipWanted.sound, clipRandom, {}, false, BedSource::onlyOf(clipWanted.bed),
                                clipWanted.snrDb);
                // The pop in noise is a dry pop at an ordinary level: what is tested is the bed.
                if (clip && !clip->sound.empty() && (clip->rt60Seconds > 0 || clip->soundLevelDb < -35)) continue;
            }
            if (!clip || !roomEventBeforeSound(*clip)) {
                break;
            }
        }
        if (!clip) {
            say(clip.error());
            return 1;
        }
        // Samples as little-endian 32-bit floats, the way the recogniser is fed.
        std::string bytes;
        for (float sample : clip->samples) {
            std::uint32_t bits = 0;
            std::memcpy(&bits, &sample, sizeof bits);
            for (int i = 0; i < 4; ++i) {
                bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
            }
        }
        const std::string file = clipWanted.name + ".f32";
        std::ofstream(folder / file, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                              static_cast<std::streamsize>(bytes.size()));
        nlohmann::json entry = {{"file", file}, {"sound", clip->sound}, {"bed", clip->bed}, {"windowLabels", clip->windowLabels}};
        if (!clip->sound.empty()) {
            entry["soundStartSeconds"] = static_cast<double>(clip->soundStart) / kModelRate;
            entry["soundEndSeconds"] = static_cast<double>(clip->soundEnd) / kModelRate;
        }
        index.push_back(std::move(entry));
    }
    auto text = json::pretty(index);
    if (!text) {
        say(text.error().message);
        return 1;
    }
    std::ofstream(folder / "clips.json", std::ios::trunc) << *text << '\n';
    say(fmt::format("wrote the test clips into {}", folder.string()));
    return 0;
}

int writeHeldOut(const Options& options, const std::filesystem::path& scratch) {
    auto clips = heldOutClips(options, scratch);
    if (!clips) {
        say(clips.error());
        return 1;
    }
    return writeClipFolder(
        options, clips->size(), "held-out", [&](std::size_t c) -> const LabelledClip& { return (*clips)[c]; },
        [&](std::size_t c) {
            const LabelledClip& clip = (*clips)[c];
            return fmt::format("{:05}-{}.wav", c, clip.sound.empty() ? clip.bed : clip.sound);
        },
        [&](std::size_t c) {
            const LabelledClip& clip = (*clips)[c];
            nlohmann::json entry = {{"sound", clip.sound},
                                    {"bed", clip.bed},
                                    {"soundLevelDb", clip.soundLevelDb},
                                    {"bedLevelDb", clip.bedLevelDb},
                                    {"windowLabels", clip.windowLabels}};
            if (!clip.sound.empty()) {
                entry["soundStartSeconds"] = static_cast<double>(clip.soundStart) / kModelRate;
                entry["soundEndSeconds"] = static_cast<double>(clip.soundEnd) / kModelRate;
            }
            return entry;
        });
}

std::expected<std::vector<IndependentClip>, std::string> independentClips(const Options& options,
                                                                          const std::filesystem::path& scratch) {
    const std::uint64_t seed = options.seed.value_or(kIndependentSeed);
    say(fmt::format("making the independent sounds (seed {})", seed));
    return makeIndependentSet(options.scale.value_or(1.0), seed, scratch);
}

int evaluateIndependent(const Options& options, const std::filesystem::path& scratch) {
    auto clips = independentClips(options, scratch);
    if (!clips) {
        say(clips.error());
        return 1;
    }
    return forEachModel(options, [&](const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice) {
        if (options.only && *options.only != rawValue(choice)) return;
        RecognizerTuning tuning = RecognizerTuning::defaults(*model, choice);
        if (options.recommended) {
            const std::filesystem::path folders[] = {options.models};
            const auto card = bundledCard(choice, folders);
            if (!card) throw std::runtime_error(fmt::format("{}: no card beside the manifest", rawValue(choice)));
            tuning = recommendedTuning(*model, choice, *card);
        }
        if (options.popCutoff) tuning = tuning.with("pop", *options.popCutoff, tuning.power("pop"));
        tuning.frontEnd = options.frontEnd;
        tuning.smoothedBedFloor = options.smoothedBedFloor;
        const IndependentReport report =
            independentReport(model, choice, *clips, tuning, options.recommended ? "recommended" : "default");
        for (const std::string& line : report.lines) {
            std::cout << line << '\n';
        }
        std::cout << std::flush;
        if (options.output) {
            std::filesystem::create_directories(*options.output);
            const std::filesystem::path file = *options.output / fmt::format("{}-clips.tsv", rawValue(choice));
            std::ofstream out(file, std::ios::trunc);
            for (const std::string& line : report.clipLines) {
                out << line << '\n';
            }
            say(fmt::format("wrote each clip's detections into {}", file.string()));
        }
    });
}

// Adds `shift` to the pop's output (its last layer's bias) in every network of the model in the
// folder and binds the manifest to the new weights: the pop's odds against the other labels grow
// e^shift times, which moves the default cutoff along the model's curve.
int shiftPop(const Options& options) {
    for (const ModelPlan& plan : shippedModelPlans()) {
        if (options.only && *options.only != rawValue(plan.choice)) continue;
        const std::string prefix(ModelChoice::resourcePrefix(plan.choice));
        const std::filesystem::path manifestFile = options.models / (prefix + "Manifest.json");
        const std::filesystem::path weightsFile = options.models / (prefix + "Weights.bin");
        std::ifstream manifestIn(manifestFile);
        nlohmann::json manifest = nlohmann::json::parse(manifestIn);
        std::ifstream weightsIn(weightsFile, std::ios::binary);
        std::string weights((std::istreambuf_iterator<char>(weightsIn)), std::istreambuf_iterator<char>());
        const auto& labels = manifest.at("labels");
        const auto pop = std::find(labels.begin(), labels.end(), "pop");
        if (pop == labels.end()) throw std::runtime_error(fmt::format("{} has no pop", prefix));
        const auto index = static_cast<std::size_t>(pop - labels.begin());
        for (const auto& network : manifest.at("networks")) {
            const std::size_t at = network.at("layers").back().at("bias").at("offset").get<std::size_t>() + index * sizeof(float);
            if (at + sizeof(float) > weights.size()) throw std::runtime_error(fmt::format("{}: bias beyond the weights", prefix));
            float bias = 0;
            std::memcpy(&bias, weights.data() + at, sizeof bias);
            bias += static_cast<float>(*options.popShift);
            std::memcpy(weights.data() + at, &bias, sizeof bias);
        }
        manifest["weightsSHA256"] = Digest::sha256Hex(weights);
        auto text = json::pretty(manifest);
        if (!text) throw std::runtime_error(text.error().message);
        if (auto written = writeFile(weightsFile, weights); !written) throw std::runtime_error(written.error());
        if (auto written = writeFile(manifestFile, *text + "\n"); !written) throw std::runtime_error(written.error());
        say(fmt::format("{}: pop output shifted by {}", rawValue(plan.choice), *options.popShift));
    }
    return 0;
}

// The recorded set under --recorded, said in a line; nothing (and why, said) when there is none.
std::optional<RecordedSet> loadedRecordedSet(const Options& options) {
    auto set = recordedSet(options.recorded);
    if (!set) {
        say(set.error());
        return std::nullopt;
    }
    say(set->describe());
    return std::move(*set);
}

int evaluateRecorded(const Options& options, const std::filesystem::path& scratch) {
    const auto set = loadedRecordedSet(options);
    if (!set) return 1;
    return forEachModel(options, [&](const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice) {
        if (options.only && *options.only != rawValue(choice)) return;
        RecognizerTuning tuning = RecognizerTuning::defaults(*model, choice);
        if (options.popCutoff) tuning = tuning.with("pop", *options.popCutoff, tuning.power("pop"));
        tuning.frontEnd = options.frontEnd;
        tuning.smoothedBedFloor = options.smoothedBedFloor;
        const std::filesystem::path missed = options.output ? *options.output / rawValue(choice) : std::filesystem::path();
        for (const std::string& line :
             recordedReport(model, choice, *set, tuning, scratch, options.output ? &missed : nullptr).lines) {
            std::cout << line << '\n';
        }
        std::cout << std::flush;
    });
}

// A retrained model may replace a shipped one only when, at equal false pops on every held-out
// negative family, it hears at least as much of every positive family (GateComparison.h): the
// held-out set's figures come from the generators the model learnt from, and a model compared at
// its own default cutoff may hear more only because it fires more. With `replace`, a candidate
// that passes is copied over the shipped model (manifest, weights and card); without, the two are
// only compared. 1 when a model would not load.
int compareWithShipped(const Options& options, const std::filesystem::path& scratch, bool replace) {
    const auto set = loadedRecordedSet(options);
    if (!set) return 1;
    say("no data package holds a recorded mouse: mouse clicks are not among the gate's families");
    auto independent = independentClips(options, scratch);
    if (!independent) {
        say(independent.error());
        return 1;
    }
    const GateClips clips = gateClips(*set, *independent, scratch);
    independent->clear();
    say(clips.describe());
    // One a minute on every family besides the shipped model's own rate there.
    const double fixedRates[] = {1.0};
    int failures = 0;
    for (const ModelPlan& plan : shippedModelPlans()) {
        if (options.only && *options.only != rawValue(plan.choice)) continue;
        const std::filesystem::path candidates[] = {*options.candidates};
        const std::filesystem::path shipped[] = {options.models};
        auto candidate = loadBundled(plan.choice, candidates);
        if (!candidate) {
            say(fmt::format("{} (candidate): {}", rawValue(plan.choice), describe(candidate.error())));
            ++failures;
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        const std::vector<double> cutoffs =
            gateCutoffs(RecognizerTuning::defaults(**candidate, plan.choice).cutoff("pop"));
        const auto measured = [&](const std::shared_ptr<const RoviroModel>& model, std::string_view which) {
            GateCurve curve = measureGateCurve(model, plan.choice, clips, cutoffs);
            std::cout << fmt::format("{} {} curve ({} marks the default cutoff):\n", which, rawValue(plan.choice), "*");
            for (const std::string& line : curveTable(curve)) std::cout << line << '\n';
            std::cout << std::flush;
            return curve;
        };
        const GateCurve retrained = measured(*candidate, "candidate");
        auto current = loadBundled(plan.choice, shipped);
        if (!current) {
            say(fmt::format("{} (shipped): {}", rawValue(plan.choice), describe(current.error())));
        }
        const std::optional<GateCurve> before =
            current ? std::optional<GateCurve>(measured(*current, "shipped")) : std::nullopt;
        std::optional<GateVerdict> verdict;
        if (before) {
            verdict = compareAtEqualFalsePops(*before, retrained, fixedRates);
            std::cout << fmt::format("{}: at equal false pops on each negative family:\n", rawValue(plan.choice));
            for (const std::string& line : verdict->table()) std::cout << line << '\n';
        }
        std::cout << fmt::format("{}: measured in {:.0f} s\n", rawValue(plan.choice),
                                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count())
                  << std::flush;
        if (!replace) continue;
        if (verdict && !verdict->ships) {
            std::cout << fmt::format("{}: kept the shipped model\n", rawValue(plan.choice));
            continue;
        }
        const std::string prefix(ModelChoice::resourcePrefix(plan.choice));
        for (const char* suffix : {"Manifest.json", "Weights.bin", "Card.json"}) {
            const std::filesystem::path from = *options.candidates / (prefix + suffix);
            if (std::filesystem::exists(from)) {
                std::filesystem::copy_file(from, options.models / (prefix + suffix),
                                           std::filesystem::copy_options::overwrite_existing);
            }
        }
        std::cout << fmt::format("{}: the retrained model replaces the shipped one\n", rawValue(plan.choice));
    }
    return failures == 0 ? 0 : 1;
}

int writeIndependent(const Options& options, const std::filesystem::path& scratch) {
    auto clips = independentClips(options, scratch);
    if (!clips) {
        say(clips.error());
        return 1;
    }
    return writeClipFolder(
        options, clips->size(), "independent", [&](std::size_t c) -> const LabelledClip& { return (*clips)[c].clip; },
        [&](std::size_t c) {
            return fmt::format("{:05}-{}-{}.wav", c, (*clips)[c].family, (*clips)[c].production);
        },
        [&](std::size_t c) {
            const IndependentClip& independent = (*clips)[c];
            const LabelledClip& clip = independent.clip;
            return nlohmann::json{{"sound", clip.sound},
                                  {"family", independent.family},
                                  {"production", independent.production},
                                  {"reverberant", independent.reverberant},
                                  {"snrDb", independent.snrDb ? nlohmann::json(*independent.snrDb) : nlohmann::json(nullptr)},
                                  {"bedKind", independent.bedKind},
                                  {"microphone", independent.microphone},
                                  {"tiltDbPerOctave", independent.tiltDbPerOctave},
                                  {"durationFactor", independent.durationFactor},
                                  {"source", independent.source},
                                  {"soundLevelDb", clip.soundLevelDb},
                                  {"bedLevelDb", clip.bedLevelDb},
                                  {"soundStartSeconds", static_cast<double>(clip.soundStart) / kModelRate},
                                  {"soundEndSeconds", static_cast<double>(clip.soundEnd) / kModelRate},
                                  {"windowLabels", clip.windowLabels}};
        });
}

int calibrateModels(const Options& options, const std::vector<LabelledClip>& clips) {
    int failures = forEachModel(options, [&](const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice) {
        if (options.only && *options.only != rawValue(choice)) return;
        say(fmt::format("calibrating {}", rawValue(choice)));
        const ModelCalibration calibration = calibrate(model, choice, clips);
        for (const std::string& line : calibration.table()) std::cout << line << '\n';
        std::cout << std::flush;
        if (auto written = writeCalibration(calibration, options.models); !written) {
            say(written.error());
            throw std::runtime_error(written.error());
        }
    });
    return failures;
}

// Each calibrated model's curves as pictures in the output folder.
int drawCurves(const Options& options) {
    std::filesystem::create_directories(*options.output);
    int drawn = 0;
    for (const ModelPlan& plan : shippedModelPlans()) {
        const std::string prefix(ModelChoice::resourcePrefix(plan.choice));
        auto curves = calibrationCurves(options.models / (prefix + "Manifest.json"), options.models / (prefix + "Card.json"));
        if (!curves) {
            say(curves.error());
            continue;
        }
        for (const CalibrationCurve& curve : *curves) {
            const std::filesystem::path file = *options.output / fmt::format("{}-{}.svg", rawValue(plan.choice), curve.sound);
            if (auto written = writeFile(file, calibrationPlotSvg(curve)); !written) {
                say(written.error());
                return 1;
            }
            say(fmt::format("wrote {}", file.string()));
            ++drawn;
        }
    }
    return drawn > 0 ? 0 : 1;
}

// One model trained on `clips` (the training set of some generators), as `train` trains it.
std::shared_ptr<const RoviroModel> trainedOn(const ModelPlan& plan, const std::vector<LabelledClip>& clips,
                                             std::uint64_t seed, const std::filesystem::path& folder) {
    const FrameSet frames = judgedFrames(clips, plan.context, 0.35, seed);
    say(fmt::format("{} training frames of {} values", frames.size(), frames.inputSize));
    const std::vector<TrainedNetwork> networks = trainModel(plan, frames, seed + 101, say);
    std::filesystem::create_directories(folder);
    if (auto written = writeModel(plan, networks, folder); !written) throw std::runtime_error(written.error());
    const std::filesystem::path folders[] = {folder};
    auto model = loadBundled(plan.choice, folders);
    if (!model) throw std::runtime_error(describe(model.error()));
    return *model;
}

// The figures of one sound of a leave-one-out row: on time at the default cutoff and gate, and
// at the highest catch rate that keeps every distractor class at or under one a minute.
std::string leaveOneOutFigures(const SoundCalibration& sound, const ModelCalibration& calibration,
                               const RecognizerTuning& defaults) {
    std::string text;
    for (const OperatingPoint& point : sound.grid) {
        if (point.cutoff == defaults.cutoff(sound.sound) && point.power == defaults.power(sound.sound)) {
            text = fmt::format("{} at the default cutoff {} {:.1f}% ({}/{}), worst class {:.2f}/min", sound.sound, point.cutoff,
                               100.0 * point.recall(), point.caught, point.clips,
                               point.worstFalsePerMinute(calibration.distractorMinutes));
        }
    }
    if (!sound.withinBudget) {
        return text + fmt::format("; no point within 1/min, the fewest false detections {:.1f}% (cutoff {}, gate {}, worst class {:.2f}/min)",
                                  100.0 * sound.recommended.recall(), sound.recommended.cutoff, sound.recommended.power,
                                  sound.recommended.worstFalsePerMinute(calibration.distractorMinutes));
    }
    return text + fmt::format("; within 1/min {:.1f}% (cutoff {}, gate {})", 100.0 * sound.recommended.recall(),
                              sound.recommended.cutoff, sound.recommended.power);
}

// The plan a trial trains: the standard model's, or the one --only names.
std::optional<ModelPlan> trialPlan(const Options& options) {
    const std::string only = options.only.value_or("standard");
    for (const ModelPlan& plan : plansFor(options)) {
        if (rawValue(plan.choice) == only) return plan;
    }
    return std::nullopt;
}

// How a model does over one bed family: pops on time by how far the bed lies below them, clucks
// on time, and the false detections a minute on every clip of something else over that bed.
std::string bedFigures(const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                       const std::vector<LabelledClip>& clips) {
    std::map<std::string, std::vector<LabelledClip>> groups;
    double otherSeconds = 0;
    for (const LabelledClip& clip : clips) {
        const double snr = clip.soundLevelDb - clip.bedLevelDb;
        if (clip.sound == "pop") {
            groups[snr >= 20 ? "pops >= 20 dB" : snr >= 10 ? "pops 10-20 dB" : snr >= 5 ? "pops 5-10 dB" : "pops < 5 dB"]
                .push_back(clip);
        } else if (clip.sound == "cluck") {
            groups["clucks"].push_back(clip);
        } else {
            groups["other"].push_back(clip);
            otherSeconds += static_cast<double>(clip.samples.size()) / kModelRate;
        }
    }
    std::string text;
    for (const auto& [name, group] : groups) {
        const RecognizerScore score = evaluateRecognizer(model, choice, group);
        if (name == "other") {
            const std::size_t fired = score.speechFalse + score.backgroundFalse + score.foreignDetections;
            text += fmt::format("; false {:.2f}/min ({} in {:.1f} min)", otherSeconds > 0 ? fired * 60.0 / otherSeconds : 0.0,
                                fired, otherSeconds / 60);
            continue;
        }
        const std::string sound = name == "clucks" ? "cluck" : "pop";
        text += fmt::format("{}{} {:.1f}% of {}", text.empty() ? "" : ", ", name, 100.0 * score.onTimeShare(sound),
                            group.size());
    }
    return text;
}

// Train without one bed family, measure on held-out clips all over that family; beside it the
// same model trained on every family, measured on the same clips.
int leaveOneBedOut(const Options& options, const std::filesystem::path& scratch) {
    const std::optional<ModelPlan> plan = trialPlan(options);
    if (!plan) return usage();
    const std::string only(rawValue(plan->choice));
    const double scale = options.scale.value_or(1.0);
    say(RecordingLibrary::shared().describe());
    std::shared_ptr<const RoviroModel> everyFamily;
    std::vector<std::string> summary;
    for (std::string_view family : kBedFamilies) {
        if (!options.bedFamilies.empty() &&
            std::find(options.bedFamilies.begin(), options.bedFamilies.end(), family) == options.bedFamilies.end()) {
            continue;
        }
        ClipSetPlan heldOutPlan = standardPlan(options.heldOutScale.value_or(scale * kHeldOutScale));
        heldOutPlan.beds = BedSource::onlyOf(family);
        heldOutPlan.variants = measuredVariants();
        auto heldOut = makeClipSet(heldOutPlan, kHeldOutSeed, scratch,
                                   MouthSoundSource::onlyInTurn({std::begin(kMouthGenerators), std::end(kMouthGenerators)}));
        if (!heldOut) throw std::runtime_error(heldOut.error());
        {
            ClipSetPlan training = trainingPlan(options, scale);
            training.beds = BedSource::allExcept(family);
            auto clips = makeClipSet(training, kTrainingSeed, scratch);
            if (!clips) throw std::runtime_error(clips.error());
            say(fmt::format("training {} without the {} beds", only, family));
            const auto model = trainedOn(*plan, *clips, kTrainingSeed, scratch / ("without-" + std::string(family)));
            clips->clear();
            summary.push_back(fmt::format("{} over {}, trained without it: {}", only, family,
                                          bedFigures(model, plan->choice, *heldOut)));
            std::cout << summary.back() << std::endl;
        }
        if (!everyFamily) {
            auto clips = makeClipSet(trainingPlan(options, scale), kTrainingSeed, scratch);
            if (!clips) throw std::runtime_error(clips.error());
            say(fmt::format("training {} on every bed family", only));
            everyFamily = trainedOn(*plan, *clips, kTrainingSeed, scratch / "every-family");
        }
        summary.push_back(fmt::format("{} over {}, trained on every family: {}", only, family,
                                      bedFigures(everyFamily, plan->choice, *heldOut)));
        std::cout << summary.back() << std::endl;
    }
    std::cout << "leave one bed family out, scale " << scale << ":\n";
    for (const std::string& line : summary) std::cout << "  " << line << '\n';
    return 0;
}

// Train on two generators' pops and clucks (with every other sound), measure on the third's.
int leaveOneOut(const Options& options, const std::filesystem::path& scratch) {
    const std::optional<ModelPlan> plan = trialPlan(options);
    if (!plan) return usage();
    const std::string only(rawValue(plan->choice));
    const double scale = options.scale.value_or(1.0);
    say(RecordingLibrary::shared().describe());
    std::vector<std::string> summary;
    std::shared_ptr<const RoviroModel> allThree;
    for (std::string_view generator : kMouthGenerators) {
        if (options.generator && *options.generator != generator) continue;
        ClipSetPlan heldOutPlan = standardPlan(options.heldOutScale.value_or(scale * kHeldOutScale));
        heldOutPlan.variants = measuredVariants();
        auto heldOut = makeClipSet(heldOutPlan, kHeldOutSeed, scratch, MouthSoundSource::onlyInTurn({generator}));
        if (!heldOut) throw std::runtime_error(heldOut.error());
        const auto measure = [&](const std::shared_ptr<const RoviroModel>& model, const std::string& trainedOnText) {
            const ModelCalibration calibration = calibrate(model, plan->choice, *heldOut);
            for (const std::string& line : calibration.table()) std::cout << line << '\n';
            const RecognizerTuning defaults = RecognizerTuning::defaults(*model, plan->choice);
            for (const SoundCalibration& sound : calibration.sounds) {
                if (sound.sound != "pop" && sound.sound != "cluck") continue;
                // The curve at the default power gate, so that trials compare like with like.
                for (const OperatingPoint& point : sound.grid) {
                    if (point.power != defaults.power(sound.sound)) continue;
                    std::cout << fmt::format("  {} at the default gate, cutoff {}: {:.1f}%, false {:.1f}/h, worst class {:.2f}/min\n",
                                             sound.sound, point.cutoff, 100.0 * point.recall(),
                                             point.falsePerHour(calibration.distractorMinutes),
                                             point.worstFalsePerMinute(calibration.distractorMinutes));
                }
                summary.push_back(fmt::format("{} on {}, trained on {}: {}", only, generator, trainedOnText,
                                              leaveOneOutFigures(sound, calibration, defaults)));
                std::cout << summary.back() << std::endl;
            }
        };
        {
            ClipSetPlan training = trainingPlan(options, scale);
            training.callChannels = options.callChannels;
            auto clips = makeClipSet(training, kTrainingSeed, scratch, MouthSoundSource::allExcept(generator));
            if (!clips) throw std::runtime_error(clips.error());
            say(fmt::format("training {} without the {} generator's pops and clucks", only, generator));
            const auto model = trainedOn(*plan, *clips, kTrainingSeed, scratch / ("without-" + std::string(generator)));
            clips->clear();
            measure(model, "the other two");
        }
        if (options.generator) continue;
        if (generator == kMouthGenerators[0]) {
            // The same model trained on all three, at the same scale, is the row's yardstick.
            auto clips = makeClipSet(trainingPlan(options, scale), kTrainingSeed, scratch);
            if (!clips) throw std::runtime_error(clips.error());
            say(fmt::format("training {} on every generator", only));
            allThree = trainedOn(*plan, *clips, kTrainingSeed, scratch / "every-generator");
        }
        measure(allThree, "all three");
    }
    std::cout << "leave one generator out, scale " << scale << ":\n";
    for (const std::string& line : summary) std::cout << "  " << line << '\n';
    return 0;
}

// How far a window of a clip lies above the clip's bed, in dB: its energy over the median energy of
// the windows wholly before the sound (the bed alone, as a listener would judge it).
std::vector<double> riseOverBed(const LabelledClip& clip) {
    constexpr std::size_t window = 480, hop = 240;
    const std::size_t count = clip.windowLabels.size();
    std::vector<double> energy(count, 0.0);
    for (std::size_t w = 0; w < count; ++w) {
        for (std::size_t i = w * hop; i < w * hop + window && i < clip.samples.size(); ++i) {
            energy[w] += static_cast<double>(clip.samples[i]) * clip.samples[i];
        }
    }
    std::vector<double> before;
    for (std::size_t w = 0; w < count && w * hop + window <= clip.soundStart; ++w) before.push_back(energy[w]);
    std::vector<double> rise(count, 0.0);
    if (before.empty()) return rise;
    std::nth_element(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(before.size() / 2), before.end());
    const double bed = std::max(before[before.size() / 2], 1e-20);
    for (std::size_t w = 0; w < count; ++w) rise[w] = 10.0 * std::log10(std::max(energy[w], 1e-30) / bed);
    return rise;
}

// The training set's beds and labels, sound by sound and family by family.
int census(const Options& options, const std::filesystem::path& scratch) {
    const std::uint64_t seed = options.seed.value_or(kTrainingSeed);
    say(RecordingLibrary::shared().describe());
    ClipSetPlan training = standardPlan(options.scale.value_or(1.0));
    training.variants = options.variants;
    auto clips = makeClipSet(training, seed, scratch);
    if (!clips) {
        say(clips.error());
        return 1;
    }
    const auto bedGroup = [](const LabelledClip& clip) -> std::string {
        if (clip.bed == kSilenceBed) return "near silence";
        if (clip.bed == kRoomBed) return clip.soundLevelDb - clip.bedLevelDb >= 20 ? "room, 20 dB+" : "room, < 20 dB";
        if (std::find(std::begin(kSteadyBedFamilies), std::end(kSteadyBedFamilies), clip.bed) != std::end(kSteadyBedFamilies)) {
            return "steady family";
        }
        return isBedFamily(clip.bed) ? "eventful family" : "speech or music";
    };
    const char* groups[] = {"near silence", "room, 20 dB+", "room, < 20 dB", "steady family", "eventful family",
                            "speech or music"};
    const double bands[] = {6, 10, 20};
    struct Tally {
        std::map<std::string, std::size_t> clipsIn;
        std::size_t clips = 0, windows = 0, overBed = 0;  // overBed: taught windows of clips over a family
        std::size_t below[3] = {0, 0, 0};                   // of those, rising less than 6, 10, 20 dB
    };
    std::map<std::string, Tally> sounds;
    std::map<std::string, std::map<std::string, std::size_t>> bedLabels;  // family → label → windows
    for (const LabelledClip& clip : *clips) {
        const std::vector<double> rise = riseOverBed(clip);
        for (std::size_t w = 0; w * 240 + 480 <= clip.soundStart && w < clip.windowLabels.size(); ++w) {
            bedLabels[clip.bed][clip.windowLabels[w].empty() ? "unlabelled" : clip.windowLabels[w]] += 1;
        }
        if (clip.sound != "pop" && clip.sound != "cluck" && !isImpact(clip.sound)) continue;
        Tally& tally = sounds[clip.sound];
        ++tally.clips;
        ++tally.clipsIn[bedGroup(clip)];
        const bool overFamily = isBedFamily(clip.bed) && clip.bed != kRoomBed;
        for (std::size_t w = 0; w < clip.windowLabels.size(); ++w) {
            if (clip.windowLabels[w] != clip.sound) continue;
            ++tally.windows;
            if (!overFamily) continue;
            ++tally.overBed;
            for (std::size_t b = 0; b < 3; ++b) tally.below[b] += rise[w] < bands[b] ? 1 : 0;
        }
    }
    const auto share = [](std::size_t part, std::size_t whole) {
        return whole == 0 ? std::string("-") : fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    };
    std::cout << "sound: clips; beds (near silence, room 20 dB or more below, room less, steady family, eventful family, "
                 "speech or music); taught windows; of those over a family, rising < 6 / < 10 / < 20 dB above the bed\n";
    for (const auto& [sound, tally] : sounds) {
        std::string beds;
        for (const char* group : groups) {
            beds += fmt::format("{}{}", beds.empty() ? "" : ", ", share(tally.clipsIn.contains(group) ? tally.clipsIn.at(group) : 0, tally.clips));
        }
        std::cout << fmt::format("  {}: {} clips; {}; {} windows, {} over a family: {} / {} / {}\n", sound, tally.clips, beds,
                                 tally.windows, tally.overBed, share(tally.below[0], tally.overBed),
                                 share(tally.below[1], tally.overBed), share(tally.below[2], tally.overBed));
    }
    std::cout << "bed windows before the sound, by bed: silence / background / unlabelled / other\n";
    for (const auto& [bed, labels] : bedLabels) {
        std::size_t all = 0;
        for (const auto& [label, count] : labels) all += count;
        const auto of = [&](std::string_view label) { return labels.contains(std::string(label)) ? labels.at(std::string(label)) : 0; };
        const std::size_t known = of(kSilenceBed) + of(kRoomBed) + of("unlabelled");
        std::cout << fmt::format("  {}: {} windows: {} / {} / {} / {}\n", bed, all, share(of(kSilenceBed), all),
                                 share(of(kRoomBed), all), share(of("unlabelled"), all), share(all - known, all));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        return usage();
    }
    try {
        ScratchFolder scratch("burlix-models");
        if (options->command == "train") {
            const int trained = train(*options, scratch.path());
            if (trained != 0 || !options->fixtures) {
                return trained;
            }
            return writeFixtures(*options->fixtures, kHeldOutSeed + 1, scratch.path());
        }
        if (options->command == "evaluate") {
            auto clips = heldOutClips(*options, scratch.path());
            if (!clips) {
                say(clips.error());
                return 1;
            }
            return evaluate(*options, *clips);
        }
        if (options->command == "evaluate-recognizer") {
            auto clips = heldOutClips(*options, scratch.path());
            if (!clips) {
                say(clips.error());
                return 1;
            }
            return evaluateRecognizers(*options, *clips);
        }
        if (options->command == "probe" && options->output) {
            return probe(*options);
        }
        if (options->command == "evaluate-conditions") {
            auto clips = heldOutClips(*options, scratch.path());
            if (!clips) {
                say(clips.error());
                return 1;
            }
            // From a seed of their own, so that the held-out set stays as it was.
            auto peakClips = peakLevelClips(options->scale.value_or(1.0), options->seed.value_or(kHeldOutSeed) + 7,
                                            scratch.path());
            if (!peakClips) {
                say(peakClips.error());
                return 1;
            }
            return evaluateConditions(*options, *clips, *peakClips);
        }
        if (options->command == "heldout" && options->output) {
            return writeHeldOut(*options, scratch.path());
        }
        if (options->command == "evaluate-independent") {
            return evaluateIndependent(*options, scratch.path());
        }
        if (options->command == "independent" && options->output) {
            return writeIndependent(*options, scratch.path());
        }
        if (options->command == "leave-one-out") {
            return leaveOneOut(*options, scratch.path());
        }
        if (options->command == "leave-one-bed-out") {
            return leaveOneBedOut(*options, scratch.path());
        }
        if (options->command == "evaluate-recorded") {
            return evaluateRecorded(*options, scratch.path());
        }
        if (options->command == "shift-pop" && options->popShift) {
            return shiftPop(*options);
        }
        if (options->command == "gate" && options->candidates) {
            return compareWithShipped(*options, scratch.path(), true);
        }
        if (options->command == "compare" && options->candidates) {
            return compareWithShipped(*options, scratch.path(), false);
        }
        if (options->command == "census") {
            return census(*options, scratch.path());
        }
        if (options->command == "curves" && options->output) {
            return drawCurves(*options);
        }
        if (options->command == "calibrate") {
            // Every generator in equal shares, and no plain clip: the plain pop and cluck are
            // in every training set, so they would flatter the catch rate.
            auto clips = heldOutClips(*options, scratch.path(),
                                      MouthSoundSource::onlyInTurn({std::begin(kMouthGenerators), std::end(kMouthGenerators)}));
            if (!clips) {
                say(clips.error());
                return 1;
            }
            return calibrateModels(*options, *clips);
        }
        if (options->command == "fixtures" && options->output) {
            return writeFixtures(*options->output, options->seed.value_or(kHeldOutSeed + 1), scratch.path());
        }
    } catch (const std::exception& error) {
        say(error.what());
        return 1;
    }
    return usage();
}
