#pragma once
// AppleSounds: runs a sound classifier over one audio file in overlapping windows and reduces the
// answer to one confidence per sound label. A thin, stateless adapter: which classifier runs and
// which labels matter is the callers' business (the program hands in one made from its standard
// noise model, `ModelSoundClassifier`). Every call makes its own collector; calls may run at once
// on different threads.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/AudioFile.h"

namespace burlix::AppleSounds {

// The analysis window and the step between window starts, in seconds (windows overlap by half).
inline constexpr double windowSeconds = 0.75;
inline constexpr double hopSeconds = 0.375;

// One analysed window: its start in seconds from the start of the file and each label's
// confidence (0 … 1).
struct Window {
    double start = 0;
    std::map<std::string, double> scores;
    friend bool operator==(const Window&, const Window&) = default;
};

// What a classifier reports for one window.
struct Classification {
    std::string identifier;
    double confidence = 0;
};
struct ClassificationResult {
    double startSeconds = 0;  // the start of the window's time range
    std::vector<Classification> classifications;
};
// Anything else an analyser may report (the adapter ignores it).
struct OtherResult {};
using AnalysisResult = std::variant<ClassificationResult, OtherResult>;

// A sound classifier: analyses a whole buffer in windows and reports each window's result, in
// any order, to `deliver` before `analyse` returns.
class SoundClassifier {
public:
    virtual ~SoundClassifier() = default;
    // Answers false when the analysis cannot be set up (nothing is delivered then).
    virtual bool analyse(const AudioFileContents& audio, double windowSeconds, double overlapFactor,
                         const std::function<void(const AnalysisResult&)>& deliver) = 0;
    // Whether the classifier can run at all; nothing is decoded for one that cannot.
    virtual bool isAvailable() const { return true; }
    // Every label the classifier can report; empty when it cannot say.
    virtual std::vector<std::string> knownLabels() const { return {}; }
};

// Given each result-handling step as a closure, runs it exactly once (for example to account for
// the time it takes).
using Measure = std::function<void(const std::function<void()>& step)>;

// The windows of the file at `file`, sorted by `start` (stable). Never fails: an unreadable or
// empty file, or a classifier that cannot be set up, yields no windows. The file is decoded once,
// and not at all for a classifier that is not available.
std::vector<Window> windows(const std::filesystem::path& file, SoundClassifier& classifier, const Measure& measure = {});

// Each label's highest confidence over all windows.
std::map<std::string, double> best(const std::vector<Window>& windows);

// A label for display: every "_" becomes a space.
std::string display(std::string_view label);

}  // namespace burlix::AppleSounds
