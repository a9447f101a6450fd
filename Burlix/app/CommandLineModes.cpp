#include "Burlix/app/CommandLineModes.h"

#include <cstdio>
#include <cstdlib>

#include "Burlix/app/CPULedger.h"
#include "Burlix/app/ExplainPopsMode.h"
#include "Burlix/app/FrameDumpMode.h"
#include "Burlix/app/ReplayPrivacy.h"
#include "Burlix/settings/SettingsSnapshotCommand.h"

namespace burlix {

std::vector<CommandLineMode> standardCommandLineModes() {
    // The order is fixed: the privacy version comes first so that its three-word form is never
    // taken for frame-dump arguments. Modes without a runner arrive with their own features.
    return {
        {"replay-privacy", [](const ModeArguments& arguments) { return ReplayPrivacyCommand::run(arguments); }},
        {"settings-snapshot", [](const ModeArguments& arguments) { return SettingsSnapshotCommand::run(arguments); }},
        {"clip-tagger", {}},
        {"clip-sounds", {}},
        {"apple-tag", {}},
        {"explain-calls", {}},
        {"explain-pops", [](const ModeArguments& arguments) { return PopExplainer::run(arguments); }},
        {"dump-frames", [](const ModeArguments& arguments) { return FrameDump::run(arguments); }},
        {"replay-actions", {}},
    };
}

ModeResult runCommandLineModes(std::span<const CommandLineMode> modes, const ModeArguments& arguments) {
    for (const auto& mode : modes) {
        if (!mode.run) continue;
        if (auto status = mode.run(arguments)) return status;
    }
    return std::nullopt;
}

int BurlixMain::run(const ModeArguments& arguments, std::span<const CommandLineMode> modes) {
    // Every mode's lines must reach a pipe at once, even when the process ends abruptly.
    std::setbuf(stdout, nullptr);
    // Created here only; the application starts its sampling.
    CPULedger::shared();

    if (auto status = offMainThread([&] { return runCommandLineModes(modes, arguments); })) return *status;

    std::fputs("burlix: the application is not built yet; only the command-line modes run "
               "(try --replay-privacy-version)\n",
               stderr);
    return 1;
}

void BurlixMain::main(int argc, char** argv) {
    ModeArguments arguments;
    for (int index = 1; index < argc; ++index) arguments.emplace_back(argv[index]);
    const auto modes = standardCommandLineModes();
    std::exit(run(arguments, modes));
}

}  // namespace burlix
