// The capture spool's operations (see CaptureSpool.h), on the queue or on the caller's thread, and
// its record's coding. What they build on lies in the CaptureSpool*.cpp files that
// CaptureSpoolState.h lists.
#include "Burlix/clips/CaptureSpool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>

#include "Burlix/clips/CaptureSpoolState.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/PrivatePersistenceDirectory.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Base64.h"
#include "Platform/Log.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

}  // namespace

// --- Record ---------------------------------------------------------------------------------

std::expected<std::string, ClipFileError> CaptureSpool::Record::encode() const {
    json::Value object = json::Value::object();
    object["id"] = id.uuidString();
    object["payload"] = base64::encode(payload);
    object["pcm"] = pcm;
    json::Value list = json::Value::array();
    for (const Uuid& identifier : supersedes) list.push_back(identifier.uuidString());
    object["supersedes"] = std::move(list);
    object["createdAt"] = referenceDateSeconds(createdAt);
    object["run"] = run.uuidString();
    auto text = json::compact(object);
    if (!text) return std::unexpected(ClipFileError::file(ClipFileError::fileWriteInapplicableStringEncoding));
    return std::move(*text);
}

std::expected<CaptureSpool::Record, json::DecodeError> CaptureSpool::Record::decode(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(json::DecodeError{"", value.error().message});
    if (auto object = json::requireObject(*value); !object) return std::unexpected(object.error());
    auto uuidAt = [&](std::string_view key) -> std::expected<Uuid, json::DecodeError> {
        auto string = json::requireString(*value, key);
        if (!string) return std::unexpected(string.error());
        auto parsed = Uuid::parse(*string);
        if (!parsed) return std::unexpected(json::DecodeError{std::string(key), "expected a UUID"});
        return *parsed;
    };
    auto id = uuidAt("id");
    if (!id) return std::unexpected(id.error());
    auto run = uuidAt("run");
    if (!run) return std::unexpected(run.error());

    auto encodedPayload = json::requireString(*value, "payload");
    if (!encodedPayload) return std::unexpected(encodedPayload.error());
    // Refused by its encoded length, before anything is decoded.
    if (static_cast<std::int64_t>(encodedPayload->size()) / 4 * 3 > maximumPayloadBytes + 2) {
        return std::unexpected(json::DecodeError{"payload", "larger than 8 MiB"});
    }
    auto payload = base64::decode(*encodedPayload);
    if (!payload || static_cast<std::int64_t>(payload->size()) > maximumPayloadBytes) {
        return std::unexpected(json::DecodeError{"payload", payload ? "larger than 8 MiB" : "expected Base64"});
    }
    auto pcm = json::requireString(*value, "pcm");
    if (!pcm) return std::unexpected(pcm.error());

    auto list = json::requireArray(*value, "supersedes");
    if (!list) return std::unexpected(list.error());
    std::vector<Uuid> supersedes;
    for (const json::Value& element : **list) {
        auto string = json::asString(element, "supersedes");
        if (!string) return std::unexpected(string.error());
        auto parsed = Uuid::parse(*string);
        if (!parsed) return std::unexpected(json::DecodeError{"supersedes", "expected a UUID"});
        supersedes.push_back(*parsed);
    }
    auto seconds = json::requireDouble(*value, "createdAt");
    if (!seconds) return std::unexpected(seconds.error());
    auto createdAt = dateFromReferenceSeconds(*seconds);
    if (!createdAt) return std::unexpected(json::DecodeError{"createdAt", "date out of range"});

    return Record{*id, std::move(*payload), std::move(*pcm), std::move(supersedes), *createdAt, *run};
}

json::Value CaptureSpool::Status::toJSON() const {
    json::Value object = json::Value::object();
    object["unjournaled"] = unjournaled;
    object["pending"] = pending;
    object["unavailableRoots"] = unavailableRoots;
    object["byKind"] = json::Value{{"capture", pending}};
    object["oldestAgeSeconds"] = oldestAgeSeconds;
    object["rejected"] = rejected;
    object["dropped"] = dropped;
    object["reserveBytes"] = reserveBytes;
    object["reserveShort"] = reserveShort;
    object["reserveUnavailable"] = reserveUnavailable;
    object["reserveUnavailableReason"] = reserveUnavailableReason;
    object["lost"] = lost;
    object["lostReason"] = lostReason;
    object["candidatesWaiting"] = candidatesWaiting;
    object["overflowRefused"] = overflowRefused;
    object["overflowRefusedReason"] = overflowRefusedReason;
    return object;
}

// --- operations -----------------------------------------------------------------------------

fs::path CaptureSpool::folder(const fs::path& clipsRoot) {
    if (clipsRoot == CaptureLayout::defaultClipsRoot()) return TestRun::applicationSupport() / "Burlix" / "CaptureStaging";
    return clipsRoot / ".capture-staging";
}

void CaptureSpool::begin(const Uuid& id, PayloadProvider payload, std::span<const float> samples,
                         std::vector<Uuid> supersedes, const fs::path& folder, Priority priority) {
    using namespace capture_spool;
    notePriority(id, priority);
    // Only a copy of the samples is made here; they become bytes on the queue.
    submit(id, folder, [id, payload = std::move(payload), samples = std::vector<float>(samples.begin(), samples.end()),
                supersedes = std::move(supersedes), folder]() -> Result {
        if (auto prepared = prepare(folder); !prepared) return prepared;
        // The provider runs now, on the queue, so the payload describes the capture as it is at
        // the moment of the write.
        auto archive = payload();
        if (!archive) return std::unexpected(archive.error());
        return replace(id, *archive, samples, supersedes, folder);
    });
}

std::expected<void, ClipFileError> CaptureSpool::writeAtOnce(const Uuid& id, std::string_view payload,
                                                             std::span<const float> samples, const fs::path& folder,
                                                             Priority priority) {
    using namespace capture_spool;
    notePriority(id, priority);
    return charged([&]() -> Result {
        if (auto prepared = prepare(folder); !prepared) return prepared;
        Spool& state = spool();
        const Record record{id, std::string(payload), id.uuidString() + "-" + Uuid::random().uuidString() + ".pcm", {},
                            state.clock.load(std::memory_order_acquire)->now(), state.run};
        auto text = record.encode();
        if (!text) return std::unexpected(text.error());
        {
            std::lock_guard guard(state.lock);
            state.writtenAtOnce.insert(id);
        }
        const SystemCalls& calls = systemCalls();
        const fs::path sampleFile = folder / record.pcm;
        // The durable writer's name for a temporary: a kill before the rename leaves one that
        // the next listing settles. Claimed, so that a listing on the queue meanwhile leaves it
        // to this write.
        const DurableIO::TemporaryClaim claim(folder);
        const fs::path& temporary = claim.path();
        std::string scratch;
        Result written;
        if (auto samplesWritten = writeNewAtOnce(id, folder, sampleFile, sampleBytes(samples, scratch), sampleFile, CaptureSpoolReserve::Tail::none); !samplesWritten) {
            written = std::unexpected(samplesWritten.error());
        }
        if (written) {
            auto recordWritten = writeNewAtOnce(id, folder, temporary, *text, recordFile(folder, id), CaptureSpoolReserve::Tail::spaces);
            // A record written into a slot is in place already.
            if (!recordWritten) {
                written = std::unexpected(recordWritten.error());
            } else if (!*recordWritten && calls.rename(temporary.c_str(), recordFile(folder, id).c_str()) != 0) {
                written = posixFailure(PosixError::last());
            }
        }
        if (!written) {
            deleteIgnoringErrors(temporary);
            discard(folder, sampleFile);
            // Neither room nor a slot on the disk: the overflow folder, where there is one (its
            // sample file, written first, is spared by a listing meanwhile as this one was).
            if (wantsRoom(written.error())) {
                written = overflow(id, record.payload, std::vector<float>(samples.begin(), samples.end()), {}, folder,
                                   written, true);
            }
            if (!written) {
                std::lock_guard guard(state.lock);
                state.writtenAtOnce.erase(id);
                state.refusedAtOnce.insert_or_assign(id, std::pair{folder, written.error()});
            }
            // Counted now, among the captures a kill takes (nothing of it is anywhere) or a logout
            // (kept in the runtime folder): its queued write may wait behind a long listing.
            updateLedgerAtOnce(folder);
            return written;
        }
        noteWritten(record, recordFile(folder, id));
        std::lock_guard guard(state.lock);
        state.durableDates[id] = record.createdAt;
        return {};
    });
}

void CaptureSpool::abandon(const Uuid& id, const fs::path& folder) {
    using namespace capture_spool;
    {
        Spool& state = spool();
        std::lock_guard guard(state.lock);
        state.abandoned.insert(id);
    }
    submit(id, folder, [id, folder] { return remove(id, folder); });
}

void CaptureSpool::append(const Uuid& id, std::span<const float> samples, std::int64_t offset, const fs::path& folder) {
    using namespace capture_spool;
    submit(id, folder, [id, samples = std::vector<float>(samples.begin(), samples.end()), offset, folder] {
        return appendSamples(id, samples, offset, folder);
    });
}

void CaptureSpool::release(const Uuid& id) {
    using namespace capture_spool;
    Spool& state = spool();
    std::lock_guard guard(state.lock);
    state.released.insert(id);
}

void CaptureSpool::admitted(const Uuid& id) {
    using namespace capture_spool;
    Spool& state = spool();
    std::lock_guard guard(state.lock);
    ++state.outstanding[id];
}

std::expected<void, ClipFileError> CaptureSpool::finalize(const Uuid& id, std::string payload,
                                                          std::span<const float> samples, std::vector<Uuid> supersedes,
                                                          const fs::path& folder) {
    using namespace capture_spool;
    std::vector<float> complete(samples.begin(), samples.end());
    Spool& state = spool();
    return state.queue.sync([&]() -> Result {
        return charged([&]() -> Result {
            useFolder(folder);
            retry(Retries::whenDue);
            // The complete capture supersedes whatever of it is still waiting.
            std::erase_if(state.failed, [&](const auto& entry) {
                if (entry.first != id) return false;
                completed(id);
                return true;
            });
            Result written = replace(id, payload, complete, supersedes, folder);
            if (!written) {
                state.failed.emplace_back(id, [id, payload, complete, supersedes, folder] {
                    return replace(id, payload, complete, supersedes, folder);
                });
                state.failures.insert_or_assign(id, std::pair{folder, std::optional(written.error())});
                bound();
                updateLedgers();
                return written;
            }
            completed(id);
            updateLedgers();
            return {};
        });
    });
}

std::expected<void, ClipFileError> CaptureSpool::finish(const Uuid& id, const std::vector<Uuid>& supersedes,
                                                        const fs::path& folder) {
    using namespace capture_spool;
    return spool().queue.sync([&]() -> Result {
        return charged([&]() -> Result {
            for (const Uuid& superseded : supersedes) {
                if (auto removed = remove(superseded, folder); !removed) return removed;
            }
            return remove(id, folder);
        });
    });
}

void CaptureSpool::reject(const Uuid& id, const fs::path& folder, std::string_view reason) {
    using namespace capture_spool;
    spool().queue.sync([&] {
        charged([&] {
            const fs::path place = placeOf(id, folder);
            const fs::path record = recordFile(place, id);
            struct stat status {};
            if (systemCalls().lstat(record.c_str(), &status) != 0) return;
            setAside(place, record, reason, folder);
            if (systemCalls().lstat(record.c_str(), &status) == 0) return;  // could not be moved: still pending
            // An older record of the capture at home is read from home again.
            forgetOverflowed(id);
            Spool& state = spool();
            {
                std::lock_guard guard(state.lock);
                state.durableDates.erase(id);
                state.refusedAtOnce.erase(id);
                state.released.erase(id);
            }
            updateLedgers();
        });
    });
}

std::expected<CaptureSpool::Record, ClipFileError> CaptureSpool::storedRecord(const Uuid& id, const fs::path& folder) {
    using namespace capture_spool;
    return spool().queue.sync([&]() -> std::expected<Record, ClipFileError> {
        return charged([&]() -> std::expected<Record, ClipFileError> {
            // Refused work only when due: a save's look at its capture (for every held capture
            // past the few that keep their audio, at every save) must not try every refused
            // write again.
            retry(Retries::whenDue);
            if (hasPending(id)) return fileFailure(ClipFileError::fileWriteUnknown);
            const fs::path place = placeOf(id, folder);
            if (auto prepared = prepare(place); !prepared) return std::unexpected(prepared.error());
            return storedOnDisk(place, id);
        });
    });
}

std::expected<std::string, ClipFileError> CaptureSpool::payload(const Uuid& id, const fs::path& folder) {
    using namespace capture_spool;
    auto record = storedRecord(id, folder);
    if (!record) return std::unexpected(record.error());
    return std::move(record->payload);
}

std::expected<std::vector<CaptureSpool::Record>, ClipFileError> CaptureSpool::recoveryRecords(const fs::path& folder,
                                                                                              bool includeCurrentRun) {
    return capture_spool::spool().queue.sync([&] {
        return capture_spool::charged([&] { return capture_spool::listRecoveryRecords(folder, includeCurrentRun); });
    });
}

std::expected<std::vector<float>, ClipFileError> CaptureSpool::samples(const Record& record, const fs::path& folder) {
    using namespace capture_spool;
    const fs::path place = placeOf(record.id, folder);
    if (auto prepared = prepare(place); !prepared) return std::unexpected(prepared.error());
    if (!isUsableSampleName(record.pcm)) return fileFailure(ClipFileError::fileReadCorruptFile);
    auto bytes = readPrivateFile(place / record.pcm, maximumSampleFileBytes);
    if (!bytes) return posixFailure(bytes.error());
    return samplesFromBytes(*bytes);
}

std::int64_t CaptureSpool::checkpoint() {
    using namespace capture_spool;
    Spool& state = spool();
    return state.queue.sync([&] {
        return charged([&] {
            retry();
            std::set<std::string> roots;
            {
                std::lock_guard guard(state.lock);
                roots = state.unavailableRoots;
            }
            for (const std::string& root : roots) (void)prepare(fs::path(root));
            std::lock_guard guard(state.lock);
            return static_cast<std::int64_t>(std::max(state.outstanding.size(), state.unavailableRoots.size()));
        });
    });
}

CaptureSpool::Status CaptureSpool::status() {
    using namespace capture_spool;
    Spool& state = spool();
    const Clock::Date now = state.clock.load(std::memory_order_acquire)->now();
    std::lock_guard guard(state.lock);
    Status status;
    status.unjournaled = static_cast<std::int64_t>(std::max(state.outstanding.size(), state.unavailableRoots.size()));
    status.pending = static_cast<std::int64_t>(state.durableDates.size());
    status.unavailableRoots = static_cast<std::int64_t>(state.unavailableRoots.size());
    status.rejected = state.rejected;
    status.dropped = state.dropped;
    status.reserveBytes = state.reserveHeld;
    status.reserveShort = state.reserveShort;
    status.reserveUnavailable = state.reserveUnavailable;
    status.reserveUnavailableReason = state.reserveUnavailableReason;
    status.lost = state.lost;
    status.lostReason = state.lostReason;
    status.candidatesWaiting = state.candidatesWaiting;
    status.overflowRefused = state.overflowRefusal.empty() ? 0 : 1;
    status.overflowRefusedReason = state.overflowRefusal;
    if (!state.durableDates.empty()) {
        const auto oldest = std::ranges::min_element(state.durableDates, {}, [](const auto& entry) { return entry.second; });
        const double age = std::chrono::duration<double>(now - oldest->second).count();
        status.oldestAgeSeconds = age > 0 ? age : 0;
    }
    return status;
}

std::expected<void, ClipFileError> CaptureSpool::prepare(const fs::path& folder) {
    using namespace capture_spool;
    auto prepared = PrivatePersistenceDirectory::prepare(folder);
    const std::string root = PrivatePersistenceDirectory::systemPath(folder).native();
    Spool& state = spool();
    {
        std::lock_guard guard(state.lock);
        if (prepared) {
            state.unavailableRoots.erase(root);
        } else {
            state.unavailableRoots.insert(root);
        }
    }
    if (!prepared) return posixFailure(prepared.error());
    return {};
}

const Uuid& CaptureSpool::runID() { return capture_spool::spool().run; }

void CaptureSpool::setClock(const Clock& clock) { capture_spool::spool().clock.store(&clock, std::memory_order_release); }

}  // namespace burlix
