#include "Burlix/app/CommandLineModes.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>

#include "Burlix/app/ActionReplay.h"
#include "Burlix/app/AppleTagCommand.h"
#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/app/CallExplainer.h"
#include "Burlix/app/ClipSoundsCommand.h"
#include "Burlix/app/ExplainPopsMode.h"
#include "Burlix/app/FrameDumpMode.h"
#include "Burlix/app/KorvathClipTagger.h"
#include "Burlix/app/ReplayPrivacy.h"
#include "Burlix/clips/HorseClipTrim.h"
#include "Burlix/settings/SettingsSnapshotCommand.h"
#include "BurlixCore/support/TestRun.h"

namespace burlix {

std::vector<CommandLineMode> standardCommandLineModes() {
    // The order is fixed: the privacy version comes first so that its three-word form is never
    // taken for frame-dump arguments. Modes without a runner arrive with their own features.
    return {
        {"replay-privacy", [](const ModeArguments& arguments) { return ReplayPrivacyCommand::run(arguments); }},
        {"settings-snapshot", [](const ModeArguments& arguments) { return SettingsSnapshotCommand::run(arguments); }},
        {"clip-tagger", [](const ModeArguments& arguments) { return KorvathClipTagger::run(arguments); }},
        {"clip-sounds", [](const ModeArguments& arguments) { return ClipSoundsCommand::run(arguments); }},
        {"apple-tag", [](const ModeArguments& arguments) { return AppleTagCommand::run(arguments); }},
        {"explain-calls", [](const ModeArguments& arguments) { return CallExplainer::run(arguments); }},
        {"explain-pops", [](const ModeArguments& arguments) { return PopExplainer::run(arguments); }},
        {"dump-frames", [](const ModeArguments& arguments) { return FrameDump::run(arguments); }},
        {"replay-actions", [](const ModeArguments& arguments) { return ActionReplay::run(arguments); }},
    };
}

ModeResult runCommandLineModes(std::span<const CommandLineMode> modes, const ModeArguments& arguments) {
    for (const auto& mode : modes) {
        if (!mode.run) continue;
        if (auto status = mode.run(arguments)) return status;
    }
    return std::nullopt;
}

namespace {

// The path's components after resolving symbolic links (of the part that exists) and removing
// "." and ".." and a trailing separator.
std::vector<std::string> resolvedComponents(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
    if (error) resolved = std::filesystem::absolute(path, error).lexically_normal();
    std::vector<std::string> components;
    for (const auto& component : resolved.lexically_normal()) {
        if (component.empty() || component == ".") continue;
        components.push_back(component.string());
    }
    return components;
}

// Whether one list of components starts with the other: the folders are the same, or one holds
// the other.
bool overlaps(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::size_t shared = std::min(a.size(), b.size());
    return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(shared), b.begin());
}

}  // namespace

ModeResult BurlixMain::trimHorseCopy(const ModeArguments& arguments, const std::filesystem::path& liveClips) {
    if (arguments.empty() || arguments.front() != "--trim-horse-copy") return std::nullopt;
    if (!(arguments.size() == 2 || (arguments.size() == 3 && arguments[2] == "--apply"))) {
        std::fputs("usage: --trim-horse-copy FOLDER [--apply]\n", stdout);
        return 2;
    }
    // A trim rewrites the clips it is given: the live folder, any folder inside it and any
    // folder that holds it would all put the user's own clips under the knife.
    if (overlaps(resolvedComponents(arguments[1]), resolvedComponents(liveClips))) {
        std::fputs("refusing the live clip folder\n", stdout);
        return 2;
    }
    const bool apply = arguments.size() == 3;
    const std::filesystem::path folder = arguments[1];
    return offMainThread([&] { return HorseClipTrim::runOnCopy(folder, apply); });
}

int BurlixMain::run(const ModeArguments& arguments, std::span<const CommandLineMode> modes,
                    const std::function<int()>& application) {
    // Every mode's lines must reach a pipe at once, even when the process ends abruptly.
    std::setbuf(stdout, nullptr);
    // Created here only; the application starts its sampling.
    CPULedger::shared();

    if (auto status = trimHorseCopy(arguments, TestRun::home() / "Documents/Roviro Clips")) return *status;
    if (auto status = offMainThread([&] { return runCommandLineModes(modes, arguments); })) return *status;
    return application ? application() : 1;
}

void BurlixMain::main(int argc, char** argv, const std::function<int()>& application) {
    ModeArguments arguments;
    for (int index = 1; index < argc; ++index) arguments.emplace_back(argv[index]);
    const auto modes = standardCommandLineModes();
    std::exit(run(arguments, modes, application));
}

}  // namespace burlix
