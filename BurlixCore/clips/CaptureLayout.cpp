#include "BurlixCore/clips/CaptureLayout.h"

namespace burlix::CaptureLayout {

std::filesystem::path metadataURL(const std::filesystem::path& clip) {
    std::filesystem::path name = clip.filename();
    name.replace_extension(".json");
    return clip.parent_path() / metadataFolderName / name;
}

}  // namespace burlix::CaptureLayout
