#pragma once
// AppleTagCommand: the command-line mode `--apple-tag [-f|--force] FOLDER…`. For every clip of
// each folder (not recursively, in path order) it names the sounds, transcribes the clip on this
// computer ("apple-speech"), records both in the sidecar, tags clips that hold speech "Speech"
// (colour 7), builds a missing sidecar from the clip's embedded metadata, and at the end sets
// every clip's file comment (in batches of 40). Already named clips are only transcribed when
// they lack a transcript, unless forced. The sounds are those the standard noise model hears
// (`ModelSoundClassifier`); when that model cannot be loaded, sounds are not named (said once on
// standard error) and everything else is still done.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/app/CommandLineModes.h"
#include "Burlix/clips/ClipComments.h"
#include "BurlixCore/clips/AppleSounds.h"

namespace burlix::AppleTagCommand {

struct Services {
    AppleSounds::SoundClassifier* classifier = nullptr;
    std::function<std::optional<std::string>(const std::filesystem::path&)> transcribe;  // on the device
    // The speech threshold (`recordSpeechAppleMaximum`), read once per run.
    std::function<double()> speechMaximum;
    // Sets the collected comments (`ClipComments::send`).
    std::function<ClipComments::Result(const std::vector<ClipComments::Item>&)> sendComments;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    static Services standard();
};

// Absent unless the first argument is "--apple-tag"; 2 for misuse (no folder), 0 for help, else 0,
// or 1 when a comment could not be set.
ModeResult run(const ModeArguments& arguments, const Services& services = Services::standard());

}  // namespace burlix::AppleTagCommand
