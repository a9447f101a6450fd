#pragma once
// OrangeRetirement: takes the tag named "Orange" (the file manager's own orange label, set by
// hand) off every regular file of the clip folder, siblings included. It means nothing on clips
// any more; the program's own orange tag is "Speech" and stays. Two ways in: the maintenance job
// "retireOrange" (`run`, on the job runner's thread) and a sweep that starts 20 s after launch and
// repeats 300 s after each pass ends, for the life of the process, so stray tags leave by
// themselves. Every removal is a journaled tag change (`FinderTags::update`).
//
// Stateless but for the sweep's serial queue. `run` blocks its caller; any thread but the main one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Burlix/clips/FinderTags.h"

namespace burlix {
class Executor;
class PersistenceJournal;
}  // namespace burlix

namespace burlix::OrangeRetirement {

inline constexpr const char* retiredName = "Orange";
inline constexpr double firstSweepDelaySeconds = 20;
inline constexpr double sweepIntervalSeconds = 300;

struct Result {
    std::int64_t removed = 0;          // files whose tag came off
    std::vector<std::string> failed;   // paths whose change failed, in the order met
    friend bool operator==(const Result&, const Result&) = default;
};

// The regular files below `folder`, at any depth, without hidden files, the contents of hidden
// folders and protected backup copies, in the listing's order.
std::vector<std::filesystem::path> files(const std::filesystem::path& folder);

// Removes every tag named exactly "Orange" (any colour); the others keep their order.
void remove(std::vector<FinderTags::Tag>& tags);

// One pass: `progress(i, n)` before the files at 0, 200, 400, …; `shouldStop` before each file.
// Logs "[Burlix] Orange removed from <path>" per file changed. With the shared journal, or the one
// given (tests).
Result run(const std::filesystem::path& clips, const std::function<void(std::int64_t, std::int64_t)>& progress,
           const std::function<bool()>& shouldStop);
Result run(const std::filesystem::path& clips, const std::function<void(std::int64_t, std::int64_t)>& progress,
           const std::function<bool()>& shouldStop, PersistenceJournal* journal);

// Starts the sweep chain over the clip folder on the sweep queue ("<bundle id>.orange-retirement").
// Called once at launch.
void startSweeping();
// The same chain on `target` (whose clock times it) over `clips`; tests drive it on a fake clock.
// The chain holds `target` weakly and ends when it is gone.
void startSweeping(std::shared_ptr<Executor> target, std::filesystem::path clips, PersistenceJournal* journal);

}  // namespace burlix::OrangeRetirement
