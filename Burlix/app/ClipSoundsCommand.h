#pragma once
// ClipSoundsCommand: the command-line mode `--classify-clips [FOLDER…]`, which names the sounds
// of clips that have none yet and stores them in their sidecars ("sounds"). Without folders it
// visits the "Rejected" folder of every entry of the clip root. The sounds are those the standard
// noise model hears (`ModelSoundClassifier`); when that model cannot be loaded the mode says so on
// standard error, names nothing and ends with 0.
#include <cstdio>
#include <filesystem>

#include "Burlix/app/CommandLineModes.h"
#include "BurlixCore/clips/AppleSounds.h"

namespace burlix::ClipSoundsCommand {

struct Services {
    AppleSounds::SoundClassifier* classifier = nullptr;
    std::filesystem::path clipRoot;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    static Services standard();
};

// Absent unless the first argument is "--classify-clips"; else 0, whatever was skipped.
ModeResult run(const ModeArguments& arguments, const Services& services = Services::standard());

}  // namespace burlix::ClipSoundsCommand
