// The record file: locked operations, loading, appending, compaction and the rejected file.
// Everything here runs on the journal queue (or in the constructor's synchronous load).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/JournalRecordFile.h"
#include "Burlix/persistence/PersistenceJournalState.h"
#include "Burlix/persistence/PrivatePersistenceDirectory.h"
#include "Platform/Log.h"

namespace burlix {

namespace {

using Error = PersistenceJournal::Error;
using Failure = PersistenceJournal::Failure;

std::unexpected<Error> failed(PosixError error) { return std::unexpected(Error::of(error)); }
std::unexpected<Error> failed(Failure failure) { return std::unexpected(Error::of(failure)); }

// The largest record file the journal reads: the journal never writes one beyond
// `maximumBytes`, so a far larger one was not written by a journal and is not loaded into memory.
std::int64_t readLimit(std::int64_t maximumBytes) { return std::max<std::int64_t>(maximumBytes, 1 << 20) * 4; }

// The bytes of the file open at `fd`, at most `limit` of them (more is `corrupt`).
std::expected<std::string, Error> readAll(int fd, std::int64_t limit) {
    struct stat info {};
    if (systemCalls().fstat(fd, &info) != 0) return failed(PosixError::last());
    if (info.st_size > limit) return failed(Failure::corrupt);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = systemCalls().read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return failed(PosixError::last());
        }
        if (count == 0) return bytes;
        if (static_cast<std::int64_t>(bytes.size()) + count > limit) return failed(Failure::corrupt);
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

// The size of the file at `path`, 0 when it cannot be read or the file is missing.
std::int64_t sizeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (systemCalls().lstat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_size);
}

// Appends `line` durably to the private file at `path`; a failed write is cut off again, so the
// file is left as it was. `afterWrite` runs between the write and the sync.
std::expected<void, Error> appendLine(const std::filesystem::path& path, const std::filesystem::path& directory,
                                      std::string_view line, const std::function<void()>& afterWrite) {
    auto fd = PrivatePersistenceDirectory::openFile(path, O_WRONLY | O_APPEND | O_CREAT);
    if (!fd) return failed(fd.error());
    const off_t end = ::lseek(fd->get(), 0, SEEK_END);
    auto written = DurableIO::writeAll(line, fd->get());
    if (written && afterWrite) afterWrite();
    if (written) written = DurableIO::sync(fd->get());
    if (written) written = DurableIO::syncDirectory(directory);
    if (!written) {
        if (end >= 0) {
            systemCalls().ftruncate(fd->get(), end);
            systemCalls().fsync(fd->get());
        }
        return failed(written.error());
    }
    return {};
}

}  // namespace

void PersistenceJournal::State::observe(WritePoint point) const {
    if (writePointObserver) writePointObserver(point);
}

std::expected<void, Error> PersistenceJournal::State::withLock(const Body& body) {
    if (auto prepared = PrivatePersistenceDirectory::prepare(directory); !prepared) return failed(prepared.error());
    auto fd = PrivatePersistenceDirectory::openFile(lockURL, O_RDWR | O_CREAT);
    if (!fd) return failed(fd.error());
    auto lock = FileLock::acquire(std::move(*fd), LockMode::exclusive, LockWait::block);
    if (!lock) return failed(Failure::unavailable);
    return body();
    // The lock is released and its descriptor closed here, on success and failure alike.
}

std::expected<void, Error> PersistenceJournal::State::lockedOperation(const Body& body) {
    // Another process may have changed the file since the last operation: every locked
    // operation reloads before it writes.
    auto result = withLock([&]() -> std::expected<void, Error> {
        if (auto reloaded = load(); !reloaded) return reloaded;
        return body ? body() : std::expected<void, Error>{};
    });
    storageUnavailable = !result.has_value();
    return result;
}

std::expected<void, Error> PersistenceJournal::State::load() {
    auto fd = PrivatePersistenceDirectory::openFile(url, O_RDONLY);
    if (!fd) {
        knownBytes.reset();
        if (fd.error().code != ENOENT) return failed(fd.error());
        pending.clear();
        recordCount = 0;
        return {};
    }
    auto bytes = readAll(fd->get(), readLimit(maximumBytes));
    fd->reset();
    if (!bytes) {
        knownBytes.reset();
        return std::unexpected(bytes.error());
    }
    // Nobody changed the file since this process last loaded or wrote it (the usual case: the
    // reload before every write): the tables already hold what decoding would give.
    if (knownBytes && *knownBytes == *bytes) return {};
    knownBytes.reset();
    auto contents = JournalRecordFile::parse(*bytes);
    if (!contents) return std::unexpected(contents.error());

    IntentTable table;
    for (auto& [id, intent] : contents->pending) table.emplace(id, std::make_shared<const Intent>(std::move(intent)));
    pending = std::move(table);
    recordCount = contents->recordCount;
    if (contents->completeLength < bytes->size()) {
        // A torn last line (a crash in the middle of an append): keep the complete lines only.
        auto repaired = DurableIO::write(std::string_view(*bytes).substr(0, contents->completeLength), url);
        if (!repaired) return failed(repaired.error());
        bytes->resize(contents->completeLength);
    }
    knownBytes = std::move(*bytes);
    return {};
}

std::expected<void, Error> PersistenceJournal::State::appendLocked(const IntentPtr& intent,
                                                                  const std::optional<Uuid>& completed) {
    IntentPtr ordered;
    if (intent) {
        std::uint64_t highest = 0;
        for (const auto& [id, each] : pending) {
            if (each->order) highest = std::max(highest, *each->order);
        }
        auto copy = std::make_shared<Intent>(*intent);
        copy->order = highest + 1;
        ordered = std::move(copy);
    }
    if (auto prepared = PrivatePersistenceDirectory::prepare(directory); !prepared) return failed(prepared.error());
    auto line = JournalRecordFile::encode(JournalRecordFile::Record{
        ordered ? std::optional<Intent>(*ordered) : std::nullopt, ordered ? std::nullopt : completed});
    if (!line) return std::unexpected(line.error());
    const auto length = static_cast<std::int64_t>(line->size());

    if (maximumBytes < sizeOf(url) + length || recordCount >= compactionRecordCount) {
        if (auto compacted = compactLocked(std::nullopt); !compacted) return compacted;
        if (maximumBytes < sizeOf(url) + length) return failed(Failure::capacity);
    }
    observe(WritePoint::appending);
    auto appended = appendLine(url, directory, *line, [this] { observe(WritePoint::appendedUnsynced); });
    if (!appended) {
        knownBytes.reset();
        return appended;
    }
    if (knownBytes) *knownBytes += *line;
    ++recordCount;
    if (ordered) pending[ordered->id] = ordered;
    return {};
}

std::expected<void, Error> PersistenceJournal::State::compactLocked(const std::optional<Uuid>& excluding) {
    std::string buffer;
    std::int64_t lines = 0;
    for (const auto& intent : inJournalOrder(pending)) {
        if (excluding && intent->id == *excluding) continue;
        auto line = JournalRecordFile::encode(JournalRecordFile::Record{*intent, std::nullopt});
        if (!line) return std::unexpected(line.error());
        buffer += *line;
        ++lines;
    }
    observe(WritePoint::compacting);
    knownBytes.reset();
    if (auto written = DurableIO::write(buffer, url); !written) return failed(written.error());
    knownBytes = std::move(buffer);
    recordCount = lines;
    return {};
}

void PersistenceJournal::State::reportCorruption(const Error& error) {
    Log::line("journal-corrupt", {{"path", url.string()}, {"error", error.describe()}});
    Log::line("[Burlix] journal file is corrupt: nothing is written to the journal until the program restarts; "
              "the file is left untouched for inspection");
    Log(labelPrefix, "PersistenceJournal").fault("record file corrupt: " + error.describe());
}

void PersistenceJournal::State::loadInitialState() {
    auto result = lockedOperation(nullptr);
    if (result) {
        storageUnavailable = false;
    } else {
        loadFailed = result.error().isCorruption();
        storageUnavailable = !loadFailed;
        if (loadFailed) reportCorruption(result.error());
    }
    // The rejected file only grows (up to its bound); its lines are what earlier runs set aside.
    if (auto fd = PrivatePersistenceDirectory::openFile(rejectedURL, O_RDONLY)) {
        if (auto rejected = readAll(fd->get(), readLimit(maximumBytes))) {
            rejectedCount = std::count(rejected->begin(), rejected->end(), '\n');
        }
    }
    publish();
}

void PersistenceJournal::State::refresh() {
    if (loadFailed) return;
    auto result = lockedOperation(nullptr);
    if (!result) {
        storageUnavailable = true;
        if (result.error().isCorruption()) {
            loadFailed = true;
            reportCorruption(result.error());
        }
    }
    publish();
}

std::expected<void, Error> PersistenceJournal::State::appendRejected(const Intent& intent, std::string_view reason) {
    auto line = JournalRecordFile::encodeRejected(intent, reason, clock.now());
    if (!line) return std::unexpected(line.error());
    return withLock([&]() -> std::expected<void, Error> {
        // The rejected file is for people to inspect; it must not fill the disk when something
        // keeps producing bad intents. Beyond its bound the intent is only logged.
        if (sizeOf(rejectedURL) + static_cast<std::int64_t>(line->size()) > readLimit(maximumBytes)) {
            return failed(Failure::capacity);
        }
        return appendLine(rejectedURL, directory, *line, nullptr);
    });
}

}  // namespace burlix
