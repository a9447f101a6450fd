#include "Burlix/app/AppleTagCommand.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/LocalTranscription.h"
#include "Burlix/clips/ModelSoundClassifier.h"
#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipSounds.h"
#include "BurlixCore/clips/FLACMetadata.h"
#include "BurlixCore/recognizer/ClipHarvest.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Files.h"
#include "Platform/Json.h"

namespace burlix::AppleTagCommand {

namespace {

constexpr std::string_view appleTagEngine = "apple-speech";
constexpr std::string_view appleTagMetadataPrefix = "BURLIX_METADATA_JSON=";

void appleTagPrint(std::FILE* stream, const std::string& line) { std::fputs((line + "\n").c_str(), stream); }

std::optional<nlohmann::json> appleTagReadObject(const std::filesystem::path& sidecar) {
    const auto bytes = readFileContents(sidecar, 8 << 20);
    if (!bytes) return std::nullopt;
    nlohmann::json object = nlohmann::json::parse(*bytes, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    return object;
}

// A sidecar made from the clip's embedded metadata; never over an existing file.
std::optional<nlohmann::json> appleTagCreateSidecar(const std::filesystem::path& sidecar, const std::filesystem::path& clip) {
    const auto comments = FLACMetadata::readVorbisComments(clip);
    if (!comments) return std::nullopt;
    const auto embedded = std::find_if(comments->begin(), comments->end(),
                                       [](const std::string& comment) { return comment.starts_with(appleTagMetadataPrefix); });
    if (embedded == comments->end()) return std::nullopt;
    nlohmann::json object = nlohmann::json::parse(embedded->substr(appleTagMetadataPrefix.size()), nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    const auto text = json::pretty(object);
    if (!text) return std::nullopt;
    std::error_code error;
    std::filesystem::create_directories(sidecar.parent_path(), error);
    if (error) return std::nullopt;
    // Written aside and moved in without replacing: a sidecar made meanwhile is kept.
    const std::filesystem::path aside = sidecar.parent_path() / ("." + sidecar.filename().string() + ".new");
    if (!replaceFileAtomically(aside, *text)) return std::nullopt;
    if (!moveWithoutReplacing(aside, sidecar)) {
        std::filesystem::remove(aside, error);
        return appleTagReadObject(sidecar);
    }
    return object;
}

}  // namespace

Services Services::standard() {
    Services services;
    services.classifier = &ModelSoundClassifier::standard();
    services.transcribe = [](const std::filesystem::path& clip) { return LocalTranscription::transcribe(clip, appleTagEngine); };
    services.speechMaximum = [] { return Harvest::appleSpeechMaximum(); };
    services.sendComments = [](const std::vector<ClipComments::Item>& items) { return ClipComments::send(items); };
    return services;
}

ModeResult run(const ModeArguments& arguments, const Services& services) {
    if (arguments.empty() || arguments.front() != "--apple-tag") return std::nullopt;
    std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    const bool force = std::any_of(rest.begin(), rest.end(), [](const std::string& a) { return a == "-f" || a == "--force"; });
    std::erase_if(rest, [](const std::string& a) { return a == "-f" || a == "--force"; });
    const bool help = std::any_of(rest.begin(), rest.end(), [](const std::string& a) { return a == "-h" || a == "--help"; });
    if (rest.empty() || help) {
        appleTagPrint(services.out, "usage: Burlix --apple-tag [-f|--force] FOLDER…");
        return rest.empty() ? 2 : 0;
    }
    const double threshold = services.speechMaximum();
    const bool classifies = services.classifier->isAvailable();
    if (!classifies) appleTagPrint(services.err, "burlix: the sound classifier's noise model cannot be loaded; the clips' sounds are not named");

    std::int64_t named = 0, alreadyNamed = 0, taggedSpeech = 0;
    std::vector<ClipComments::Item> comments;
    for (const std::string& argument : rest) {
        const std::filesystem::path folder = std::filesystem::absolute(TestRun::expandingTilde(argument)).lexically_normal();
        std::vector<std::filesystem::path> clips;
        std::error_code error;
        for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
            const std::filesystem::path& path = entry->path();
            if (!path.filename().string().starts_with(".") && path.extension() == ".flac") clips.push_back(path);
        }
        std::sort(clips.begin(), clips.end(), [](const auto& a, const auto& b) { return a.string() < b.string(); });
        const std::string folderName = (folder.filename().empty() ? folder.parent_path() : folder).filename().string();

        for (std::size_t position = 0; position < clips.size(); ++position) {
            const std::filesystem::path& clip = clips[position];
            const std::filesystem::path sidecar = CaptureLayout::metadataURL(clip);
            if (CaptureBackup::isProtected(clip) || CaptureBackup::isProtected(sidecar)) continue;
            std::optional<nlohmann::json> object;
            if (std::filesystem::exists(std::filesystem::symlink_status(sidecar, error))) {
                object = appleTagReadObject(sidecar);
                if (!object) {
                    appleTagPrint(services.out, "unreadable sidecar: " + sidecar.filename().string());
                    continue;
                }
            } else {
                object = appleTagCreateSidecar(sidecar, clip);
                if (!object) continue;
            }

            std::optional<std::string> transcript;
            double speechScore = 0;
            if (!force && object->contains("sounds")) {
                ++alreadyNamed;
                if (const auto stored = object->find("transcript"); stored != object->end() && stored->is_string()) {
                    transcript = stored->get<std::string>();
                }
                if (const auto stored = object->find("appleSpeech"); stored != object->end() && stored->is_number()) {
                    speechScore = stored->get<double>();
                }
                if (!transcript) {
                    if (auto text = services.transcribe(clip)) {
                        (void)SidecarStore::update(sidecar, false, [&](json::Value& stored) {
                            stored["transcript"] = *text;
                            stored["transcriptModel"] = appleTagEngine;
                        });
                        transcript = std::move(text);
                    }
                }
            } else if (classifies) {
                const auto scores = ClipSounds::scores(clip, {}, *services.classifier);
                if (scores.empty()) {
                    appleTagPrint(services.out, "unreadable: " + clip.filename().string());
                    continue;
                }
                const auto text = services.transcribe(clip);
                const auto speech = scores.find("speech");
                speechScore = speech == scores.end() ? 0 : speech->second;
                const bool updated = SidecarStore::update(sidecar, false, [&](json::Value& stored) {
                    stored["sounds"] = ClipSounds::stored(ClipSounds::top(scores));
                    stored["appleSpeech"] = ClipSounds::roundedConfidence(speechScore);
                    if (text) {
                        stored["transcript"] = *text;
                        stored["transcriptModel"] = appleTagEngine;
                    }
                });
                if (!updated) continue;
                ++named;
                transcript = text;
            } else {
                // No classifier: the transcript, the tag and the comment are still made.
                if (const auto stored = object->find("transcript"); !force && stored != object->end() && stored->is_string()) {
                    transcript = stored->get<std::string>();
                } else if (auto text = services.transcribe(clip)) {
                    (void)SidecarStore::update(sidecar, false, [&](json::Value& kept) {
                        kept["transcript"] = *text;
                        kept["transcriptModel"] = appleTagEngine;
                    });
                    transcript = std::move(text);
                }
            }

            const bool speech = (transcript && !transcript->empty()) || (threshold < 1 && speechScore >= threshold);
            if (speech) {
                (void)FinderTags::update(clip, nullptr, [](std::vector<FinderTags::Tag>& tags) {
                    if (std::none_of(tags.begin(), tags.end(), [](const FinderTags::Tag& tag) { return tag.name == "Speech"; })) {
                        tags.push_back({"Speech", 7});
                    }
                });
                ++taggedSpeech;
            }
            if (const auto reread = appleTagReadObject(sidecar)) {
                if (auto text = ClipComments::commentText(*reread)) comments.push_back({clip, sidecar, std::move(*text)});
            }
            const std::size_t count = position + 1;
            if (count % 25 == 0) appleTagPrint(services.out, fmt::format("{}: {}/{}", folderName, count, clips.size()));
        }
    }

    const ClipComments::Result sent = comments.empty() ? ClipComments::Result{} : services.sendComments(comments);
    appleTagPrint(services.out, fmt::format("Named {} clips ({} already named), {} tagged Speech, {} file comments", named,
                                            alreadyNamed, taggedSpeech, sent.written));
    return sent.failed.empty() ? 0 : 1;
}

}  // namespace burlix::AppleTagCommand
