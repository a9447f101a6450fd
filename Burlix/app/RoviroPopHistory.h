#pragma once
// RoviroPopHistory: which pop the noise model heard, but the program did not act on, lies near a
// given time. The template clip tagger asks it once per template pop clip to tell a pop the model
// heard and let pass from one it missed. It reads the detection history's day files on demand
// (each at most once per tagging run, a failed read counting as a day without pops) and hands
// each history pop out at most once. It never writes the history.
//
// A value owned by one tagging run on that run's thread; not shared, no lock.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace burlix {

class RoviroPopHistory {
public:
    // One pop record the noise model made.
    struct Pop {
        double at = 0;  // seconds since 1970
        float confidence = 0;
        std::string outcome;  // "reported" when the record said nothing
        std::optional<std::string> reason;
        bool operator==(const Pop&) const = default;
    };

    // Day files are at most this large; a larger one counts as unreadable.
    static constexpr std::int64_t largestDayFileBytes = 64 << 20;
    // How far from the asked time a pop may lie, in seconds (inclusive).
    static constexpr double nearSeconds = 0.125;

    // The history in `detections` (the day files' folder), by default the program's own.
    explicit RoviroPopHistory(std::filesystem::path detections = standardFolder());

    // The pops of one day file in line order, read once and then cached under the file's name
    // (also when it could not be read: a file made later in the run is not seen).
    const std::vector<Pop>& load(const std::filesystem::path& dayFile);

    // The nearest pop not accepted and not handed out yet within `nearSeconds` of `seconds`, from
    // the day files of the day before, the day and the day after (local days); on a tie the first
    // in that order. The pop returned counts as handed out.
    std::optional<Pop> pop(double seconds);

    // "Burlix/Detections" in the program's Application Support folder.
    static std::filesystem::path standardFolder();

private:
    std::filesystem::path detections_;
    std::map<std::string, std::vector<Pop>> days_;
    std::set<double> used_;
};

}  // namespace burlix
