#include "Burlix/clips/ClipSoundTags.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Files.h"

namespace burlix::ClipSoundTags {

namespace {

// The progress is told every this many clips.
constexpr std::int64_t soundTagsProgressStride = 200;

bool soundTagIsClassifiers(const FinderTags::Tag& tag, const std::set<std::string, std::less<>>& classifierNames,
                           const std::set<std::string, std::less<>>& legacyNames) {
    return tag.color == 0 && !keptTags().contains(tag.name) &&
           (classifierNames.contains(tag.name) || legacyNames.contains(tag.name));
}

}  // namespace

const std::set<std::string, std::less<>>& keptTags() {
    static const std::set<std::string, std::less<>> names{"Speech", "Voice", "Missed", "Missed Double", "Korvath",
                                                          "Disagree", "Canceled speech", "Test", "Keep", "Followup"};
    return names;
}

std::string pythonTitle(std::string_view text) {
    std::string titled;
    bool afterLetter = false;
    std::int32_t offset = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (offset < length) {
        const std::int32_t start = offset;
        UChar32 character = 0;
        U8_NEXT(text.data(), offset, length, character);
        if (character < 0) {  // not UTF-8: kept as it is, and it ends a word
            titled.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
            afterLetter = false;
            continue;
        }
        const UChar32 changed = afterLetter ? u_tolower(character) : u_toupper(character);
        char bytes[U8_MAX_LENGTH];
        std::int32_t written = 0;
        UBool failed = false;
        U8_APPEND(bytes, written, U8_MAX_LENGTH, changed, failed);
        (void)failed;  // a changed case always fits: U8_MAX_LENGTH bytes hold any character
        titled.append(bytes, static_cast<std::size_t>(written));
        afterLetter = u_isalpha(character) != 0;
    }
    return titled;
}

std::set<std::string, std::less<>> classifierTagNames(const AppleSounds::SoundClassifier& classifier) {
    std::set<std::string, std::less<>> names;
    if (!classifier.isAvailable()) return names;
    for (std::string label : classifier.knownLabels()) {
        std::replace(label.begin(), label.end(), '_', ' ');
        std::string name;
        bool wordStart = true;
        for (const char c : label) {
            if (c == ' ') {
                wordStart = true;
                name += c;
                continue;
            }
            name += wordStart ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c)
                              : static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            wordStart = false;
        }
        if (!keptTags().contains(name)) names.insert(name);
    }
    return names;
}

std::set<std::string, std::less<>> pannsTagNames(const std::filesystem::path& sidecar) {
    std::set<std::string, std::less<>> names;
    const auto bytes = readFileContents(sidecar, 8 << 20);
    if (!bytes) return names;
    const nlohmann::json object = nlohmann::json::parse(*bytes, nullptr, false);
    if (!object.is_object()) return names;
    const auto panns = object.find("panns");
    if (panns == object.end() || !panns->is_array()) return names;
    if (!std::all_of(panns->begin(), panns->end(), [](const nlohmann::json& element) { return element.is_object(); })) {
        return names;
    }
    for (const auto& element : *panns) {
        const auto label = element.find("label");
        if (label == element.end() || !label->is_string()) continue;
        const std::string& text = label->get_ref<const std::string&>();
        std::size_t start = 0;
        while (start < text.size() && text[start] == ',') ++start;  // empty pieces are dropped
        if (start == text.size()) continue;
        names.insert(pythonTitle(std::string_view(text).substr(start, text.find(',', start) - start)));
    }
    return names;
}

Result removeClassifierTags(const std::filesystem::path& clips, const std::function<void(std::int64_t, std::int64_t)>& progress,
                            const std::function<bool()>& shouldStop, const AppleSounds::SoundClassifier& classifier,
                            PersistenceJournal* journal) {
    Result result;
    const auto classifierNames = classifierTagNames(classifier);
    if (classifierNames.empty()) return result;
    std::vector<std::filesystem::path> found;
    for (const auto& entry : CaptureBackup::liveFiles(clips, {.skipsHiddenFiles = true})) {
        if (entry.extension() == ".flac") found.push_back(entry);
    }
    const auto total = static_cast<std::int64_t>(found.size());
    for (std::int64_t index = 0; index < total; ++index) {
        if (shouldStop()) break;
        if (index % soundTagsProgressStride == 0) progress(index, total);
        const std::filesystem::path& clip = found[static_cast<std::size_t>(index)];
        const auto legacyNames = pannsTagNames(CaptureLayout::metadataURL(clip));
        std::vector<std::string> classifierTags;
        for (const auto& tag : FinderTags::read(clip)) {
            if (soundTagIsClassifiers(tag, classifierNames, legacyNames)) classifierTags.push_back(tag.name);
        }
        if (classifierTags.empty()) continue;
        const auto changed = FinderTags::update(clip, journal, [&](std::vector<FinderTags::Tag>& tags) {
            std::erase_if(tags, [&](const FinderTags::Tag& tag) { return soundTagIsClassifiers(tag, classifierNames, legacyNames); });
        });
        if (!changed) {
            ++result.failed;
            continue;
        }
        ++result.changed;
        for (const auto& name : classifierTags) ++result.removed[name];
    }
    return result;
}

}  // namespace burlix::ClipSoundTags
