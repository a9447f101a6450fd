#include "Burlix/clips/ClipTranscriber.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipComments.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/ModelSoundClassifier.h"
#include "Burlix/clips/LocalTranscription.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace {

// A sidecar larger than this is not one of ours and is never read.
constexpr std::int64_t transcriberLargestSidecarBytes = 8 << 20;

std::optional<json::Value> transcriberSidecarObject(const std::filesystem::path& sidecar) {
    auto bytes = readFileContents(sidecar, transcriberLargestSidecarBytes);
    if (!bytes) return std::nullopt;
    json::Value object = json::Value::parse(*bytes, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    return object;
}

bool transcriberNamesHold(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

ClipTranscriber::Services ClipTranscriber::Services::standard() {
    Services services;
    services.defaults = &UserDefaults::standard();
    services.clipRoot = [] { return CaptureLayout::defaultClipsRoot(); };
    services.keyFolder = TestRun::isActive() ? TestRun::home() / ".config" / "burlix" : Paths::configHome() / "burlix";
    services.environmentKey = []() -> std::optional<std::string> {
        const char* value = std::getenv("OPENAI_API_KEY");
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    services.localTranscribe = [](const std::filesystem::path& clip, std::string_view id,
                                  std::optional<CPULedger::Bucket> bucket) {
        return LocalTranscription::transcribe(clip, id, bucket);
    };
    services.classifier = &ModelSoundClassifier::standard();
    services.journal = &PersistenceJournal::shared();
    services.writeComment = [](std::string text, std::filesystem::path audio, std::filesystem::path sidecar) {
        ClipComments::write(std::move(text), std::move(audio), std::move(sidecar));
    };
    services.clock = &Clock::system();
    return services;
}

ClipTranscriber::ClipTranscriber(Services services)
    : services_(std::move(services)),
      queue_(std::string(Bundle::identifier) + ".transcriber"),
      warehouseQueue_(std::string(Bundle::identifier) + ".warehouse-sounds") {}

ClipTranscriber::~ClipTranscriber() { waitUntilIdle(); }

ClipTranscriber& ClipTranscriber::shared() {
    static ClipTranscriber* transcriber = new ClipTranscriber(Services::standard());  // lives for the process
    return *transcriber;
}

void ClipTranscriber::waitUntilIdle() {
    queue_.sync([] {});
    warehouseQueue_.sync([] {});
}

// --- settings ---------------------------------------------------------------------------------

bool ClipTranscriber::isEnabled() const { return services_.defaults->boolean("transcribeClips").value_or(true); }

std::string ClipTranscriber::model() const {
    return services_.defaults->string("transcriptionModel").value_or(std::string(TranscriptionChoices::defaultModel));
}

bool ClipTranscriber::isOnDevice(std::string_view model) {
    return model == TranscriptionChoices::appleSpeech || model == TranscriptionChoices::appleDictation;
}

const std::vector<std::string>& ClipTranscriber::legacyDropoutFolderNames() {
    static const std::vector<std::string> names{"Flicker", "Speech Flicker"};
    return names;
}

std::vector<std::string> ClipTranscriber::privateFolderNames() const {
    std::vector<std::string> names{"Blocked"};
    if (!services_.defaults->boolean("transcribeSpeechDropout").value_or(false)) {
        names.push_back("Speech Dropouts");
        names.insert(names.end(), legacyDropoutFolderNames().begin(), legacyDropoutFolderNames().end());
    }
    return names;
}

bool ClipTranscriber::insideClipRoot(const std::filesystem::path& clip) const {
    // By whole path components: a plain prefix test would take "Roviro Clips 2" for the root.
    const std::filesystem::path root = services_.clipRoot().lexically_normal();
    const std::filesystem::path normal = clip.lexically_normal();
    auto rootPart = root.begin();
    auto part = normal.begin();
    for (; rootPart != root.end(); ++rootPart, ++part) {
        if (rootPart->empty() && std::next(rootPart) == root.end()) return part != normal.end();  // a trailing "/"
        if (part == normal.end() || *part != *rootPart) return false;
    }
    return part != normal.end();
}

// --- claims -----------------------------------------------------------------------------------

bool ClipTranscriber::claim(const std::filesystem::path& clip) {
    std::lock_guard lock(claimsMutex_);
    return claimed_.insert(clip.lexically_normal()).second;
}

void ClipTranscriber::release(const std::filesystem::path& clip) {
    std::lock_guard lock(claimsMutex_);
    claimed_.erase(clip.lexically_normal());
}

// --- saved clips --------------------------------------------------------------------------------

void ClipTranscriber::transcribe(const SavedPop& pop) {
    if (CaptureBackup::isProtected(pop.audioURL) || CaptureBackup::isProtected(pop.metadataURL)) return;
    if (!insideClipRoot(pop.audioURL)) return;
    queue_.async([this, pop] {
        CPULedger::shared().measure(CPULedger::transcription, [&] { transcribeNow(pop); });
    });
}

void ClipTranscriber::transcribeNow(const SavedPop& pop) {
    const std::filesystem::path& audio = pop.audioURL;
    const std::vector<ClipSounds::Sound> sounds = ClipSounds::classify(audio, *services_.classifier);
    const std::string folder = audio.parent_path().filename().string();
    const bool isPrivate = folder == "Rejected" || transcriberNamesHold(privateFolderNames(), folder);
    const std::string chosen = model();

    std::optional<std::string> transcript;
    bool claimed = false;
    if (isEnabled() && !isPrivate) {
        if (isOnDevice(chosen)) {
            claimed = claim(audio);
            if (claimed) transcript = services_.localTranscribe(audio, chosen, std::nullopt);
        } else if (const auto key = apiKeyOnQueue()) {
            claimed = claim(audio);
            if (claimed) transcript = request(audio, *key, chosen);
        }
    }
    // The engine read the clip as saved; the results go where the clip is now.
    const std::filesystem::path current = CaptureLayout::locate(audio, std::nullopt);
    const std::filesystem::path sidecar = current == audio ? pop.metadataURL : CaptureLayout::metadataURL(current);
    record(transcript, sounds, current, sidecar, json::Value::object());
    if (claimed) release(audio);
}

void ClipTranscriber::record(const std::optional<std::string>& transcript, const std::vector<ClipSounds::Sound>& sounds,
                             const std::filesystem::path& audio, const std::filesystem::path& sidecar,
                             const json::Value& extra) {
    const bool updated = SidecarStore::update(sidecar, true, [&](json::Value& object) {
        if (transcript) object["transcript"] = *transcript;
        if (!sounds.empty()) object["sounds"] = ClipSounds::stored(sounds);
        if (extra.is_object()) {
            for (const auto& [key, value] : extra.items()) object[key] = value;
        }
    });
    if (!updated) return;
    if (transcript && !transcript->empty()) (void)FinderTags::add("Speech", 7, audio, services_.journal);
    // The update has just written (or made durable) the object the comment is made from.
    const auto written = SidecarStore::lastWritten(sidecar);
    const std::optional<json::Value> read = written ? std::nullopt : transcriberSidecarObject(sidecar);
    if (const json::Value* object = written ? written.get() : read ? &*read : nullptr) {
        if (auto text = ClipComments::commentText(*object)) services_.writeComment(std::move(*text), audio, sidecar);
    }
}

bool ClipTranscriber::needsTranscript(const std::filesystem::path& clip) {
    if (CaptureBackup::isProtected(clip)) return false;
    const auto object = transcriberSidecarObject(CaptureLayout::metadataURL(clip));
    return object && !object->contains("transcript");
}

std::optional<ClipTranscriber::TranscribeCounts> ClipTranscriber::backfill(const ClipBackfill::Progress& progress,
                                                                           const ClipBackfill::ShouldStop& shouldStop) {
    return CPULedger::shared().measure(CPULedger::transcription, [&]() -> std::optional<TranscribeCounts> {
        const std::string startModel = model();
        std::optional<std::string> startKey;
        std::size_t width = 2;
        if (!isOnDevice(startModel)) {
            startKey = apiKey();
            if (!startKey) return std::nullopt;
            width = 6;
        }

        // The candidates: hidden entries, "Siblings" and the private folders are never entered.
        const std::vector<std::string> skipped = [&] {
            std::vector<std::string> names{"Siblings"};
            const auto privateNames = privateFolderNames();
            names.insert(names.end(), privateNames.begin(), privateNames.end());
            return names;
        }();
        std::vector<std::filesystem::path> clips;
        std::error_code error;
        if (!shouldStop()) {
            std::filesystem::recursive_directory_iterator walk(
                services_.clipRoot(), std::filesystem::directory_options::skip_permission_denied, error);
            for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
                const std::filesystem::path& item = walk->path();
                const std::string name = item.filename().string();
                if (name.starts_with(".") || transcriberNamesHold(skipped, name)) {
                    walk.disable_recursion_pending();
                } else if (item.extension() == ".flac" && needsTranscript(item)) {
                    clips.push_back(item);
                }
                if (shouldStop()) break;
            }
        }

        std::mutex countsMutex;
        TranscribeCounts counts;
        std::int64_t skippedClips = 0;
        const auto listed = static_cast<std::int64_t>(clips.size());
        progress(0, listed);

        std::atomic<std::size_t> next = 0;
        auto operation = [&](const std::filesystem::path& clip) {
            CPULedger::shared().measure(CPULedger::transcription, [&] {
                if (shouldStop()) return;
                const bool claimed = claim(clip);
                bool attempted = false;
                std::optional<std::string> transcript;
                if (claimed && needsTranscript(clip)) {
                    const auto privateNames = privateFolderNames();
                    const std::filesystem::path folder = clip.parent_path();
                    attempted = std::none_of(folder.begin(), folder.end(), [&](const std::filesystem::path& part) {
                        return transcriberNamesHold(privateNames, part.string());
                    });
                }
                if (attempted) {
                    const std::string now = model();
                    if (isOnDevice(now)) {
                        transcript = services_.localTranscribe(clip, now, std::nullopt);
                    } else if (const auto key = startKey ? startKey : apiKey()) {
                        transcript = request(clip, *key, now);
                    }
                    const std::filesystem::path current = CaptureLayout::locate(clip, std::nullopt);
                    record(transcript, {}, current, CaptureLayout::metadataURL(current), json::Value::object());
                }
                if (claimed) release(clip);
                std::int64_t handled = 0;
                {
                    std::lock_guard lock(countsMutex);
                    if (!attempted) {
                        ++skippedClips;
                    } else if (!transcript) {
                        ++counts.failed;
                    } else if (transcript->empty()) {
                        ++counts.none;
                    } else {
                        ++counts.speech;
                    }
                    handled = counts.speech + counts.none + counts.failed + skippedClips;
                }
                progress(handled, listed);
            });
        };
        std::vector<std::thread> workers;
        for (std::size_t worker = 0; worker < std::min(width, clips.size()); ++worker) {
            workers.emplace_back([&] {
                for (std::size_t index = next++; index < clips.size(); index = next++) operation(clips[index]);
            });
        }
        for (std::thread& worker : workers) worker.join();
        return counts;
    });
}

}  // namespace burlix
