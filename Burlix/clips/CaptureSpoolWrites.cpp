// A capture's files where they are: names and bytes, the records this process wrote, and the
// record's writes (a new sample file, then the record), appends in place and removal. Where a
// write goes when the disk refuses it is CaptureSpoolPlacement.cpp's.
#include "Burlix/clips/CaptureSpoolState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <bit>
#include <limits>

#include "Burlix/clips/CaptureSpoolOverflow.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/PrivatePersistenceDirectory.h"

namespace burlix::capture_spool {

// --- names and bytes ------------------------------------------------------------------------

fs::path recordFile(const fs::path& folder, const Uuid& id) { return folder / (id.uuidString() + ".json"); }

// Notes `record`, just written to `file`, as reading the file back would give it: its creation
// date goes through the file's seconds, so a later replacement writes the same date text. A file
// whose stamp cannot be had is forgotten instead.
void noteWritten(const CaptureSpool::Record& record, const fs::path& file) {
    const std::optional<FileStamp> stamp = FileStamp::of(file);
    const std::optional<Clock::Date> createdAt = dateFromReferenceSeconds(referenceDateSeconds(record.createdAt));
    Spool& state = spool();
    std::lock_guard guard(state.lock);
    if (!stamp || !stamp->exists || !createdAt) {
        state.written.erase(record.id);
        return;
    }
    if (state.written.size() >= maximumWrittenRecords && !state.written.contains(record.id)) state.written.clear();
    WrittenRecord& kept = state.written.insert_or_assign(record.id, WrittenRecord{record, file, *stamp}).first->second;
    kept.record.createdAt = *createdAt;
}

void forgetWritten(const Uuid& id) {
    Spool& state = spool();
    std::lock_guard guard(state.lock);
    state.written.erase(id);
}

// The record of `id` this process wrote to `file`, when the file is still as the write left it.
std::optional<CaptureSpool::Record> writtenRecord(const fs::path& file, const Uuid& id) {
    std::optional<WrittenRecord> known;
    {
        Spool& state = spool();
        std::lock_guard guard(state.lock);
        auto found = state.written.find(id);
        if (found == state.written.end() || found->second.file != file) return std::nullopt;
        known = found->second;
    }
    const std::optional<FileStamp> now = FileStamp::of(file);
    if (!now || !(*now == known->stamp)) {
        forgetWritten(id);
        return std::nullopt;
    }
    return std::move(known->record);
}

// A sample file name is one plain file name ending ".pcm": anything else could reach outside
// the folder, or name the folder itself.
bool isUsableSampleName(const std::string& name) {
    if (name.size() <= 4 || !name.ends_with(".pcm")) return false;
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
    return fs::path(name).filename().native() == name;
}

// The raw little-endian bytes of `samples`: a view of the floats themselves on a little-endian
// machine, else a converted copy kept in `scratch`.
std::string_view sampleBytes(std::span<const float> samples, std::string& scratch) {
    if constexpr (std::endian::native == std::endian::little) {
        return {reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)};
    } else {
        scratch.assign(samples.size() * sizeof(float), '\0');
        for (std::size_t index = 0; index < samples.size(); ++index) {
            const auto word = std::byteswap(std::bit_cast<std::uint32_t>(samples[index]));
            std::memcpy(scratch.data() + index * 4, &word, 4);
        }
        return scratch;
    }
}

std::vector<float> samplesFromBytes(std::string_view bytes) {
    std::vector<float> samples(bytes.size() / 4);
    for (std::size_t index = 0; index < samples.size(); ++index) {
        std::uint32_t word = 0;
        std::memcpy(&word, bytes.data() + index * 4, 4);
        if constexpr (std::endian::native != std::endian::little) word = std::byteswap(word);
        samples[index] = std::bit_cast<float>(word);
    }
    return samples;
}

// The content of a private regular file, refused with EFBIG before reading when larger than
// `limit`. ENOENT when there is none.
std::expected<std::string, PosixError> readPrivateFile(const fs::path& path, std::int64_t limit) {
    auto fd = PrivatePersistenceDirectory::openFile(path, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    const SystemCalls& calls = systemCalls();
    struct stat status {};
    if (calls.fstat(fd->get(), &status) != 0) return std::unexpected(PosixError::last());
    if (status.st_size > limit) return std::unexpected(PosixError{EFBIG});
    std::string contents(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t filled = 0;
    while (filled < contents.size()) {
        const ssize_t got = calls.read(fd->get(), contents.data() + filled, contents.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(PosixError::last());
        }
        if (got == 0) break;  // the file shrank meanwhile: what is there is the content
        filled += static_cast<std::size_t>(got);
    }
    contents.resize(filled);
    return contents;
}

void deleteIgnoringErrors(const fs::path& path) { (void)systemCalls().unlink(path.c_str()); }

// Deletes `path`, a file of the spool folder `folder` nothing names any more, or keeps its
// space in the folder's reserve while the reserve is short. Errors are ignored.
void discard(const fs::path& folder, const fs::path& path) {
    if (!CaptureSpoolReserve::takeBack(folder, path)) deleteIgnoringErrors(path);
}

// The folder's entries; a failing listing fails.
std::expected<std::vector<fs::path>, ClipFileError> listFolder(const fs::path& folder) {
    auto entries = DurableIO::contentsIfPresent(folder);
    if (!entries) return posixFailure(entries.error());
    return std::move(*entries);
}

// --- records on disk ------------------------------------------------------------------------

// The record of `id` in `folder`, or none when it is missing or does not read or decode.
std::optional<CaptureSpool::Record> existingRecord(const fs::path& folder, const Uuid& id) {
    if (auto written = writtenRecord(recordFile(folder, id), id)) return written;
    auto text = readPrivateFile(recordFile(folder, id), maximumRecordFileBytes);
    if (!text) return std::nullopt;
    auto record = CaptureSpool::Record::decode(*text);
    if (!record || record->id != id) return std::nullopt;
    return std::move(*record);
}

// The record of `id` in `folder` as `storedRecord` gives it: the copy this process wrote while
// the file is unchanged, else the file read and decoded.
std::expected<CaptureSpool::Record, ClipFileError> storedOnDisk(const fs::path& folder, const Uuid& id) {
    const fs::path file = recordFile(folder, id);
    if (auto written = writtenRecord(file, id)) return std::move(*written);
    auto text = readPrivateFile(file, maximumRecordFileBytes);
    if (!text) return posixFailure(text.error());
    auto record = CaptureSpool::Record::decode(*text);
    if (!record) return fileFailure(ClipFileError::fileReadCorruptFile);
    return std::move(*record);
}

// Prepares a ".capture-staging" folder once more right before a write into it: it lies in a
// clip folder that the user's own tools may change at any moment.
Result prepareBeforeWrite(const fs::path& folder) {
    if (folder.filename() == ".capture-staging") return CaptureSpool::prepare(folder);
    return {};
}

// Whether the file at `path` holds exactly `bytes`.
bool holdsExactly(const fs::path& path, std::string_view bytes) {
    // Most writes bring more samples than the file holds: its length alone tells, without a read.
    struct stat status {};
    if (systemCalls().lstat(path.c_str(), &status) != 0 || status.st_size != static_cast<off_t>(bytes.size())) return false;
    auto held = readPrivateFile(path, std::int64_t(bytes.size()));
    return held && *held == bytes;
}

// Writes the record of `id` in `folder` with a new sample file (or the one its record names, when
// that holds the same samples already); see the header of `finalize` for the order. `known`, when
// given, is the capture's record as it stands elsewhere (the spool folder's, for a first write
// into the overflow folder): its creation date and run are kept.
// `atOnce`: the write is a click's first record, off the queue (`writeAtOnce`), whose files a
// listing must go on sparing until the queue has written the capture.
Result replaceIn(const Uuid& id, const std::string& payload, const std::vector<float>& samples,
                 const std::vector<Uuid>& supersedes, const fs::path& folder,
                 const std::optional<CaptureSpool::Record>& known, bool atOnce) {
    if (auto prepared = CaptureSpool::prepare(folder); !prepared) return prepared;
    const std::optional<CaptureSpool::Record> onDisk = existingRecord(folder, id);
    const std::optional<CaptureSpool::Record>& existing = onDisk ? onDisk : known;

    Spool& state = spool();
    std::string scratch;
    const std::string_view bytes = sampleBytes(samples, scratch);
    // The samples the record on disk names already (a held save tried again, a replayed capture
    // saved) stay in their file: a copy would take room, or a slot, for bytes the disk holds, and
    // on a full disk each retry would trade a file for a slot until the clips had no room left.
    const bool samplesKept = onDisk && isUsableSampleName(onDisk->pcm) && holdsExactly(folder / onDisk->pcm, bytes);
    if (samplesKept && onDisk->payload == payload && onDisk->supersedes == supersedes) {
        // Nothing to write; the syncs make a click's first record (written without them) or an
        // earlier write that stopped short of them stand.
        for (const fs::path& file : {folder / onDisk->pcm, recordFile(folder, id)}) {
            if (auto flushed = DurableIO::flush(file); !flushed) return posixFailure(flushed.error());
        }
        {
            std::lock_guard guard(state.lock);
            state.durableDates[id] = onDisk->createdAt;
            if (!atOnce) state.writtenAtOnce.erase(id);
        }
        noteWritten(*onDisk, recordFile(folder, id));
        return {};
    }

    // Else a new name every time, so the record on disk keeps pointing at an intact sample file
    // until the new record has replaced it.
    const std::string sampleName = samplesKept ? onDisk->pcm : id.uuidString() + "-" + Uuid::random().uuidString() + ".pcm";
    if (auto prepared = prepareBeforeWrite(folder); !prepared) return prepared;
    bool placed = false;
    if (samplesKept) {
        if (auto flushed = DurableIO::flush(folder / sampleName); !flushed) return posixFailure(flushed.error());
    } else {
        if (auto written = writeDurably(id, folder, bytes, folder / sampleName, CaptureSpoolReserve::Placement::newFile,
                                        CaptureSpoolReserve::Tail::none, placed);
            !written) {
            // A sample file in place whose folder did not sync belongs to nothing yet.
            if (placed) discard(folder, folder / sampleName);
            return written;
        }
    }

    // Until the record names it, a new sample file belongs to nothing: a failure from here on
    // removes it, so retries against a full disk do not fill it further with copies.
    auto withoutNewSamples = [&](Result failure) {
        if (!samplesKept) discard(folder, folder / sampleName);
        return failure;
    };
    CaptureSpool::Record record{
        .id = id,
        .payload = payload,
        .pcm = sampleName,
        .supersedes = supersedes,
        .createdAt = existing ? existing->createdAt : state.clock.load(std::memory_order_acquire)->now(),
        .run = existing ? existing->run : state.run,
    };
    auto text = record.encode();
    if (!text) return withoutNewSamples(std::unexpected(text.error()));
    if (auto prepared = prepareBeforeWrite(folder); !prepared) return withoutNewSamples(prepared);
    // This rename (or exchange, for a record written into a slot) is the moment the new version
    // becomes the record. A record in place whose folder did not sync names the new sample file:
    // it is kept, and the write is tried again later so that it is synced.
    Result written = writeDurably(id, folder, *text, recordFile(folder, id), CaptureSpoolReserve::Placement::replacingFile,
                                  CaptureSpoolReserve::Tail::spaces, placed);
    if (!written && !placed) return withoutNewSamples(written);
    {
        std::lock_guard guard(state.lock);
        state.durableDates[id] = record.createdAt;
        // A listing on the queue may have read the folder before this record came and sweep
        // after: a click's own write leaves its files spared for the capture's next queued write.
        if (!atOnce) state.writtenAtOnce.erase(id);
    }
    noteWritten(record, recordFile(folder, id));
    if (onDisk && isUsableSampleName(onDisk->pcm) && onDisk->pcm != sampleName) {
        discard(folder, folder / onDisk->pcm);
    }
    return written;
}

// Removes the record of `id` in `folder` with its sample and sibling files. While captures wait
// to come home and the disk lacks the room they need, the room of these files is theirs: the
// files are deleted, not taken back into the reserve.
Result removeIn(const Uuid& id, const fs::path& folder) {
    if (auto prepared = CaptureSpool::prepare(folder); !prepared) return prepared;
    const std::optional<CaptureSpool::Record> existing = existingRecord(folder, id);
    forgetWritten(id);
    const bool toWaiting = waitingWantRoom(folder);
    const auto release = [&](const fs::path& path) {
        if (toWaiting) {
            deleteIgnoringErrors(path);
        } else {
            discard(folder, path);
        }
    };
    if ((toWaiting || !CaptureSpoolReserve::takeBack(folder, recordFile(folder, id))) &&
        systemCalls().unlink(recordFile(folder, id).c_str()) != 0 && errno != ENOENT) {
        return posixFailure(PosixError::last());
    }
    if (auto synced = DurableIO::syncDirectory(folder); !synced) return posixFailure(synced.error());
    {
        Spool& state = spool();
        std::lock_guard guard(state.lock);
        state.durableDates.erase(id);
        state.writtenAtOnce.erase(id);
        state.refusedAtOnce.erase(id);
        state.released.erase(id);
        state.inReserve.erase(id);
        state.candidates.erase(id);
    }
    if (existing && isUsableSampleName(existing->pcm)) release(folder / existing->pcm);
    const std::string siblingPrefix = id.uuidString() + "-sibling";
    if (auto entries = DurableIO::contentsIfPresent(folder)) {
        for (const fs::path& entry : *entries) {
            if (entry.filename().native().starts_with(siblingPrefix)) deleteIgnoringErrors(entry);
        }
    }
    return {};
}

// Removes the record of `id` with its files: in the spool folder, then in the overflow folder
// it went to. A kill between the two leaves the overflow folder's copy for the next listing.
Result remove(const Uuid& id, const fs::path& folder) {
    if (Result removed = removeIn(id, folder); !removed) return removed;
    const fs::path place = placeOf(id, folder);
    if (place == folder) return {};
    if (Result removed = removeIn(id, place); !removed) return removed;
    forgetOverflowed(id);
    // The ledger's count of captures a logout would take, now: a kill before the next spool call
    // and a logout would have the next start say this saved capture lost.
    updateLedgers();
    return {};
}

Result appendSamples(const Uuid& id, const std::vector<float>& samples, std::int64_t offset, const fs::path& folder) {
    const fs::path place = placeOf(id, folder);
    if (auto prepared = CaptureSpool::prepare(place); !prepared) return prepared;
    auto record = storedOnDisk(place, id);
    if (!record) return std::unexpected(record.error());
    if (!isUsableSampleName(record->pcm)) return fileFailure(ClipFileError::fileReadCorruptFile);

    // Never created here: a sample file that has gone missing must not come back holding only
    // the later samples. Read and write: an append the disk refuses rewrites the whole file, read
    // back from here.
    auto fd = PrivatePersistenceDirectory::openFile(place / record->pcm, O_RDWR);
    if (!fd) return posixFailure(fd.error());
    if (offset < 0 || offset > std::numeric_limits<off_t>::max() / 4 ||
        ::lseek(fd->get(), static_cast<off_t>(offset * 4), SEEK_SET) < 0) {
        return fileFailure(ClipFileError::fileWriteUnknown);
    }
    std::string scratch;
    const std::string_view bytes = sampleBytes(samples, scratch);
    const SystemCalls& calls = systemCalls();
    // The overflow folder's cap holds for appends too: the bytes past the file's end are claimed.
    struct stat status {};
    if (calls.fstat(fd->get(), &status) != 0) return posixFailure(PosixError::last());
    const std::int64_t end = offset * 4 + std::int64_t(bytes.size());
    const std::optional<CaptureSpoolOverflow::Claim> claim =
        place == folder ? std::nullopt
                        : CaptureSpoolOverflow::claim(place, CaptureSpoolOverflow::roomFor(end) -
                                                                 CaptureSpoolOverflow::roomFor(std::min<std::int64_t>(status.st_size, end)));
    if (place != folder && !claim) return overCap();
    // The overflow folder has no reserve: an append it refuses waits for room there.
    auto refused = [&](const PosixError& error) -> Result {
        if (place != folder) return posixFailure(error);
        return appendIntoSlot(id, folder, *record, fd->get(), bytes, offset * 4);
    };
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t result = calls.write(fd->get(), bytes.data() + written, bytes.size() - written);
        if (result < 0 && errno == EINTR) continue;
        if (result < 0 && wantsRoom(PosixError::last())) return refused(PosixError::last());
        if (result <= 0) return fileFailure(ClipFileError::fileWriteUnknown);
        written += static_cast<std::size_t>(result);
    }
    if (auto synced = DurableIO::sync(fd->get()); !synced) {
        if (wantsRoom(synced.error())) return refused(synced.error());
        return posixFailure(synced.error());
    }
    return {};
}

}  // namespace burlix::capture_spool
