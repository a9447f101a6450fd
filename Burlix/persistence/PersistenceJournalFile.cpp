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

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens the private file at `path` for appending, creating it when missing; `created` tells
// whether this call made it (its name is then new in the folder, which must be synced too).
std::expected<UniqueFd, PosixError> openForAppending(const std::filesystem::path& path, bool& created) {
    created = false;
    auto fd = PrivatePersistenceDirectory::openFile(path, O_RDWR | O_APPEND);
    if (fd || fd.error().code != ENOENT) return fd;
    fd = PrivatePersistenceDirectory::openFile(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL);
    if (fd) {
        created = true;
        return fd;
    }
    // Made by someone else between the two opens.
    if (fd.error().code == EEXIST) return PrivatePersistenceDirectory::openFile(path, O_RDWR | O_APPEND);
    return fd;
}

// Appends `lines` durably to the file open at `fd`: one write, then the data and the size are
// synced (fdatasync), and the folder too when the file was just `created` (its name is the only
// new entry there; appends change no entry). A failed write or sync is cut off again, so the
// file is left as it was. `afterWrite` runs between the write and the sync.
std::expected<void, Error> appendLines(int fd, bool created, const std::filesystem::path& directory,
                                       std::string_view lines, const std::function<void()>& afterWrite) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    auto written = DurableIO::writeAll(lines, fd);
    if (written && afterWrite) afterWrite();
    if (written) written = DurableIO::syncData(fd);
    if (written && created) written = DurableIO::syncDirectory(directory);
    if (!written) {
        if (end >= 0) {
            systemCalls().ftruncate(fd, end);
            systemCalls().fsync(fd);
        }
        return failed(written.error());
    }
    return {};
}

// Appends `line` durably to the private file at `path`, opened for this one append.
std::expected<void, Error> appendLine(const std::filesystem::path& path, const std::filesystem::path& directory,
                                      std::string_view line) {
    bool created = false;
    auto fd = openForAppending(path, created);
    if (!fd) return failed(fd.error());
    return appendLines(fd->get(), created, directory, line, nullptr);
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
    struct stat atPath {};
    if (systemCalls().lstat(url.c_str(), &atPath) != 0) {
        if (errno != ENOENT) return failed(PosixError::last());
        recordFile.reset();
        knownSize = 0;
        pending.clear();
        recordCount = 0;
        return {};
    }
    // The usual case: the file this process holds, unchanged or grown by appends of another
    // process. Only what was appended is read.
    struct stat held {};
    if (recordFile && systemCalls().fstat(recordFile.get(), &held) == 0 && sameFile(held, atPath) &&
        held.st_size >= knownSize) {
        if (held.st_size == knownSize) return {};
        if (loadTail(held.st_size)) return {};
    }
    return loadWhole();
}

bool PersistenceJournal::State::loadTail(std::int64_t size) {
    if (size > readLimit(maximumBytes)) return false;
    if (::lseek(recordFile.get(), knownSize, SEEK_SET) != knownSize) return false;
    std::string tail;
    tail.resize(static_cast<std::size_t>(size - knownSize));
    for (std::size_t done = 0; done < tail.size();) {
        const ssize_t count = systemCalls().read(recordFile.get(), tail.data() + done, tail.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    // A torn line (a writer that crashed) or a line that does not decode: the whole file is
    // read again, which repairs the first and reports the second as before.
    if (tail.back() != '\n') return false;
    std::vector<JournalRecordFile::Record> records;
    std::size_t start = 0;
    for (std::size_t end; (end = tail.find('\n', start)) != std::string::npos; start = end + 1) {
        auto record = JournalRecordFile::decode(std::string_view(tail).substr(start, end - start));
        if (!record) return false;
        records.push_back(std::move(*record));
    }
    for (auto& record : records) {
        if (record.intent) {
            const Uuid id = record.intent->id;
            pending.insert_or_assign(id, std::make_shared<const Intent>(std::move(*record.intent)));
        } else {
            pending.erase(*record.completed);
        }
    }
    recordCount += static_cast<std::int64_t>(records.size());
    knownSize = size;
    return true;
}

std::expected<void, Error> PersistenceJournal::State::loadWhole() {
    recordFile.reset();
    knownSize = 0;
    auto fd = PrivatePersistenceDirectory::openFile(url, O_RDWR | O_APPEND);
    if (!fd) {
        if (fd.error().code != ENOENT) return failed(fd.error());
        pending.clear();
        recordCount = 0;
        return {};
    }
    auto bytes = readAll(fd->get(), readLimit(maximumBytes));
    if (!bytes) return std::unexpected(bytes.error());
    auto contents = JournalRecordFile::parse(*bytes);
    if (!contents) return std::unexpected(contents.error());

    IntentTable table;
    for (auto& [id, intent] : contents->pending) table.emplace(id, std::make_shared<const Intent>(std::move(intent)));
    pending = std::move(table);
    recordCount = contents->recordCount;
    if (contents->completeLength < bytes->size()) {
        // A torn last line (a crash in the middle of an append): keep the complete lines only.
        return replaceRecordFile(std::string_view(*bytes).substr(0, contents->completeLength));
    }
    recordFile = std::move(*fd);
    knownSize = static_cast<std::int64_t>(bytes->size());
    return {};
}

std::expected<void, Error> PersistenceJournal::State::replaceRecordFile(std::string_view bytes) {
    recordFile.reset();
    knownSize = 0;
    if (auto written = DurableIO::write(bytes, url); !written) return failed(written.error());
    // Keep the new file open when it is what was just written; otherwise the next reload reads
    // whatever is there.
    if (auto fd = PrivatePersistenceDirectory::openFile(url, O_RDWR | O_APPEND)) {
        struct stat info {};
        if (systemCalls().fstat(fd->get(), &info) == 0 && info.st_size == static_cast<off_t>(bytes.size())) {
            recordFile = std::move(*fd);
            knownSize = static_cast<std::int64_t>(bytes.size());
        }
    }
    return {};
}

namespace {

// The highest order among `pending`, 0 when none has one.
std::uint64_t highestOrder(const IntentTable& pending) {
    std::uint64_t highest = 0;
    for (const auto& [id, each] : pending) {
        if (each->order) highest = std::max(highest, *each->order);
    }
    return highest;
}

IntentPtr withOrder(const IntentPtr& intent, std::uint64_t order) {
    auto copy = std::make_shared<PersistenceJournal::Intent>(*intent);
    copy->order = order;
    return copy;
}

}  // namespace

std::expected<void, Error> PersistenceJournal::State::appendLocked(const IntentPtr& intent,
                                                                  const std::optional<Uuid>& completed) {
    const IntentPtr ordered = intent ? withOrder(intent, highestOrder(pending) + 1) : nullptr;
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
    bool created = false;
    if (!recordFile) {
        auto fd = openForAppending(url, created);
        if (!fd) return failed(fd.error());
        recordFile = std::move(*fd);
        knownSize = 0;
    }
    auto appended =
        appendLines(recordFile.get(), created, directory, *line, [this] { observe(WritePoint::appendedUnsynced); });
    if (!appended) {
        // Read the file afresh next time rather than trust what the failed write left.
        recordFile.reset();
        return appended;
    }
    knownSize += length;
    ++recordCount;
    if (ordered) pending[ordered->id] = ordered;
    return {};
}

std::vector<std::expected<void, Error>> PersistenceJournal::State::appendGroupLocked(const std::vector<IntentPtr>& group) {
    std::vector<std::expected<void, Error>> outcomes;
    std::vector<IntentPtr> ordered;
    std::string lines;
    std::uint64_t order = highestOrder(pending);
    for (const auto& intent : group) {
        ordered.push_back(withOrder(intent, ++order));
        auto line = JournalRecordFile::encode(JournalRecordFile::Record{*ordered.back(), std::nullopt});
        if (!line) {
            lines.clear();
            break;
        }
        lines += *line;
    }
    const auto count = static_cast<std::int64_t>(group.size());
    // One write for all when each line, appended alone in turn, would neither compact first nor
    // pass the bound; otherwise each is appended on its own, with the compactions that brings.
    const bool together = count > 1 && !lines.empty() && recordCount + count <= compactionRecordCount &&
                          sizeOf(url) + static_cast<std::int64_t>(lines.size()) <= maximumBytes;
    if (!together) {
        for (const auto& intent : group) outcomes.push_back(appendLocked(intent, std::nullopt));
        return outcomes;
    }
    auto written = [&]() -> std::expected<void, Error> {
        if (auto prepared = PrivatePersistenceDirectory::prepare(directory); !prepared) return failed(prepared.error());
        // Each line passes each point, as if appended alone; a group's lines pass them together.
        for (std::int64_t line = 0; line < count; ++line) observe(WritePoint::appending);
        bool created = false;
        if (!recordFile) {
            auto fd = openForAppending(url, created);
            if (!fd) return failed(fd.error());
            recordFile = std::move(*fd);
            knownSize = 0;
        }
        auto appended = appendLines(recordFile.get(), created, directory, lines, [this, count] {
            for (std::int64_t line = 0; line < count; ++line) observe(WritePoint::appendedUnsynced);
        });
        if (!appended) recordFile.reset();
        return appended;
    }();
    if (written) {
        knownSize += static_cast<std::int64_t>(lines.size());
        recordCount += count;
        for (const auto& intent : ordered) pending[intent->id] = intent;
    }
    outcomes.assign(group.size(), written);
    return outcomes;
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
    if (auto replaced = replaceRecordFile(buffer); !replaced) return replaced;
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
        return appendLine(rejectedURL, directory, *line);
    });
}

}  // namespace burlix
