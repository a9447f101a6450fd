#pragma once
// ClipSoundTags: the maintenance job "removeSoundTags", which strips from every clip the
// colourless file-manager tags that merely repeat a sound classifier's labels (the classifier's
// own labels, and the first names of a clip's legacy "panns" labels). Coloured tags and the
// kept names ("Speech", "Keep", …) are never touched. Without a classifier there are no
// classifier names and the job changes nothing. Runs on the caller's thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "BurlixCore/clips/AppleSounds.h"

namespace burlix {
class PersistenceJournal;
}

namespace burlix::ClipSoundTags {

// The ten tag names never taken for classifier tags.
const std::set<std::string, std::less<>>& keptTags();

// Each character upper-cased after a non-letter (and at the start), lower-cased after a letter:
// "male speech" → "Male Speech", "children's" → "Children'S", "3d printer" → "3D Printer".
std::string pythonTitle(std::string_view text);

// The tags `classifier`'s labels would have made (underscores as spaces, every word capitalised),
// less `keptTags`; empty when the classifier is unavailable.
std::set<std::string, std::less<>> classifierTagNames(const AppleSounds::SoundClassifier& classifier);

// The tags the legacy "panns" sounds of the sidecar at `sidecar` would have made: each label's
// first comma-separated name, title-cased. Empty when the sidecar cannot be read or has none.
std::set<std::string, std::less<>> pannsTagNames(const std::filesystem::path& sidecar);

struct Result {
    std::int64_t changed = 0;
    std::map<std::string, std::int64_t> removed;  // tag name → clips that lost it
    std::int64_t failed = 0;
    friend bool operator==(const Result&, const Result&) = default;
};

// The job over every live ".flac" clip below `clips` (hidden folders and protected backups left
// out): `progress(index, total)` before clips 0, 200, 400 …; `shouldStop` before each clip.
Result removeClassifierTags(const std::filesystem::path& clips, const std::function<void(std::int64_t, std::int64_t)>& progress,
                            const std::function<bool()>& shouldStop,
                            const AppleSounds::SoundClassifier& classifier, PersistenceJournal* journal = nullptr);

}  // namespace burlix::ClipSoundTags
