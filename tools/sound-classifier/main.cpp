// burlix-sound-classifier: measures the program's sound classifier on labelled clips, such as
// the held-out set that `burlix-models heldout --output DIR` writes. Every clip of DIR's
// "clips.json" is classified exactly as a clip is (0.75 s windows every 0.375 s, each label's
// highest window confidence), and the "speech" score is compared with the weeding threshold:
// a clip of speech is heard right when its score reaches the threshold, any other clip when it
// stays below. Clips whose bed holds speech under another sound are counted apart, since either
// answer can be defended there.
//
//   burlix-sound-classifier DIR [--threshold T]     (T defaults to 0.5, the weeding default)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/ModelSoundClassifier.h"
#include "BurlixCore/clips/AppleSounds.h"
#include "Platform/Files.h"

namespace {

struct Tally {
    int clips = 0;
    int right = 0;
};

int usage() {
    std::fputs("usage: burlix-sound-classifier DIR [--threshold T]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace burlix;
    if (argc != 2 && argc != 4) return usage();
    double threshold = 0.5;
    if (argc == 4) {
        if (std::string(argv[2]) != "--threshold") return usage();
        char* end = nullptr;
        threshold = std::strtod(argv[3], &end);
        if (end == argv[3] || *end != '\0') return usage();
    }
    const std::filesystem::path folder = argv[1];
    const auto index = readFileContents(folder / "clips.json", 64 << 20);
    if (!index) {
        std::fputs(fmt::format("cannot read {}\n", (folder / "clips.json").string()).c_str(), stderr);
        return 1;
    }
    const nlohmann::json clips = nlohmann::json::parse(*index, nullptr, false);
    if (!clips.is_array()) {
        std::fputs("clips.json is not a list of clips\n", stderr);
        return 1;
    }
    ModelSoundClassifier& classifier = ModelSoundClassifier::standard();
    if (!classifier.isAvailable()) {
        std::fputs("the standard noise model cannot be loaded\n", stderr);
        return 1;
    }

    // Keyed by what the clip holds: "speech", another sound's name, or "bed: " + its bed.
    std::map<std::string, Tally> byKind;
    Tally speech, other, beneath;
    for (const auto& clip : clips) {
        const std::string sound = clip.value("sound", "");
        const std::string bed = clip.value("bed", "");
        const auto windows = AppleSounds::windows(folder / clip.value("file", ""), classifier);
        if (windows.empty()) {
            std::fputs(fmt::format("unreadable: {}\n", clip.value("file", "")).c_str(), stderr);
            continue;
        }
        const auto scores = AppleSounds::best(windows);
        const auto found = scores.find("speech");
        const bool heardSpeech = found != scores.end() && found->second >= threshold;
        const bool isSpeech = sound == "speech";
        const bool right = heardSpeech == isSpeech;
        Tally& group = isSpeech ? speech : bed.find("speech") != std::string::npos ? beneath : other;
        Tally& kind = byKind[sound.empty() ? "bed: " + bed : sound];
        for (Tally* tally : {&group, &kind}) {
            ++tally->clips;
            tally->right += right ? 1 : 0;
        }
    }

    const auto share = [](const Tally& tally) {
        return fmt::format("{:.1f}% ({}/{})", tally.clips == 0 ? 0.0 : 100.0 * tally.right / tally.clips, tally.right,
                           tally.clips);
    };
    const Tally both{speech.clips + other.clips, speech.right + other.right};
    std::fputs(fmt::format("\"speech\" >= {}: right on {} of speech and non-speech clips; speech heard {}; "
                           "non-speech left alone {}; with speech beneath another sound, left alone {}\n",
                           threshold, share(both), share(speech), share(other), share(beneath))
                   .c_str(),
               stdout);
    for (const auto& [kind, tally] : byKind) std::fputs(fmt::format("  {}: {}\n", kind, share(tally)).c_str(), stdout);
    return 0;
}
