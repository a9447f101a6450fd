#pragma once
// The program's entry and its command-line mode chain.
//
// One executable is both the application and a set of offline tools. The entry offers the
// process arguments (without the program path) to each command-line mode in a fixed order; the
// first mode that answers ends the process with its status. When none answers, the application
// starts. The chain lives here rather than in main.cpp so that tests can drive it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace burlix {

// What a mode makes of the arguments: nothing when they are not its own (it has done nothing),
// otherwise the process exit status.
using ModeResult = std::optional<std::int32_t>;
using ModeArguments = std::vector<std::string>;

// One mode of the chain. A mode whose `run` is empty is not built into this program yet and
// declines every argument list.
struct CommandLineMode {
    std::string_view name;
    std::function<ModeResult(const ModeArguments&)> run;
};

// The program's modes in the order the chain tries them.
std::vector<CommandLineMode> standardCommandLineModes();

// Offers `arguments` to each mode of `modes` in order and returns the first status; the modes
// after the one that answered are not called. Nothing when every mode declines.
ModeResult runCommandLineModes(std::span<const CommandLineMode> modes, const ModeArguments& arguments);

namespace BurlixMain {

// Runs `body` on a thread of its own and blocks the calling thread until it has finished, then
// returns its result. The caller does nothing meanwhile, so `body` must not wait for work queued
// onto the calling thread (the main thread in practice). `body` must not throw.
template <typename Body>
auto offMainThread(Body&& body) -> decltype(body()) {
    std::optional<decltype(body())> result;
    std::thread worker([&result, &body] { result.emplace(body()); });
    worker.join();
    return std::move(*result);
}

// The trim of a copy of the clip folder, tried before every other mode and only when the first
// argument is exactly "--trim-horse-copy": none otherwise. Wrong arguments print "usage:
// --trim-horse-copy FOLDER [--apply]" and give 2; a FOLDER that is the live clip folder
// (`liveClips`), lies inside it or holds it, compared by path components with symbolic links
// resolved, prints "refusing the live clip folder" and gives 2. The trim itself is not built
// into this program: any other folder is refused with a line saying so and 1.
ModeResult trimHorseCopy(const ModeArguments& arguments, const std::filesystem::path& liveClips);

// Everything the entry does before the application starts, with `arguments` the process
// arguments without the program path: prepares standard output and the CPU ledger, tries the
// trim, then runs `modes` off the main thread. Returns the status of the mode that answered;
// without one, runs `application` (which turns the event loop for the life of the application)
// and returns its status.
int run(const ModeArguments& arguments, std::span<const CommandLineMode> modes,
        const std::function<int()>& application = {});

// The process entry: `run` with the standard modes and `application`, then `std::exit` with its
// status.
[[noreturn]] void main(int argc, char** argv, const std::function<int()>& application);

}  // namespace BurlixMain

}  // namespace burlix
