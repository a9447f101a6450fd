#include "BurlixCore/clips/AppleSounds.h"

#include <algorithm>

namespace burlix::AppleSounds {

namespace {

Window windowOf(const ClassificationResult& result) {
    Window window;
    window.start = result.startSeconds;
    for (const Classification& classification : result.classifications) {
        auto [entry, inserted] = window.scores.emplace(classification.identifier, classification.confidence);
        if (!inserted) entry->second = std::max(entry->second, classification.confidence);
    }
    return window;
}

}  // namespace

std::vector<Window> windows(const std::filesystem::path& file, SoundClassifier& classifier, const Measure& measure) {
    if (!classifier.isAvailable()) return {};
    auto audio = AudioFile::read(file);
    if (!audio || audio->frames <= 0) return {};
    std::vector<Window> collected;
    const auto collect = [&](const AnalysisResult& result) {
        const auto* classification = std::get_if<ClassificationResult>(&result);
        if (!classification) return;
        const auto step = [&] { collected.push_back(windowOf(*classification)); };
        if (measure) {
            measure(step);
        } else {
            step();
        }
    };
    const double overlapFactor = 1.0 - hopSeconds / windowSeconds;
    if (!classifier.analyse(*audio, windowSeconds, overlapFactor, collect)) return {};
    std::stable_sort(collected.begin(), collected.end(),
                     [](const Window& a, const Window& b) { return a.start < b.start; });
    return collected;
}

std::map<std::string, double> best(const std::vector<Window>& windows) {
    std::map<std::string, double> highest;
    for (const Window& window : windows) {
        for (const auto& [label, confidence] : window.scores) {
            auto [entry, inserted] = highest.emplace(label, std::max(0.0, confidence));
            if (!inserted) entry->second = std::max(entry->second, confidence);
        }
    }
    return highest;
}

std::string display(std::string_view label) {
    std::string text(label);
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
}

}  // namespace burlix::AppleSounds
