#include "Burlix/app/ClipSoundsCommand.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/ModelSoundClassifier.h"
#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipSounds.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Files.h"

namespace burlix::ClipSoundsCommand {

Services Services::standard() {
    Services services;
    services.classifier = &ModelSoundClassifier::standard();
    services.clipRoot = CaptureLayout::defaultClipsRoot();
    return services;
}

ModeResult run(const ModeArguments& arguments, const Services& services) {
    if (arguments.empty() || arguments.front() != "--classify-clips") return std::nullopt;
    std::int64_t named = 0;
    auto summary = [&] {
        std::fputs(fmt::format("Named the sounds in {} clips. Run burlix-ctl comments to show them in the file manager.\n",
                               named)
                       .c_str(),
                   services.out);
        return 0;
    };
    if (!services.classifier->isAvailable()) {
        std::fputs("burlix: the sound classifier's noise model cannot be loaded; no clip's sounds are named\n", services.err);
        return summary();
    }

    std::vector<std::filesystem::path> folders;
    for (std::size_t index = 1; index < arguments.size(); ++index) folders.push_back(TestRun::expandingTilde(arguments[index]));
    if (arguments.size() == 1) {
        std::error_code error;
        for (std::filesystem::directory_iterator entry(services.clipRoot, error), end; !error && entry != end;
             entry.increment(error)) {
            folders.push_back(entry->path() / "Rejected");
        }
        std::sort(folders.begin(), folders.end());
    }
    for (const auto& folder : folders) {
        for (const auto& clip : CaptureBackup::liveFiles(folder)) {
            if (clip.extension() != ".flac" || clip.parent_path().filename() == "Siblings") continue;
            const std::filesystem::path sidecar = CaptureLayout::metadataURL(clip);
            const auto bytes = readFileContents(sidecar, 8 << 20);
            if (!bytes) continue;
            const nlohmann::json object = nlohmann::json::parse(*bytes, nullptr, false);
            if (!object.is_object() || object.contains("sounds")) continue;
            const auto sounds = ClipSounds::classify(clip, *services.classifier);
            if (sounds.empty()) continue;
            if (SidecarStore::update(sidecar, true, [&](json::Value& stored) { stored["sounds"] = ClipSounds::stored(sounds); })) {
                ++named;
            }
        }
    }
    return summary();
}

}  // namespace burlix::ClipSoundsCommand
