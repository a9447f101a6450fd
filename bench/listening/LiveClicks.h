#pragma once
// Live clicks: recorded pops and spoken sentences fed, one at a time, to the real program as a new
// user leaves it (default settings), and the clicks the display saw counted against each sound.
// `burlix_listening_cost --clicks` runs it (scripts/live-clicks builds and runs that).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace burlix::test {
struct ListeningProgram;
}

namespace burlix::livebench {

// One sound of the run: a pop (its onset is the pop's first sample at a tenth of its peak) or a
// sentence (its onset is its first sample).
struct FedSound {
    enum class Kind { recordedPop, testPop, sentence };
    Kind kind;
    std::string label;
    std::size_t onset = 0;  // sample index in the run's audio
    std::size_t end = 0;    // one past the sound's last sample
};

struct ClickRun {
    std::vector<float> audio;  // at the microphone's rate
    std::vector<FedSound> sounds;
};

// The run's audio: every recorded pop at −20 and −30 dBFS peak in eight hop phases, the shipped
// test pops in eight phases, then the sentences, each alone over −76 dBFS hiss. None, with
// `problem` set, when a fixture is missing or espeak-ng cannot speak.
std::optional<ClickRun> makeClickRun(std::string& problem);

// Feeds the run to the listening program and prints what clicked: the pops clicked of all with
// each click's delay after the pop's onset, and the sentences that clicked, with when.
void reportClicks(test::ListeningProgram& listening, const ClickRun& run);

}  // namespace burlix::livebench
