// Filing the clips of horse-call doubles the two rules disagreed on: the request, its journal
// handler, the move of a clip with its sidecar and siblings, and the details' cleaning.
#include "Burlix/models/ShadowDoubleClips.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/MicSiblings.h"
#include "Burlix/clips/ClipFolderViews.h"
#include "Burlix/clips/ClipIndex.h"
#include "Burlix/clips/ClipMoveRecovery.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/HorseSingles.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/SidecarStore.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureDiagnostics.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "Platform/Base64.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "Platform/Text.h"

namespace burlix::ShadowDoubleClips {

namespace {

namespace fs = std::filesystem;
namespace Privacy = ClipMetadataPrivacy;
using Operation = CaptureDiagnostics::Operation;

std::atomic<const Clock*> testClock{nullptr};

const Clock& clock() {
    const Clock* set = testClock.load();
    return set != nullptr ? *set : Clock::system();
}

// Runs only the delayed replays; made on first use and kept for the process (a replay still
// waiting at exit is simply dropped).
SerialQueue& filingQueue() {
    static auto* const queue =
        new SerialQueue(Bundle::infoValue("CFBundleIdentifier").value_or("Burlix") + ".shadow-double-clips");
    return *queue;
}

// The shape "settings" of the details is cleaned by.
const Privacy::Shape& settingsShape() {
    static const Privacy::Shape shape = Privacy::Shape::object({
        {"minScore", Privacy::Shape::number()},
        {"minPowerFraction", Privacy::Shape::number()},
        {"minPower", Privacy::Shape::number()},
        {"minSeparationMs", Privacy::Shape::number()},
        {"maxSeparationMs", Privacy::Shape::number()},
        {"partnerPower", Privacy::Shape::number()},
        {"powerMode", Privacy::Shape::string(Privacy::Rule::oneOf({"fraction", "absolute"}))},
        {"direction", Privacy::Shape::string(Privacy::Rule::oneOf({"both", "before", "after"}))},
    });
    return shape;
}

std::optional<Clock::Date> referenceDate(const json::Value& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return std::nullopt;
    return dateFromReferenceSeconds(found->get<double>());
}

fs::path clipsRoot() { return clipsOverride.value_or(CaptureLayout::defaultClipsRoot()); }

// The day folder a clip in `folder` belongs to: the folder itself, or the day above "Horse
// Singles", "Horse Singles/Speech" or "Shadow Doubles".
fs::path dayFolderOf(const fs::path& folder) {
    const std::string name = folder.filename().string();
    if (name == "Speech" && folder.parent_path().filename() == "Horse Singles") return folder.parent_path().parent_path();
    if (name == "Horse Singles" || name == folderName) return folder.parent_path();
    return folder;
}

}  // namespace

void setClock(const Clock* clock) { testClock.store(clock); }

// --- the payload --------------------------------------------------------------------------------

std::optional<std::string> Request::encoded() const {
    const double detected = referenceDateSeconds(detectedAt);
    const double earliest = referenceDateSeconds(notBefore);
    if (!std::isfinite(version) || !std::isfinite(detected) || !std::isfinite(earliest)) return std::nullopt;
    json::Value object = json::Value::object();
    object["sound"] = sound;
    object["detectedAt"] = detected;
    object["notBefore"] = earliest;
    object["version"] = version;
    object["details"] = base64::encode(details);
    auto text = json::compact(object);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<Request> Request::decode(std::string_view payload) {
    auto value = json::parse(payload);
    if (!value || !value->is_object()) return std::nullopt;
    auto sound = json::requireString(*value, "sound");
    auto version = json::requireDouble(*value, "version");
    auto details = json::requireString(*value, "details");
    auto detectedAt = referenceDate(*value, "detectedAt");
    auto notBefore = referenceDate(*value, "notBefore");
    if (!sound || !version || !details || !detectedAt || !notBefore) return std::nullopt;
    auto bytes = base64::decode(*details);
    if (!bytes) return std::nullopt;
    return Request{std::move(*sound), *detectedAt, *notBefore, *version, std::move(*bytes)};
}

// --- details ------------------------------------------------------------------------------------

json::Value cleaned(const json::Value& details) {
    json::Value wrapper = json::Value::object();
    wrapper["shadowDouble"] = details;
    json::Value sanitized = Privacy::sanitize(wrapper, Privacy::fields());
    json::Value result = json::Value::object();
    if (auto kept = sanitized.find("shadowDouble"); kept != sanitized.end() && kept->is_object()) result = *kept;
    result.erase("settings");
    if (details.is_object()) {
        if (auto settings = details.find("settings"); settings != details.end() && settings->is_object()) {
            auto kept = Privacy::clean(*settings, settingsShape());
            if (kept && kept->is_object() && !kept->empty()) result["settings"] = std::move(*kept);
        }
    }
    return result;
}

// --- recording ----------------------------------------------------------------------------------

std::optional<Uuid> record(std::string_view sound, Clock::Date detectedAt, const json::Value& details,
                           PersistenceJournal* journal) {
    if (!Privacy::isSound(sound)) return std::nullopt;
    const Clock::Date now = clock().now();
    // nlohmann's objects keep their keys sorted, so the compact text is the sorted one.
    auto bytes = json::compact(cleaned(details));
    if (!bytes) return std::nullopt;
    Request request{std::string(sound), detectedAt,
                    now + std::chrono::duration_cast<Clock::Date::duration>(std::chrono::duration<double>(filingDelaySeconds)),
                    unixSeconds(now), std::move(*bytes)};
    auto payload = request.encoded();
    if (!payload) return std::nullopt;

    PersistenceJournal& target = journal != nullptr ? *journal : PersistenceJournal::shared();
    const Uuid id = target.submit(journalKind, std::move(*payload), handler(target));
    // The first attempts come too early; the replay applies the request as soon as it may.
    auto replay = [&target] { target.replay(); };
    if (replayTargetOverride) {
        replayTargetOverride->postAfter(filingDelaySeconds, std::move(replay));
    } else {
        filingQueue().asyncAfter(filingDelaySeconds, std::move(replay));
    }
    return id;
}

// --- the handler --------------------------------------------------------------------------------

bool applyJournalRequest(const Uuid& id, std::string_view payload, PersistenceJournal* journal) {
    // A request that can never apply is set aside instead of being retried for ever.
    const auto refuse = [&] {
        if (journal != nullptr) {
            journal->recordPermanentFailure(id, PersistenceJournal::ApplyFailureReason::invalidReference);
        }
        return false;
    };
    const auto request = Request::decode(payload);
    if (!request || !std::isfinite(request->version) || !Privacy::isSound(request->sound)) return refuse();
    auto details = json::parse(request->details);
    if (!details || !details->is_object()) return refuse();

    if (clock().now() < request->notBefore) return false;

    const fs::path clips = clipsRoot();
    ClipMoveRecovery::recoverIfNeeded(clips / text::dayString(request->detectedAt));

    FalsePositiveLog::ClipQuery query;
    query.sound = request->sound;
    query.detectedAt = request->detectedAt;
    query.clips = clips;
    const auto clip = FalsePositiveLog::findClip(query);
    if (!clip) return false;
    if (ClipMoveRecovery::hasPendingMove(*clip)) return false;
    return move(ClipIndex::shared().current(*clip), cleaned(*details), request->version).has_value();
}

PersistenceJournal::Handler handler(PersistenceJournal& journal) {
    return [&journal](const Uuid& id, std::string_view payload) { return applyJournalRequest(id, payload, &journal); };
}

void registerJournalHandler(PersistenceJournal& journal) { journal.registerHandler(journalKind, handler(journal)); }

// --- filing -------------------------------------------------------------------------------------

std::optional<fs::path> move(const fs::path& clip, const json::Value& details, double version) {
    const fs::path current = ClipIndex::shared().current(clip);
    if (!HorseSingles::isTaken(current)) return std::nullopt;
    const fs::path day = dayFolderOf(current.parent_path());
    if (!Privacy::allows(day.filename().string(), Privacy::Rule::day)) return std::nullopt;

    const fs::path folder = day / folderName;
    const fs::path destination = folder / current.filename();
    const bool inPlace = current.lexically_normal() == destination.lexically_normal();
    // A name already taken is never replaced nor renamed: the request waits.
    if (!inPlace && HorseSingles::isTaken(destination)) return std::nullopt;
    if (!HorseSingles::isTaken(CaptureLayout::metadataURL(current))) return std::nullopt;

    const std::vector<fs::path> siblings = MicSiblings::siblings(current);
    const bool live = JournalClipReference::relativePath(current, CaptureLayout::defaultClipsRoot()).has_value();

    if (!inPlace) {
        if (live) ClipFolderViews::make(folder);
        if (auto moved = moveWithSidecar(current, destination); !moved) {
            Log::line(CaptureDiagnostics::message(Operation::shadowDoubleMove, moved.error(), std::nullopt));
            return std::nullopt;
        }
    }

    bool ok = SidecarStore::update(CaptureLayout::metadataURL(destination), true, [&](json::Value& object) {
        const auto stored = object.find("journalShadowDoubleVersion");
        const double storedVersion =
            stored != object.end() && stored->is_number() ? stored->get<double>() : -std::numeric_limits<double>::infinity();
        // A newer request's details stay; an equal version is written again.
        if (storedVersion > version) return;
        object["shadowDouble"] = details;
        object["journalShadowDoubleVersion"] = version;
    });

    const fs::path siblingFolder = folder / siblingsFolderName;
    if (!siblings.empty() && live) ClipFolderViews::make(siblingFolder);
    for (const fs::path& sibling : siblings) {
        const fs::path siblingDestination = siblingFolder / sibling.filename();
        if (siblingDestination.lexically_normal() == sibling.lexically_normal()) continue;
        if (auto moved = moveWithSidecar(sibling, siblingDestination); !moved) {
            Log::line(CaptureDiagnostics::message(Operation::shadowDoubleSiblingMove, moved.error(), std::nullopt));
            ok = false;
        }
    }
    if (!ok) return std::nullopt;
    return destination;
}

std::expected<void, ClipFileError> moveWithSidecar(const fs::path& source, const fs::path& destination) {
    auto moved = HorseSingles::moveWithSidecarUnderLock(source, destination, std::nullopt,
                                                        HorseSingles::RollbackLine::shadowDouble);
    if (!moved) return std::unexpected(moved.error());
    return {};
}

}  // namespace burlix::ShadowDoubleClips
