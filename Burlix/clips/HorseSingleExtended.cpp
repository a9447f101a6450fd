#include "Burlix/clips/HorseSingleExtended.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/ClipIndex.h"
#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/ClipMoveRecovery.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/HorseSingleSpeech.h"
#include "Burlix/clips/HorseSingles.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/SidecarStore.h"
#include "Burlix/clips/ClipLookup.h"
#include "BurlixCore/clips/AudioHash.h"
#include "BurlixCore/clips/CaptureDiagnostics.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/clips/FLACMetadata.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "Platform/Text.h"
#include "Platform/UserDefaults.h"
#include "Platform/XAttr.h"

namespace burlix::HorseSingleExtended {

namespace fs = std::filesystem;
using Request = HorseSingleExtensionStaging::Request;
using Entry = HorseSingleExtensionStaging::Entry;

namespace {

// The journal's failures as the diagnostics line numbers them (their place in the enumeration,
// in no file domain of the clip files).
ClipFileError unavailable() { return {ClipFileError::Domain::other, static_cast<std::int64_t>(PersistenceJournal::Failure::unavailable)}; }
ClipFileError corrupt() { return {ClipFileError::Domain::other, static_cast<std::int64_t>(PersistenceJournal::Failure::corrupt)}; }

ClipFileError fromStaging(const PersistenceJournal::Error& error) {
    if (error.kind == PersistenceJournal::Error::Kind::posix) return ClipFileError::posix(error.posix.code);
    if (error.kind == PersistenceJournal::Error::Kind::failure) {
        return {ClipFileError::Domain::other, static_cast<std::int64_t>(error.failure)};
    }
    return corrupt();
}

void logFailure(const ClipFileError& error) {
    Log::line(CaptureDiagnostics::message(CaptureDiagnostics::Operation::singleExtension, error, std::nullopt));
}

// --- the waiting lone calls (main actor) --------------------------------------------------------

struct History {
    std::string sound;
    double first = 0;
    Clock::Date detectedAt{};
    double end = 0;
    Source history;
};

std::map<Uuid, History>& histories() {
    static std::map<Uuid, History> waiting;
    return waiting;
}

HorseSingleExtensionStaging& currentStaging() { return staging ? staging() : HorseSingleExtensionStaging::shared(); }

const Clock& mainClock() { return MainActor::executor()->clock(); }

Clock::Date later(const Clock& clock, double seconds) {
    return clock.now() + std::chrono::duration_cast<Clock::Date::duration>(std::chrono::duration<double>(seconds));
}

void submitFollowupsOnly(const std::string& sound, Clock::Date detectedAt, const Uuid& id) {
    const Clock& clock = mainClock();
    (void)currentStaging().submit(sound, detectedAt, {}, 0, id, later(clock, followupDelay));
}

// Asks for the audio of one waiting lone call and stages what comes back; removes it from the
// waiting ones first, so it is issued once.
void issue(const Uuid& id) {
    auto& waiting = histories();
    auto found = waiting.find(id);
    if (found == waiting.end()) return;
    History call = std::move(found->second);
    waiting.erase(found);
    HorseSingleExtensionStaging& store = currentStaging();
    store.beginHistory(id);
    const Clock& clock = mainClock();
    const double postTrigger = call.end - call.first;
    call.history(call.first - HorseSingleExtensionStaging::preRoll, call.end,
                 [&store, &clock, id, postTrigger, sound = call.sound,
                  detectedAt = call.detectedAt](std::optional<std::vector<float>> samples) {
                     const Clock::Date notBefore = later(clock, followupDelay);
                     if (samples && !samples->empty()) {
                         (void)store.submit(sound, detectedAt, std::move(*samples), postTrigger, id, notBefore);
                     } else {
                         (void)store.submit(sound, detectedAt, {}, 0, id, notBefore);
                     }
                     store.endHistory(id);
                 });
}

// --- small file operations ------------------------------------------------------------------------

std::expected<void, ClipFileError> syncFile(const fs::path& url) {
    UniqueFd fd(::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(unavailable());
    if (auto synced = DurableIO::sync(fd.get()); !synced) return std::unexpected(ClipFileError::posix(synced.error().code));
    if (auto synced = DurableIO::syncDirectory(url.parent_path()); !synced) {
        return std::unexpected(ClipFileError::posix(synced.error().code));
    }
    return {};
}

std::optional<std::string> extensionID(const fs::path& clip) {
    auto value = XAttr::get(clip, intentAttributeName());
    if (!value || value->empty()) return std::nullopt;
    if (!text::isValidUTF8(*value)) return std::nullopt;
    return *value;
}

std::optional<double> validOriginalExtent(const json::Value* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    const double seconds = value->get<double>();
    if (!std::isfinite(seconds) || seconds < 0 || seconds > HorseSingleExtensionStaging::maximumPostTrigger) return std::nullopt;
    return seconds;
}

std::optional<std::string> sidecarIntent(const json::Value& sidecar) {
    const json::Value* extended = json::member(sidecar, "extended");
    if (extended == nullptr || !extended->is_object()) return std::nullopt;
    const json::Value* intent = json::member(*extended, "intentID");
    if (intent == nullptr || !intent->is_string()) return std::nullopt;
    return intent->get<std::string>();
}

bool holdsFollowup(const json::Value& sidecar, const std::string& id) {
    const json::Value* followups = json::member(sidecar, "extensionFollowups");
    if (followups == nullptr || !followups->is_array()) return false;
    return std::ranges::any_of(*followups, [&](const json::Value& item) { return item.is_string() && item == id; });
}

fs::path recoveryCopy(const Uuid& anchor) { return ClipMetadataRecovery::folder() / (anchor.uuidString() + ".flac"); }

std::expected<void, ClipFileError> recovered(const std::expected<bool, ClipMetadataRecovery::RecoveryError>& result) {
    if (!result) return std::unexpected(unavailable());
    return {};
}

// --- rollback and extension (under the clip folder's tag lock) ------------------------------------

std::expected<void, ClipFileError> rollback(const Entry& entry, const fs::path& clip) {
    if (!entry.anchor) return std::unexpected(corrupt());
    const fs::path copy = recoveryCopy(*entry.anchor);
    const std::string id = entry.request.spool.uuidString();
    if (extensionID(clip) == id) {
        if (!exchangePaths(copy, clip)) return std::unexpected(unavailable());
        if (auto synced = syncFile(clip); !synced) return synced;
        if (auto synced = syncFile(copy); !synced) return synced;
    }
    if (auto retained = recovered(ClipMetadataRecovery::retain(copy, copy, clip, false, std::nullopt)); !retained) {
        return retained;
    }
    const std::optional<std::string> hash = AudioHash::sha256OfFLAC(clip);
    if (!entry.originalPostTrigger) return std::unexpected(unavailable());
    const double original = *entry.originalPostTrigger;
    const bool updated = SidecarStore::update(CaptureLayout::metadataURL(clip), false, [&](json::Value& sidecar) {
        if (sidecarIntent(sidecar) != id) return;
        sidecar.erase("extended");
        if (hash) sidecar["audioSHA256"] = *hash;
        sidecar["postTriggerSeconds"] = original;
    });
    if (!updated) return std::unexpected(unavailable());
    return {};
}

// Removes the temporary file on leaving while it is marked for removal.
struct Temporary {
    fs::path url;
    bool remove = false;
    ~Temporary() {
        if (remove) (void)::unlink(url.c_str());
    }
};

std::expected<bool, ClipFileError> extend(const Request& request, HorseSingleExtensionStaging& store, const fs::path& clip) {
    const std::string id = request.spool.uuidString();
    const fs::path sidecarURL = CaptureLayout::metadataURL(clip);
    auto stored = store.entryIfPresent(request.spool);
    if (!stored) return std::unexpected(fromStaging(stored.error()));
    Entry entry = stored->value_or(Entry{request, {}, {}, {}, {}});

    if (entry.rollbackPending.value_or(false)) {
        if (auto rolled = rollback(entry, clip); !rolled) return std::unexpected(rolled.error());
        entry.rollbackPending = false;
        if (auto saved = store.save(entry); !saved) return std::unexpected(fromStaging(saved.error()));
    }

    std::optional<json::Value> sidecar = ClipLookup::readSidecarObject(sidecarURL);
    if (!sidecar) return std::unexpected(corrupt());
    const bool sidecarMatches = sidecarIntent(*sidecar) == id;
    const bool fileMatches = extensionID(clip) == id;
    if (!sidecarMatches && !fileMatches && sidecar->contains("extended")) return false;

    std::optional<double> present = entry.originalPostTrigger;
    if (!present) present = validOriginalExtent(json::member(*sidecar, "postTriggerSeconds"));
    if (!present || !std::isfinite(*present) || *present < 0 || *present > HorseSingleExtensionStaging::maximumPostTrigger) {
        return std::unexpected(corrupt());
    }
    if (!sidecarMatches && !fileMatches && *present >= request.postTrigger) return false;

    Temporary temporary{clip.parent_path() / (".extending-" + id + ".flac"), !fileMatches};

    if (!sidecarMatches && !fileMatches) {
        // Samples that can never serve (none, damaged, not finite, longer than any clip may be)
        // leave the clip as it is; the follow-ups still run.
        auto samples = store.samples(request.spool);
        if (!samples) {
            if (samples.error().kind == PersistenceJournal::Error::Kind::failure &&
                samples.error().failure == PersistenceJournal::Failure::corrupt) {
                return false;
            }
            if (samples.error().kind == PersistenceJournal::Error::Kind::posix && samples.error().posix.code == ENOENT) {
                return false;
            }
            return std::unexpected(fromStaging(samples.error()));
        }
        if (!std::ranges::all_of(*samples, [](float sample) { return std::isfinite(sample); })) return false;
        const double length = static_cast<double>(samples->size()) / HorseSingleExtensionStaging::sampleRate -
                              HorseSingleExtensionStaging::preRoll;
        if (!(length > *present) || length > HorseSingleExtensionStaging::maximumPostTrigger) return false;
        entry.originalPostTrigger = *present;
        entry.appliedPostTrigger = length;

        auto before = ClipMetadataSync::checkedExtendedAttributes(clip);
        if (!before) return std::unexpected(unavailable());
        if (::unlink(temporary.url.c_str()) != 0 && errno != ENOENT) return std::unexpected(unavailable());
        if (auto written = FLACWriter::writeMono(*samples, HorseSingleExtensionStaging::sampleRate, temporary.url);
            !written) {
            return std::unexpected(written.error());
        }

        json::Value changed = *sidecar;
        if (auto hash = AudioHash::sha256OfFLAC(temporary.url)) {
            changed["audioSHA256"] = *hash;
        } else {
            changed.erase("audioSHA256");
        }
        changed["postTriggerSeconds"] = length;
        changed["extended"] = {{"originalPostTriggerSeconds", *present}};

        auto comments = FLACMetadata::readVorbisComments(clip);
        if (!comments) return std::unexpected(unavailable());
        auto tags = FinderTags::readChecked(clip);
        if (!tags) return std::unexpected(tags.error());
        std::vector<std::string> tagNames;
        for (const FinderTag& tag : *tags) tagNames.push_back(tag.name);
        const auto composed = ClipMetadataSync::captureComments(*comments, clip, changed, tagNames);
        if (!FLACMetadata::writeVorbisComments(composed, temporary.url, true)) return std::unexpected(unavailable());

        if (!copyMetadataOnto(clip, temporary.url)) return std::unexpected(unavailable());
        auto copied = ClipMetadataSync::checkedExtendedAttributes(temporary.url);
        auto clipControl = ClipMetadataSync::checkedAccessControl(clip);
        auto copyControl = ClipMetadataSync::checkedAccessControl(temporary.url);
        if (!copied || *copied != *before || !clipControl || !copyControl || *clipControl != *copyControl) {
            return std::unexpected(unavailable());
        }
        if (!XAttr::set(temporary.url, intentAttributeName(), id)) return std::unexpected(unavailable());
        if (auto synced = syncFile(temporary.url); !synced) return std::unexpected(synced.error());
        if (testHook) testHook(Step::temporaryWritten);

        struct stat status {};
        if (::stat(clip.c_str(), &status) != 0) return std::unexpected(ClipFileError::posix(errno));
        auto location = ClipMetadataRecovery::prepare(clip, status.st_size);
        if (!location) return std::unexpected(unavailable());
        const auto anchor = Uuid::parse(location->stem().string());
        if (!anchor) return std::unexpected(corrupt());
        entry.anchor = *anchor;
        if (auto saved = store.save(entry); !saved) return std::unexpected(fromStaging(saved.error()));
        if (!ClipMetadataRecovery::anchorBeforeSwap(*location, clip)) return std::unexpected(unavailable());
        if (testHook) testHook(Step::anchored);

        auto again = ClipMetadataSync::checkedExtendedAttributes(clip);
        if (!again || *again != *before) return std::unexpected(unavailable());
        if (!exchangePaths(temporary.url, clip)) return std::unexpected(unavailable());
        temporary.remove = false;
        if (auto synced = syncFile(clip); !synced) return std::unexpected(synced.error());
        entry.rollbackPending = false;
        if (auto saved = store.save(entry); !saved) return std::unexpected(fromStaging(saved.error()));
        if (testHook) testHook(Step::swapped);
    }

    if (!sidecarMatches) {
        const std::optional<std::string> hash = AudioHash::sha256OfFLAC(clip);
        const double applied = entry.appliedPostTrigger.value_or(request.postTrigger);
        const double original = *present;
        const bool updated = SidecarStore::update(sidecarURL, false, [&](json::Value& object) {
            if (hash) object["audioSHA256"] = *hash;
            object["postTriggerSeconds"] = applied;
            object["extended"] = {{"originalPostTriggerSeconds", original}, {"reason", reason}, {"intentID", id}};
        });
        if (!updated) {
            entry.rollbackPending = true;
            if (auto saved = store.save(entry); !saved) return std::unexpected(fromStaging(saved.error()));
            temporary.remove = true;
            if (auto rolled = rollback(entry, clip); !rolled) return std::unexpected(rolled.error());
            return std::unexpected(unavailable());
        }
        if (testHook) testHook(Step::sidecarWritten);
    }

    if (extensionID(clip) == id) {
        if (!XAttr::remove(clip, intentAttributeName())) return std::unexpected(unavailable());
        if (auto synced = syncFile(clip); !synced) return std::unexpected(synced.error());
        if (testHook) testHook(Step::attributeRemoved);
    }

    std::error_code error;
    if (entry.anchor && fs::exists(temporary.url, error)) {
        (void)ClipMetadataRecovery::retain(recoveryCopy(*entry.anchor), temporary.url, clip, false, std::nullopt);
        temporary.remove = false;
    }
    ClipMetadataSync::schedule(clip, "extended", true);
    return true;
}

}  // namespace

std::string intentAttributeName() { return std::string(Bundle::identifier) + ".extension-intent"; }

double seconds(const UserDefaults& defaults) {
    if (defaults.boolean(settingKey)) return 0;
    const std::optional<double> stored = defaults.number(settingKey);
    if (!stored || !std::isfinite(*stored) || *stored < 0 || *stored > maximumSeconds) return 0;
    return *stored;
}

void record(const std::string& sound, double first, Clock::Date detectedAt, double window, Source history) {
    const double extra = seconds(UserDefaults::standard());
    const double end = first + window + extra;
    // A call whose times are not numbers cannot be cut again; its follow-ups still run.
    if (extra <= 0 || !std::isfinite(end) || !history) {
        submitFollowupsOnly(sound, detectedAt, Uuid::random());
        return;
    }
    const Uuid id = Uuid::random();
    histories()[id] = History{sound, first, detectedAt, end, std::move(history)};
    const double wait = std::max(0.0, end + historyMargin - mainClock().uptime());
    MainActor::asyncAfter(wait, [id] { issue(id); });
}

void prepareForShutdown() {
    if (histories().empty()) return;
    const double now = mainClock().uptime();
    std::vector<Uuid> ended;
    for (const auto& [id, call] : histories()) {
        if (call.end <= now) ended.push_back(id);
    }
    for (const Uuid& id : ended) issue(id);
}

std::size_t waitingCount() { return histories().size(); }

void checkpoint(std::function<void(std::int64_t)> done) {
    MainActor::async([done = std::move(done)]() mutable {
        prepareForShutdown();
        currentStaging().checkpoint(std::move(done));
    });
}

bool apply(const Request& request, HorseSingleExtensionStaging& store) {
    if (!request.inRange()) return false;
    if (request.notBefore && store.clock().now() < *request.notBefore) return false;

    ClipMoveRecovery::recoverIfNeeded(store.clips() / ClipLookup::dayName(request.detectedAt));
    ClipLookup::ClipQuery query;
    query.sound = request.sound;
    query.detectedAt = request.detectedAt;
    query.clips = store.clips();
    const std::optional<fs::path> found = ClipLookup::findClip(query);
    if (!found) return false;
    if (ClipMoveRecovery::hasPendingMove(*found)) return false;
    fs::path clip = ClipIndex::shared().current(*found);
    const json::Value sidecar = ClipLookup::readSidecarObject(CaptureLayout::metadataURL(clip)).value_or(json::Value::object());

    auto entry = store.entryIfPresent(request.spool);
    if (!entry) {
        logFailure(fromStaging(entry.error()));
        return false;
    }
    const std::string id = request.spool.uuidString();
    const bool rollbackPending = *entry && (*entry)->rollbackPending.value_or(false);
    if (!rollbackPending && holdsFollowup(sidecar, id)) {
        if (auto finished = store.finish(request.spool); !finished) {
            logFailure(fromStaging(finished.error()));
            return false;
        }
        return true;
    }

    bool extended = false;
    if (request.postTrigger != 0) {
        auto result = ClipFileLock::withCurrent(clip, [&](const fs::path& current) { return extend(request, store, current); });
        if (!result) {
            logFailure(result.error().kind == ClipFileLock::Error::Kind::lock ? ClipFileError::posix(result.error().posix.code)
                                                                                 : ClipFileError::posix(EIO));
            return false;
        }
        if (!*result) {
            logFailure(result->error());
            return false;
        }
        extended = **result;
    }

    clip = ClipIndex::shared().current(clip);
    // A lone call is filed out of its day folder by its sequence fact first.
    if (request.sound == "horse_call" && ClipMetadataPrivacy::allows(clip.parent_path().filename().string(), ClipMetadataPrivacy::Rule::day)) return false;
    clip = HorseSingleSpeech::apply(clip, false);
    const fs::path sidecarURL = CaptureLayout::metadataURL(clip);
    const std::optional<json::Value> decided = ClipLookup::readSidecarObject(sidecarURL);
    if (decided && !decided->empty() && decided->contains("pendingSpeechVeto")) return false;
    if (HorseSingleSpeech::isEnabled() && clip.parent_path().filename() == HorseSingles::folderName) {
        if (!decided || decided->empty() || !decided->contains("speechVeto")) return false;
    }
    if (extended && transcribe) transcribe(clip, sidecarURL);

    const bool recorded = SidecarStore::update(sidecarURL, false, [&](json::Value& object) {
        json::Value& followups = object["extensionFollowups"];
        if (!followups.is_array()) followups = json::Value::array();
        if (!holdsFollowup(object, id)) followups.push_back(id);
    });
    if (!recorded) return false;
    if (auto finished = store.finish(request.spool); !finished) {
        logFailure(fromStaging(finished.error()));
        return false;
    }
    return true;
}

}  // namespace burlix::HorseSingleExtended
