// Saving a complete capture as a clip: analysis, place, final spool record, metadata, the locked
// write of clip and sidecar, then the index, the siblings and the spool's finish.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/app/MissedCall.h"
#include "Burlix/clips/CaptureSaveHolds.h"
#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/CaptureComments.h"
#include "Burlix/clips/ClipComments.h"
#include "Burlix/clips/ClipFolderViews.h"
#include "Burlix/clips/ClipFolderMigration.h"
#include "Burlix/clips/ClipIndex.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/ClipTagHistory.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/PrivatePersistenceDirectory.h"
#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/AudioHash.h"
#include "BurlixCore/clips/CaptureDiagnostics.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/SidecarFiles.h"
#include "BurlixCore/clips/CaptureNaming.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/clips/FLACMetadata.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/support/ClockOffset.h"
#include "BurlixCore/support/NodeIdentity.h"
#include "BurlixCore/support/RawValue.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "Platform/Text.h"
#include "Platform/XAttr.h"

namespace burlix {

namespace {

namespace fs = std::filesystem;
using Capture = PopAudioPipeline::PendingCapture;

constexpr const char* stagingFolderName = ".capture-staging";
constexpr const char* shadowPrefix = "shadow:";

ClipFileError posix(const PosixError& error) { return ClipFileError::posix(error.code); }
ClipFileError fileError(std::int64_t code) { return ClipFileError::file(code); }

const Log& saveLog() {
    static const Log log(std::string(Bundle::identifier), "PopAudioPipeline");
    return log;
}

bool somethingAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// A detector name that begins with "shadow:" keeps the prefix and has the rest admitted.
std::string admittedDetector(const std::string& name) {
    if (name.starts_with(shadowPrefix)) {
        return shadowPrefix + CaptureNameAdmission::modelOutput(std::string_view(name).substr(std::string_view(shadowPrefix).size()));
    }
    return name;
}

void admit(std::optional<std::string>& name) {
    if (name) name = CaptureNameAdmission::modelOutput(*name);
}

// Model names leave the machine in clip names and metadata only in their admitted form.
void admitNames(Capture& capture) {
    admit(capture.model);
    admit(capture.modelName);
    if (capture.detectorName) capture.detectorName = admittedDetector(*capture.detectorName);
    if (capture.pairedRoviro) admit(capture.pairedRoviro->model);
    if (capture.shadowSound) capture.shadowSound->model = CaptureNameAdmission::modelOutput(capture.shadowSound->model);
    if (capture.sequence && capture.sequence->calls) {
        for (SequenceClipCall& call : *capture.sequence->calls) {
            admit(call.model);
            admit(call.modelName);
            if (call.detector) call.detector = admittedDetector(*call.detector);
        }
    }
}

std::string defaultDetector(PopEventSource source) {
    switch (source) {
        case PopEventSource::roviro: return "talon-roviro";
        case PopEventSource::talon: return "talon-noise-pop";
        case PopEventSource::native: return "korvath-pop-template";
    }
    return "korvath-pop-template";
}

Clock::Date offsetBy(Clock::Date date, double seconds) {
    return date + std::chrono::duration_cast<Clock::Date::duration>(std::chrono::duration<double>(seconds));
}

// Every key of the record at save time (the record's own defaults carry the build facts).
SavedPopMetadata metadataRecord(const Capture& capture, const PopAnalysisHistory& analysis,
                                std::optional<bool> agrees, const fs::path& clip,
                                const PopAudioPipeline::SaveContext& context) {
    constexpr double rate = PopAudioPipeline::outputSampleRate;
    const auto count = static_cast<double>(capture.samples.size());
    const auto trigger = static_cast<double>(capture.triggerSampleOffset);
    SavedPopMetadata record;
    record.detectedAt = capture.detectedAt;
    record.source = std::string(rawValue(capture.source));
    record.detector = capture.detectorName.value_or(defaultDetector(capture.source));
    record.recognition = capture.recognition;
    record.distance = capture.distance;
    record.powerDBFS = capture.powerDBFS;
    record.sampleRate = rate;
    record.preTriggerSeconds = capture.sequence ? trigger / rate : 0.35;
    record.postTriggerSeconds = (count - trigger) / rate;
    record.settings = capture.settings;
    record.analysis = analysis;
    record.sound = capture.sound;
    record.model = capture.model;
    record.modelName = capture.modelName;
    record.confidence = capture.confidence;
    record.detectedAtSeconds = SavedPopMetadata::millisecondSeconds(capture.detectedAt);
    record.inputSampleRate = context.inputSampleRate;
    record.inputDevice = context.inputDevice;
    record.detectionID = capture.detectionID;
    if (agrees == false) record.korvathMiss = KorvathMiss::explain(analysis.frames, capture.settings.sensitivity);
    record.blocked = capture.blocked;
    record.dropout = capture.dropout;
    record.harvest = capture.harvest;
    record.pairedRoviro = capture.pairedRoviro;
    record.sequence = capture.sequence;
    if (capture.shadowSound) {
        record.shadowOnly = true;
        record.shadowModel = capture.shadowSound->model;
        record.shadowCardDigest = capture.shadowSound->cardDigest;
        record.shadowComponent = capture.shadowSound->component;
        record.outcome = "shadowSound";
    }
    record.audioSHA256 = PopAudioPipeline::audioHash(capture.samples, clip);
    if (context.services.nodeID) record.node = context.services.nodeID();
    record.audioOnset = ClockOffset::timestamp(capture.detectedAt);
    record.audioStart = ClockOffset::timestamp(offsetBy(capture.detectedAt, -trigger / rate));
    record.audioEnd = ClockOffset::timestamp(offsetBy(capture.detectedAt, (count - trigger) / rate));
    if (capture.harvest && capture.harvest->scores) {
        record.scores = capture.harvest->scores->placed(trigger / rate, count / rate,
                                                        capture.modelName.value_or(capture.model.value_or("")));
    }
    return record;
}

ClipFileError writeFailure(const json::WriteError& error) {
    return fileError(error.kind == json::WriteError::Kind::invalidUTF8 ? ClipFileError::fileWriteInapplicableStringEncoding
                                                                       : ClipFileError::fileWriteUnknown);
}

// What the locked write needs besides the capture.
struct ClipWrite {
    fs::path clip;
    fs::path sidecar;
    std::string spoolText;  // the capture's ID as "captureJournalID" holds it
    std::string sidecarBytes;
    json::Value sidecarObject;
    std::string embeddedJSON;
    std::vector<std::string> tags;  // the automatic tag's name, or none
    std::vector<FinderTags::Tag> finderTags;
};

bool ownedBy(const std::optional<json::Value>& sidecar, const std::string& spoolText) {
    if (!sidecar) return false;
    const auto found = sidecar->find("captureJournalID");
    return found != sidecar->end() && found->is_string() && found->get_ref<const std::string&>() == spoolText;
}

// Whether the sidecar names a capture other than `spoolText`.
bool namesAnother(const std::optional<json::Value>& sidecar, const std::string& spoolText) {
    if (!sidecar || !sidecar->is_object()) return false;
    const auto found = sidecar->find("captureJournalID");
    return found != sidecar->end() && found->is_string() && found->get_ref<const std::string&>() != spoolText;
}

// Whether the place of `clip` is another capture's: the sidecar there, of the clip or alone (a
// save of that capture under way or cut short), names another capture. Anything else found there
// is left to the write to judge.
bool takenByAnother(const fs::path& clip, const fs::path& sidecar, const std::string& spoolText) {
    if (somethingAt(clip)) return namesAnother(CaptureLayout::readSidecar(clip), spoolText);
    if (!somethingAt(sidecar)) return false;
    auto bytes = SidecarFiles::readBytes(sidecar);
    if (!bytes) return false;
    auto parsed = json::parse(*bytes);
    return parsed && namesAnother(std::move(*parsed), spoolText);
}

// The clip and sidecar written under the folder's tag lock; true when this capture's clip was
// already in place (nothing written).
std::expected<bool, ClipFileError> lockedWrite(const Capture& capture, const SavedPopMetadata& record,
                                               const ClipWrite& write, const PopAudioPipeline::SaveContext& context) {
    if (somethingAt(write.clip)) {
        if (ownedBy(CaptureLayout::readSidecar(write.clip), write.spoolText)) return true;
        return std::unexpected(fileError(ClipFileError::fileWriteFileExists));
    }
    if (somethingAt(write.sidecar)) {
        auto bytes = SidecarFiles::readBytes(write.sidecar);
        if (!bytes) {
            // An oversized sidecar or a link is not read: it cannot be this capture's.
            if (bytes.error().code == EFBIG || bytes.error().code == ELOOP) return std::unexpected(fileError(ClipFileError::fileWriteFileExists));
            return std::unexpected(posix(bytes.error()));
        }
        auto parsed = json::parse(*bytes);
        if (!parsed) return std::unexpected(fileError(ClipFileError::fileReadCorruptFile));
        if (!parsed->is_object() || !ownedBy(std::move(*parsed), write.spoolText)) {
            return std::unexpected(fileError(ClipFileError::fileWriteFileExists));
        }
    }

    const fs::path stagingFolder = write.clip.parent_path() / stagingFolderName;
    // The staged clip's temporaries are this write's own until it returns.
    const AudioHash::StagingWrite writing(stagingFolder);
    if (auto prepared = PrivatePersistenceDirectory::prepare(stagingFolder); !prepared) {
        return std::unexpected(posix(prepared.error()));
    }
    const fs::path staging = stagingFolder / (write.spoolText + ".flac");
    // A staging file left by an earlier attempt may share its data with a clip linked from it
    // (and moved since): it is unlinked, never written through.
    ::unlink(staging.c_str());
    if (auto written = FLACWriter::writeMono(capture.samples, 44'100, staging); !written) {
        return std::unexpected(written.error());
    }

    std::vector<std::string> comments = CaptureComments::flacComments(record, write.embeddedJSON);
    if (context.services.captureComments) {
        comments = context.services.captureComments(std::move(comments), write.clip, write.sidecarObject, write.tags);
    }
    if (auto commented = FLACMetadata::writeVorbisComments(comments, staging, true); !commented) {
        if (commented.error().file) return std::unexpected(posix(*commented.error().file));
        return std::unexpected(fileError(ClipFileError::fileWriteUnknown));
    }

    if (!write.finderTags.empty()) {
        auto value = FinderTags::encode(write.finderTags);
        if (!value) return std::unexpected(fileError(ClipFileError::fileWriteUnknown));
        // A disk with no room for the attribute names itself, so that the save is held.
        if (auto tagged = XAttr::set(staging, FinderTags::attributeName, *value); !tagged) {
            return std::unexpected(posix(tagged.error()));
        }
    }

    {
        UniqueFd fd(::open(staging.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return std::unexpected(fileError(ClipFileError::fileWriteUnknown));
        if (auto synced = DurableIO::sync(fd.get()); !synced) return std::unexpected(posix(synced.error()));
    }

    // A sidecar that passed the check above is this capture's own and stays as it is.
    if (!somethingAt(write.sidecar)) {
        if (auto written = DurableIO::writeWithoutLinks(write.sidecarBytes, write.sidecar, 2); !written) {
            return std::unexpected(posix(written.error()));
        }
        // The index, the tag history and the file comment read this sidecar right after the
        // save: the store hands them its object, parsed once here.
        SidecarStore::rememberCreated(write.sidecar, write.sidecarBytes);
    }
    // The link never replaces anything: the clip appears complete, or not at all. Only a clip
    // already there fails it for ever; a folder with no room for the name fails it until room
    // comes back.
    if (::link(staging.c_str(), write.clip.c_str()) != 0) {
        if (errno == EEXIST) return std::unexpected(fileError(ClipFileError::fileWriteFileExists));
        return std::unexpected(ClipFileError::posix(errno));
    }
    if (auto synced = DurableIO::syncDirectory(write.clip.parent_path()); !synced) {
        return std::unexpected(posix(synced.error()));
    }
    systemCalls().unlink(staging.c_str());
    return false;
}

// The pipeline's finishing step with the final copy: sibling clips, the spool's finish, the
// staging file.
std::expected<void, ClipFileError> afterSave(const Capture& capture, const fs::path& clip, const SavedPopMetadata& record,
                                          const PopAudioPipeline::SaveContext& context) {
    const fs::path spoolFolder = CaptureSpool::folder(context.clipsRoot);
    if (PopAudioPipeline::wantsSiblings(capture) && capture.endUptime && !capture.siblings.empty() &&
        context.services.siblings) {
        if (auto written = context.services.siblings->writeCheckpoints(capture, clip, record, spoolFolder); !written) {
            return std::unexpected(written.error());
        }
    }
    if (!capture.harvest) {
        if (auto finished = CaptureSpool::finish(capture.spoolID, capture.supersedes, spoolFolder); !finished) {
            return std::unexpected(finished.error());
        }
    }
    ::unlink((clip.parent_path() / stagingFolderName / (capture.spoolID.uuidString() + ".flac")).c_str());
    return {};
}

// A missed call's clip lies in a folder of its own, named after the key press, which a held try
// may already have made (with its ".capture-staging" and ".metadata"): the next try would find
// that name taken and choose " (2)", leaving the first folder behind with whatever the held try
// wrote, a staged clip of no bytes say. So the held capture keeps the place its try chose, and
// every later try, like a replay after a kill, finishes the save there. A place whose folder the
// try did not make is chosen afresh: another capture may take that name meanwhile.
void keepMissedCallFolder(Capture& capture, const std::optional<std::string>& placed, const fs::path& clipsRoot) {
    if (capture.sound != PopAudioPipeline::missedSound || !placed || capture.destination) return;
    if (somethingAt((clipsRoot / *placed).parent_path())) capture.destination = *placed;
}

// Held captures beyond this many (the oldest keep theirs) give up their audio in memory once
// their whole record is on disk in the spool, and have it read back from there for their next
// try: a long wait keeps a bounded amount of audio (about 140 KB a capture) in memory. A capture
// the spool does not hold yet keeps its audio, so none is ever lost. A held capture without
// samples is one whose audio waits in the spool only.
constexpr std::size_t heldWithAudioLimit = 16;

void releaseHeldAudio(std::vector<Capture>& held, const fs::path& spoolFolder) {
    for (std::size_t index = heldWithAudioLimit; index < held.size(); ++index) {
        Capture& capture = held[index];
        // Harvest samples never reach the spool; a record with work still pending is not whole.
        if (capture.samples.empty() || capture.harvest || !CaptureSpool::storedRecord(capture.spoolID, spoolFolder)) {
            continue;
        }
        std::vector<float>().swap(capture.samples);
    }
}

// False when the spool cannot give a released capture's audio back now. (A capture that had no
// samples to begin with reads back none from its record.)
bool readBackHeldAudio(Capture& capture, const fs::path& spoolFolder) {
    if (!capture.samples.empty() || capture.harvest) return true;
    auto record = CaptureSpool::storedRecord(capture.spoolID, spoolFolder);
    if (!record) return false;
    auto samples = CaptureSpool::samples(*record, spoolFolder);
    if (!samples) return false;
    capture.samples = std::move(*samples);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The services of the program

PopAudioPipeline::NamingServices PopAudioPipeline::NamingServices::standard(
    std::function<fs::path(const fs::path&)> currentClip) {
    NamingServices services;
    services.clipName = [](std::string_view sound, Date detectedAt, std::optional<float> confidence, bool korvath) {
        return CaptureNaming::clipName(sound, detectedAt, confidence, korvath);
    };
    services.shadowSoundFolder = [](std::string_view name) { return CaptureNaming::shadowSoundFolder(name); };
    if (!currentClip) currentClip = [](const fs::path& clip) { return ClipIndex::shared().current(clip); };
    services.locate = [currentClip = std::move(currentClip)](const fs::path& clip, std::optional<Uuid> detectionID) {
        return CaptureLayout::locate(clip, detectionID, currentClip);
    };
    services.missedLookbackSeconds = [] { return MissedCall::lookbackSeconds(); };
    return services;
}

PopAudioPipeline::SaveServices PopAudioPipeline::SaveServices::standard() {
    SaveServices services;
    services.withTagLock = [](const fs::path& clip, const std::function<std::expected<void, ClipFileError>()>& body) {
        return FinderTags::withLock(clip, false, body);
    };
    services.makeFolderView = [](const fs::path& folder) { ClipFolderViews::make(folder); };
    services.fileComment = [](const fs::path& clip, const fs::path& sidecar, const json::Value& sidecarObject) {
        if (auto text = ClipComments::commentText(sidecarObject)) ClipComments::write(std::move(*text), clip, sidecar);
    };
    services.captureComments = [](std::vector<std::string> comments, const fs::path& clip, const json::Value& sidecar,
                                  const std::vector<std::string>& tags) {
        return ClipMetadataSync::captureComments(comments, clip, sidecar, tags);
    };
    services.initialTagHistory = [](const std::vector<std::string>& tags) { return ClipTagHistory::initial(tags); };
    services.observeTags = [](const fs::path& clip) { ClipTagHistory::observeDurably(clip, ClipTagHistory::Source::scan); };
    services.recordClip = [](const std::string& sound, Date detectedAt, const fs::path& clip, const std::string& source) {
        ClipIndex::shared().record(sound, detectedAt, clip, source);
    };
    services.nodeID = [] { return NodeIdentity::id(); };
    return services;
}

// ---------------------------------------------------------------------------------------------
// The save's helpers

PopAnalysisHistory PopAudioPipeline::analysisHistory(std::span<const float> samples, const PopDetectorSettings& settings,
                                                     std::int64_t triggerSampleOffset) {
    KorvathPopDetector analyser(settings);
    std::vector<PopAnalysisEntry> entries;
    for (const PopDetectorFrame& frame : analyser.analyze(samples)) {
        entries.push_back({frame.centerSampleOffset, frame.powerDBFS, frame.distance});
    }
    return burlix::analysisHistory(entries, triggerSampleOffset);
}

std::optional<bool> PopAudioPipeline::korvathAgrees(const PendingCapture& capture, const PopAnalysisHistory& analysis) {
    return burlix::korvathAgrees({capture.shadowSound.has_value(), capture.sound.has_value(), capture.source,
                                  capture.settings.sensitivity},
                                 analysis);
}

std::optional<std::string> PopAudioPipeline::audioHash(std::span<const float> samples, const fs::path& clip) {
    const fs::path scratch = clip.parent_path() / stagingFolderName;
    if (!PrivatePersistenceDirectory::prepare(scratch)) return std::nullopt;
    return AudioHash::sha256(samples, 44'100, scratch);
}

// ---------------------------------------------------------------------------------------------
// The save

std::expected<SavedPop, ClipFileError> PopAudioPipeline::save(PendingCapture capture, const SaveContext& context,
                                                               std::optional<std::string>* placed) {
    const fs::path& root = context.clipsRoot;
    const bool defaultRoot = root.lexically_normal() == CaptureLayout::defaultClipsRoot().lexically_normal();
    if (defaultRoot) {
        // Waiting for the migration on the main thread would freeze the application.
        if (MainActor::isCurrent()) {
            Log::line("[Burlix] capture save into the default clip root on the main thread");
            std::abort();
        }
        ClipFolderMigration::shared().wait();
    }

    PendingCapture copy = std::move(capture);
    admitNames(copy);
    const fs::path spoolFolder = CaptureSpool::folder(root);

    // A capture checkpointed before its sibling audio was known takes the spool's checkpoints.
    // A record whose first writes still wait (a disk that refused them) holds no checkpoints: the
    // save goes on and writes the complete record, whose failure then names the disk's cause.
    if (copy.siblings.empty() && !copy.harvest) {
        auto payload = CaptureSpool::payload(copy.spoolID, spoolFolder);
        if (payload) {
            auto parsed = json::parse(*payload);
            if (!parsed) return std::unexpected(fileError(ClipFileError::fileReadCorruptFile));
            auto archived = CaptureArchive::fromJSON(*parsed);
            if (!archived) return std::unexpected(fileError(ClipFileError::fileReadCorruptFile));
            copy.siblings = std::move(archived->capture.siblings);
        } else if (payload.error() != fileError(ClipFileError::fileWriteUnknown)) {
            return std::unexpected(payload.error());
        }
    }

    const PopAnalysisHistory analysis = analysisHistory(copy.samples, copy.settings, copy.triggerSampleOffset);
    const std::optional<bool> agrees = korvathAgrees(copy, analysis);

    auto place = placeClip(copy, agrees, root, context.naming);
    if (!place) return std::unexpected(place.error());
    // Captures of the same second with the same sound share a name: each held save chose the same
    // free place while none was written, and recorded it. The first to be written keeps it; the
    // others choose again, past it.
    if (!copy.harvest && takenByAnother(place->clip, place->sidecar, copy.spoolID.uuidString())) {
        copy.destination.reset();
        place = placeClip(copy, agrees, root, context.naming);
        if (!place) return std::unexpected(place.error());
    }
    if (placed != nullptr) *placed = copy.destination;
    const fs::path& clip = place->clip;
    const fs::path& sidecar = place->sidecar;

    // The final record carries the destination and siblings before anything is written there.
    if (!copy.harvest) {
        CaptureArchive record{copy, context.inputSampleRate, context.inputDevice};
        auto payload = json::compact(record.toJSON());
        if (!payload) return std::unexpected(writeFailure(payload.error()));
        CaptureSpool::admitted(copy.spoolID);
        if (auto finalized = CaptureSpool::finalize(copy.spoolID, std::move(*payload), copy.samples, copy.supersedes,
                                                    spoolFolder);
            !finalized) {
            return std::unexpected(finalized.error());
        }
    }

    const fs::path folder = clip.parent_path();
    if (defaultRoot && context.services.makeFolderView) {
        if (folder.parent_path().lexically_normal() != root.lexically_normal()) {
            context.services.makeFolderView(folder.parent_path());
        }
        context.services.makeFolderView(folder);
    }
    {
        std::error_code error;
        fs::create_directories(folder, error);
        if (!error) fs::create_directories(sidecar.parent_path(), error);
        if (error) return std::unexpected(ClipFileError::posix(error.value()));
    }

    const SavedPopMetadata record = metadataRecord(copy, analysis, agrees, clip, context);

    ClipWrite write;
    write.clip = clip;
    write.sidecar = sidecar;
    write.spoolText = copy.spoolID.uuidString();
    if (agrees) {
        write.tags = {*agrees ? "Korvath" : "Disagree"};
        write.finderTags = {{write.tags.front(), *agrees ? 1 : 3}};
    }
    auto recordObject = record.toJSON();
    if (!recordObject) return std::unexpected(writeFailure(recordObject.error()));
    write.sidecarObject = *recordObject;
    if (context.services.initialTagHistory) write.sidecarObject["tagHistory"] = context.services.initialTagHistory(write.tags);
    write.sidecarObject["captureJournalID"] = write.spoolText;
    if (copy.plannedSamples) {
        // Cut short by the end of the process that heard it: the seconds of audio it still holds.
        write.sidecarObject["captureRecoveredSeconds"] = static_cast<double>(copy.samples.size()) / outputSampleRate;
    }
    auto sidecarText = json::pretty(write.sidecarObject);
    if (!sidecarText) return std::unexpected(writeFailure(sidecarText.error()));
    write.sidecarBytes = std::move(*sidecarText);
    auto embedded = json::compact(*recordObject);
    if (!embedded) return std::unexpected(writeFailure(embedded.error()));
    write.embeddedJSON = std::move(*embedded);

    std::expected<bool, ClipFileError> written = false;
    auto locked = context.services.withTagLock(clip, [&]() -> std::expected<void, ClipFileError> {
        written = lockedWrite(copy, record, write, context);
        if (!written) return std::unexpected(written.error());
        return {};
    });
    if (!locked) return std::unexpected(locked.error());
    // Whether the clip was new or already in place, the follow-ups run: a save cut short after
    // its write completes here.

    JournalClipReference::changed(clip);
    if (context.services.fileComment) context.services.fileComment(clip, sidecar, write.sidecarObject);
    const std::string indexSound = copy.sound.value_or("pop");
    const std::string source(rawValue(copy.source));
    if (!copy.shadowSound) {
        if (context.services.observeTags) context.services.observeTags(clip);
        if (context.services.recordClip) context.services.recordClip(indexSound, copy.detectedAt, clip, source);
    }
    if (context.services.recordClip) {
        for (const Date& alias : copy.aliases) context.services.recordClip(indexSound, alias, clip, source);
    }

    const bool incompleteSiblings =
        copy.siblings.empty() ||
        std::ranges::any_of(copy.siblings, [](const MicSiblingCheckpoint& sibling) { return sibling.incomplete; });
    if (wantsSiblings(copy) && context.services.siblings && copy.endUptime && incompleteSiblings) {
        // The sibling microphones' audio of this moment is complete only after their settle
        // delay; the clip is in place and the spool keeps the capture until then.
        std::shared_ptr<SiblingRecorder> siblings = context.services.siblings;
        siblings->afterSettling(copy.spoolID, [copy, clip, record, context, siblings]() mutable {
            const fs::path siblingFolder = CaptureSpool::folder(context.clipsRoot);
            std::optional<std::string> primaryUID = context.inputDevice ? context.inputDevice->uid : std::nullopt;
            auto fresh = siblings->checkpointSnapshot(copy, primaryUID, siblingFolder);
            std::expected<void, ClipFileError> outcome;
            if (!fresh) {
                outcome = std::unexpected(fresh.error());
            } else {
                std::vector<MicSiblingCheckpoint> merged;
                for (const MicSiblingCheckpoint& kept : copy.siblings) {
                    const bool replaced = kept.device.uid && std::ranges::any_of(*fresh, [&](const MicSiblingCheckpoint& added) {
                                              return added.device.uid == kept.device.uid;
                                          });
                    if (!replaced) merged.push_back(kept);
                }
                merged.insert(merged.end(), fresh->begin(), fresh->end());
                copy.siblings = std::move(merged);
                CaptureArchive archived{copy, context.inputSampleRate, context.inputDevice};
                auto payload = json::compact(archived.toJSON());
                if (!payload) {
                    outcome = std::unexpected(writeFailure(payload.error()));
                } else {
                    CaptureSpool::admitted(copy.spoolID);
                    outcome = CaptureSpool::finalize(copy.spoolID, std::move(*payload), copy.samples, copy.supersedes,
                                                     siblingFolder);
                    if (outcome) outcome = afterSave(copy, clip, record, context);
                }
            }
            if (!outcome) {
                saveLog().error(CaptureDiagnostics::message(CaptureDiagnostics::Operation::micSiblingSave, outcome.error(),
                                                            copy.spoolID));
            }
        });
    } else if (auto finished = afterSave(copy, clip, record, context); !finished) {
        return std::unexpected(finished.error());
    }

    return SavedPop{clip, sidecar, copy.distance, copy.powerDBFS, std::nullopt};
}

bool PopAudioPipeline::failsForEver(const ClipFileError& error) {
    return error.domain == ClipFileError::Domain::file &&
           (error.code == ClipFileError::fileReadCorruptFile || error.code == ClipFileError::fileWriteFileExists ||
            error.code == ClipFileError::fileWriteInapplicableStringEncoding);
}

std::vector<std::string> PopAudioPipeline::dropNonFiniteFigures(PendingCapture& capture) {
    std::vector<std::string> dropped;
    auto number = [&](auto& figure, const char* key) {
        if (figure && !std::isfinite(*figure)) {
            figure.reset();
            dropped.emplace_back(key);
        }
    };
    // A nested record goes whole when the writer refuses it.
    auto record = [&](auto& nested, const char* key) {
        if (nested && !json::compact(nested->toJSON())) {
            nested.reset();
            dropped.emplace_back(key);
        }
    };
    number(capture.distance, "distance");
    number(capture.powerDBFS, "powerDBFS");
    number(capture.confidence, "confidence");
    number(capture.endUptime, "endUptime");
    number(capture.triggerUptime, "triggerUptime");
    number(capture.savesAfterUptime, "savesAfterUptime");
    if (capture.pairedRoviro) {
        number(capture.pairedRoviro->confidence, "pairedRoviro.confidence");
        number(capture.pairedRoviro->power, "pairedRoviro.power");
    }
    record(capture.recognition, "recognition");
    record(capture.blocked, "blocked");
    record(capture.dropout, "dropout");
    record(capture.harvest, "harvest");
    record(capture.sequence, "sequence");
    static std::atomic<bool> logged{false};
    if (!dropped.empty() && !logged.exchange(true)) {
        std::string keys;
        for (const std::string& key : dropped) keys += (keys.empty() ? "" : ",") + key;
        Log::line("capture-nonfinite-dropped", {{"keys", keys}});
    }
    return dropped;
}

void PopAudioPipeline::runSaveJob(PendingCapture capture) {
    CPULedger::shared().measure(CPULedger::clipSaving, [&] {
        const bool waitedBefore = !heldSaves_.empty();
        const SaveOutcome outcome = attemptSave(std::move(capture));
        if (outcome == SaveOutcome::saved && waitedBefore) {
            // The cause has gone: the held captures need not wait for their next try.
            retryHeldSaves();
            return;
        }
        if (outcome == SaveOutcome::held) {
            releaseHeldAudio(heldSaves_, CaptureSpool::folder(clipsRoot_));
            if (!retryWork_) scheduleRetry();
        }
        reportHolds();
    });
}

PopAudioPipeline::SaveOutcome PopAudioPipeline::attemptSave(PendingCapture capture) {
    auto onCompletion = std::move(capture.onCompletion);
    capture.onCompletion = nullptr;
    auto onHeld = std::exchange(capture.onHeld, nullptr);
    std::optional<std::string> placed;
    auto saved = save(capture, saveContext_, &placed);
    if (!saved) {
        const fs::path dayFolder = clipsRoot_ / text::dayString(capture.detectedAt, text::Zone::local);
        if (auto hold = CaptureSaveHolds::cause(saved.error(), clipsRoot_, CaptureSpool::folder(clipsRoot_), dayFolder)) {
            // Logged once per cause, by CaptureSaveHolds, rather than once per capture and try.
            heldCause_ = *hold;
            keepMissedCallFolder(capture, placed, clipsRoot_);
            const fs::path clip = placed ? clipsRoot_ / *placed : fs::path();
            capture.onCompletion = std::move(onCompletion);
            heldSaves_.push_back(std::move(capture));
            if (onHeld) onHeld(*hold, clip);
            return SaveOutcome::held;
        }
        saveLog().error(
            CaptureDiagnostics::message(CaptureDiagnostics::Operation::captureSave, saved.error(), capture.detectionID));
        // Its record stays in the spool; unless the save can never succeed, the running
        // program's replays retry it from there, as the next start would.
        if (!failsForEver(saved.error()) && !capture.harvest) CaptureSpool::release(capture.spoolID);
        return SaveOutcome::failed;
    }
    if (!capture.shadowSound && onSaved) onSaved(*saved);
    if (onCompletion) onCompletion(&*saved);
    return SaveOutcome::saved;
}

void PopAudioPipeline::retryHeldSaves() {
    if (retryWork_) {
        saveQueue_->cancel(*retryWork_);
        retryWork_.reset();
    }
    // Spool writes that the cause stopped are written first: once the disk takes them, a
    // held capture survives the process.
    (void)CaptureSpool::checkpoint();
    std::vector<PendingCapture> waiting = std::exchange(heldSaves_, {});
    const fs::path spoolFolder = CaptureSpool::folder(clipsRoot_);
    std::size_t next = 0;
    while (next < waiting.size()) {
        // A capture whose audio the spool cannot give back now waits, and the rest behind it.
        if (!readBackHeldAudio(waiting[next], spoolFolder)) break;
        // The rest keep their places behind a capture held again: the cause is still there.
        if (attemptSave(std::move(waiting[next++])) == SaveOutcome::held) break;
    }
    for (; next < waiting.size(); ++next) heldSaves_.push_back(std::move(waiting[next]));
    releaseHeldAudio(heldSaves_, spoolFolder);

    if (heldSaves_.empty()) {
        retryDelaySeconds_ = firstRetrySeconds;
    } else {
        scheduleRetry();
    }
    reportHolds();
}

void PopAudioPipeline::scheduleRetry() {
    retryWork_ = saveQueue_->asyncAfter(retryDelaySeconds_, [this] {
        retryWork_.reset();
        CPULedger::shared().measure(CPULedger::clipSaving, [this] { retryHeldSaves(); });
    });
    retryDelaySeconds_ = std::min(retryDelaySeconds_ * 2, maximumRetrySeconds);
}

void PopAudioPipeline::reportHolds() const {
    if (heldSaves_.empty()) {
        CaptureSaveHolds::report(0, std::nullopt);
    } else {
        CaptureSaveHolds::report(static_cast<std::int64_t>(heldSaves_.size()), heldCause_);
    }
}

}  // namespace burlix
