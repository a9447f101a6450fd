#include "Burlix/persistence/SidecarStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/SidecarFiles.h"
#include "Platform/Log.h"
#include "Platform/Uuid.h"

namespace burlix::SidecarStore {

Error Error::of(Failure failure) { return Error{Kind::failure, failure, std::nullopt, {}, {}}; }
Error Error::of(PosixError error) { return Error{Kind::system, Failure::unavailable, std::nullopt, error, {}}; }
Error Error::of(const StrictJSON::Error& error) {
    return Error{Kind::document, Failure::unavailable, error.failure, {}, error.message};
}
Error Error::serialisation(std::string message) {
    return Error{Kind::serialisation, Failure::unavailable, std::nullopt, {}, std::move(message)};
}

std::string Error::describe() const {
    switch (kind) {
        case Kind::failure: return failure == Failure::changed ? "changed" : "unavailable";
        case Kind::document: return "document: " + message;
        case Kind::serialisation: return "serialisation: " + message;
        case Kind::system: return posix.describe();
    }
    return {};
}

namespace {

constexpr const char* lockFileName = ".sidecar.lock";
constexpr mode_t lockFileMode = 0644;
constexpr mode_t temporaryFileMode = 0600;
constexpr int folderOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
constexpr int readOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

using Result = std::expected<void, Error>;

std::unexpected<Error> fail(Failure failure) { return std::unexpected(Error::of(failure)); }

void hook(Step step, const std::filesystem::path& path) {
    if (testHook) testHook(step, path);
}

// --- the store lock ---------------------------------------------------------------------------

// One process-wide lock shared by every sidecar of every folder. It is not re-entrant: the
// owner is remembered so that a second attempt by the same thread fails (EDEADLK) instead of
// waiting for itself.
std::mutex& storeMutex() {
    static std::mutex mutex;
    return mutex;
}
std::atomic<std::thread::id> storeOwner;

class StoreLock {
public:
    static std::expected<StoreLock, PosixError> acquire(bool wait) {
        if (storeOwner.load() == std::this_thread::get_id()) return std::unexpected(PosixError{EDEADLK});
        std::unique_lock lock(storeMutex(), std::defer_lock);
        if (wait) {
            lock.lock();
        } else if (!lock.try_lock()) {
            return std::unexpected(PosixError{EAGAIN});
        }
        storeOwner.store(std::this_thread::get_id());
        return StoreLock(std::move(lock));
    }

    StoreLock(StoreLock&&) noexcept = default;
    StoreLock& operator=(StoreLock&&) = delete;
    ~StoreLock() {
        if (lock_.owns_lock()) storeOwner.store(std::thread::id());
    }

private:
    explicit StoreLock(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
    std::unique_lock<std::mutex> lock_;
};

// --- identities -------------------------------------------------------------------------------

// The same unchanged file: device, inode, mode, size and both times to the nanosecond. A change
// of permissions, owner or link count moves the status-change time and so counts.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A descriptor and a path name the same folder: both stat, same device and inode, and the path's
// own entry is a directory (a symbolic link put in its place does not pass).
bool sameFolder(int fd, const std::filesystem::path& path) {
    struct stat opened {}, named {};
    if (systemCalls().fstat(fd, &opened) != 0) return false;
    if (systemCalls().lstat(path.c_str(), &named) != 0) return false;
    return S_ISDIR(named.st_mode) && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// --- folders and documents ----------------------------------------------------------------------

// One opened and locked metadata folder. Holding it is holding the folder's flock; when the last
// reference goes the lock is released and the descriptors are closed (members in reverse order).
struct Directory {
    std::filesystem::path url;  // the metadata folder
    UniqueFd parentFD;          // the clip folder
    UniqueFd metadataFD;        // the metadata folder, opened relative to parentFD
    std::optional<FileLock> lock;

    bool current() const {
        return sameFolder(parentFD.get(), url.parent_path()) && sameFolder(metadataFD.get(), url);
    }
};

// One sidecar as read. It keeps its folder (and so the folder's lock) alive.
struct Document {
    std::filesystem::path url;
    std::shared_ptr<Directory> directory;
    struct stat status {};  // taken right after the sidecar was opened
    std::string bytes;      // as read
    nlohmann::json object;
};

std::expected<std::shared_ptr<Directory>, Error> openDirectory(const std::filesystem::path& url,
                                                               const CheckedUpdate* expected, bool nonblocking) {
    auto directory = std::make_shared<Directory>();
    directory->url = url;
    directory->parentFD.reset(systemCalls().open(url.parent_path().c_str(), folderOpenFlags, 0));
    if (!directory->parentFD) return fail(Failure::unavailable);
    directory->metadataFD.reset(
        systemCalls().openat(directory->parentFD.get(), url.filename().c_str(), folderOpenFlags, 0));
    if (!directory->metadataFD) return fail(Failure::unavailable);

    if (expected) {
        struct stat folder {};
        if (systemCalls().fstat(directory->parentFD.get(), &folder) != 0 ||
            static_cast<std::int64_t>(folder.st_dev) != expected->folderDevice ||
            static_cast<std::uint64_t>(folder.st_ino) != expected->folderInode) {
            return fail(Failure::changed);
        }
    }
    if (!directory->current()) return fail(Failure::changed);

    UniqueFd lockFile(systemCalls().openat(directory->metadataFD.get(), lockFileName,
                                           O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CREAT | O_CLOEXEC, lockFileMode));
    if (!lockFile) return fail(Failure::unavailable);
    struct stat lockStatus {};
    if (systemCalls().fstat(lockFile.get(), &lockStatus) != 0 || !S_ISREG(lockStatus.st_mode)) {
        return fail(Failure::unavailable);
    }
    auto lock = FileLock::acquire(std::move(lockFile), LockMode::exclusive,
                                  nonblocking ? LockWait::dontBlock : LockWait::block);
    if (!lock) return fail(Failure::unavailable);
    directory->lock.emplace(std::move(*lock));
    hook(Step::folderLocked, url);
    return directory;
}

bool sameEntry(const Directory& directory, const std::string& name, const struct stat& expected) {
    struct stat now {};
    return systemCalls().fstatat(directory.metadataFD.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           sameFile(now, expected);
}

// Reads at most maximumSidecarBytes + 1 bytes: more than the limit means the file grew since it
// was checked, which the identity check then reports.
std::expected<std::string, PosixError> readBounded(int fd, std::int64_t expectedSize) {
    std::string bytes(static_cast<std::size_t>(expectedSize) + 1, '\0');
    std::size_t length = 0;
    while (length < bytes.size()) {
        const ssize_t count = systemCalls().read(fd, bytes.data() + length, bytes.size() - length);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::unexpected(PosixError::last());
        if (count == 0) break;
        length += static_cast<std::size_t>(count);
    }
    bytes.resize(length);
    return bytes;
}

std::expected<Document, Error> read(const std::filesystem::path& sidecar, std::shared_ptr<Directory> directory) {
    const std::string name = sidecar.filename().native();
    // Non-blocking and never following a link: a FIFO put in the sidecar's place is not waited on.
    UniqueFd file(systemCalls().openat(directory->metadataFD.get(), name.c_str(), readOpenFlags, 0));
    if (!file) return fail(Failure::unavailable);
    struct stat status {};
    if (systemCalls().fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return fail(Failure::unavailable);
    // Untrusted size: refused before anything is allocated.
    if (status.st_size > maximumSidecarBytes) return fail(Failure::unavailable);

    auto bytes = readBounded(file.get(), status.st_size);
    if (!bytes) return std::unexpected(Error::of(bytes.error()));
    struct stat after {};
    if (systemCalls().fstat(file.get(), &after) != 0 || !sameFile(after, status)) return fail(Failure::changed);
    if (static_cast<std::int64_t>(bytes->size()) != status.st_size) return fail(Failure::changed);
    if (!directory->current()) return fail(Failure::changed);
    if (!sameEntry(*directory, name, status)) return fail(Failure::changed);

    auto object = StrictJSON::object(*bytes);
    if (!object) return std::unexpected(Error::of(object.error()));
    hook(Step::sidecarRead, sidecar);
    return Document{sidecar, std::move(directory), status, std::move(*bytes), std::move(*object)};
}

// The one serialised form: the pretty writer with sorted keys. Content comparisons and every
// rewrite use it.
std::expected<std::string, Error> serialise(const nlohmann::json& object) {
    auto text = json::pretty(object);
    if (!text) return std::unexpected(Error::serialisation(text.error().message));
    return std::move(*text);
}

// A new content must stay readable by the store: an object that the strict reader would refuse
// (a value nested too deep, two keys equal under canonical equivalence) or that is larger than
// the read limit is not written, so that no update can lock a sidecar out of later ones. Gives
// the object read back from `text`, which is what any later read of the written file gives.
std::expected<nlohmann::json, Error> checkWritable(const nlohmann::json& object, const std::string& text) {
    if (!object.is_object()) return std::unexpected(Error::serialisation("the content is not a JSON object"));
    if (static_cast<std::int64_t>(text.size()) > maximumSidecarBytes) {
        return std::unexpected(Error::serialisation("the content is larger than 8 MiB"));
    }
    auto reread = StrictJSON::object(text);
    if (!reread) return std::unexpected(Error::serialisation("the content would not read back: " + reread.error().message));
    return std::move(*reread);
}

// --- what this process last wrote -------------------------------------------------------------

// The objects of the sidecars the store last wrote or made durable, each with the identity its
// file had right after, so that a reader that follows the write needs no read and parse while the
// file is still that one. A few only: the sidecars of the clips of the last moments.
struct Written {
    struct stat status {};
    std::shared_ptr<const nlohmann::json> object;
    std::uint64_t order = 0;
    // The store itself made this very file and its folder entry durable (a sidecar created
    // outside the store is known, but its syncs were not the store's to see).
    bool synced = false;
};
constexpr std::size_t rememberedSidecars = 32;

struct WrittenSidecars {
    std::mutex lock;  // a leaf: nothing is called while it is held
    std::map<std::string, Written> entries;
    std::uint64_t next = 0;
};

WrittenSidecars& writtenSidecars() {
    static WrittenSidecars* shared = new WrittenSidecars;
    return *shared;
}

void remember(const std::filesystem::path& sidecar, const struct stat& status, std::shared_ptr<const nlohmann::json> object,
              bool synced) {
    WrittenSidecars& written = writtenSidecars();
    std::lock_guard guard(written.lock);
    if (written.entries.size() >= rememberedSidecars && !written.entries.contains(sidecar.native())) {
        const auto oldest = std::ranges::min_element(written.entries, {}, [](const auto& entry) { return entry.second.order; });
        written.entries.erase(oldest);
    }
    written.entries.insert_or_assign(sidecar.native(), Written{status, std::move(object), ++written.next, synced});
}

// Whether the file with `status` at `sidecar` is one the store synced, with its folder, and that
// has not changed since (a new write, an edit, a rename over it, a new link all move the identity):
// syncing it again would change nothing on the disk.
bool syncedAsItIs(const std::filesystem::path& sidecar, const struct stat& status) {
    WrittenSidecars& written = writtenSidecars();
    std::lock_guard guard(written.lock);
    const auto found = written.entries.find(sidecar.native());
    return found != written.entries.end() && found->second.synced && sameFile(found->second.status, status);
}

// Unchanged content: the present file is made durable after the same identity checks.
Result makeDurable(const Document& document) {
    const Directory& directory = *document.directory;
    const std::string name = document.url.filename().native();
    UniqueFd file(systemCalls().openat(directory.metadataFD.get(), name.c_str(), readOpenFlags, 0));
    if (!file) return fail(Failure::unavailable);
    struct stat status {};
    if (systemCalls().fstat(file.get(), &status) != 0 || !sameFile(status, document.status)) {
        return fail(Failure::changed);
    }
    if (!directory.current()) return fail(Failure::changed);
    if (!syncedAsItIs(document.url, status)) {
        if (auto synced = DurableIO::sync(file.get()); !synced) return std::unexpected(Error::of(synced.error()));
        if (auto synced = DurableIO::syncDirectory(directory.metadataFD.get(), directory.url); !synced) {
            return std::unexpected(Error::of(synced.error()));
        }
    }
    if (!directory.current() || !sameEntry(directory, name, document.status)) return fail(Failure::changed);
    return {};
}

// New content: a synced temporary file renamed over the sidecar only while the sidecar is still
// the file that was read. The temporary name is removed on every way out. Gives the new file's
// status as it is once renamed into place.
std::expected<struct stat, Error> replace(const std::string& text, const Document& document) {
    const Directory& directory = *document.directory;
    const std::string name = document.url.filename().native();
    const std::string temporary = ".sidecar-" + Uuid::random().uuidString() + ".tmp";
    UniqueFd file(systemCalls().openat(directory.metadataFD.get(), temporary.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, temporaryFileMode));
    if (!file) return fail(Failure::unavailable);
    struct Cleanup {
        int folder;
        const std::string& name;
        UniqueFd& file;
        ~Cleanup() {
            file.reset();
            ::unlinkat(folder, name.c_str(), 0);
        }
    } cleanup{directory.metadataFD.get(), temporary, file};

    if (auto written = DurableIO::writeAll(text, file.get()); !written) return std::unexpected(Error::of(written.error()));
    if (auto synced = DurableIO::sync(file.get()); !synced) return std::unexpected(Error::of(synced.error()));
    hook(Step::temporaryWritten, document.url);
    if (!directory.current()) return fail(Failure::changed);
    if (!sameEntry(directory, name, document.status)) return fail(Failure::changed);
    if (systemCalls().renameat2(directory.metadataFD.get(), temporary.c_str(), directory.metadataFD.get(),
                                name.c_str(), 0) != 0) {
        return fail(Failure::changed);
    }
    // Taken from the open file, not the name: whatever takes the name from now on is another file.
    struct stat placed {};
    const bool known = systemCalls().fstat(file.get(), &placed) == 0;
    if (auto synced = DurableIO::syncDirectory(directory.metadataFD.get(), directory.url); !synced) {
        return std::unexpected(Error::of(synced.error()));
    }
    // A file whose status could not be taken is simply not remembered (size -1 never matches).
    if (!known) placed.st_size = -1;
    return placed;
}

// Whether `write` could put `object` in place of a document whose serialised form is `present`:
// equal content is only made durable; other content must serialise and read back.
Result checkReplacement(const nlohmann::json& object, const std::string& present) {
    auto text = serialise(object);
    if (!text) return std::unexpected(text.error());
    if (*text == present) return {};
    if (auto writable = checkWritable(object, *text); !writable) return std::unexpected(writable.error());
    return {};
}

// Whether `text`, the serialised form of `object`, is also the document's, without serialising
// the document where that can be seen otherwise: a sidecar the store wrote is its own serialised
// form, and objects that differ as JSON values never serialise alike (every number is written back
// exactly, strings and keys as they are). Only objects equal as values (1 and 1.0, 0 and -0) are
// compared by their text.
bool sameContent(const nlohmann::json& object, const std::string& text, const Document& document) {
    if (text == document.bytes) return true;
    if (object != document.object) return false;
    auto present = serialise(document.object);
    return present && *present == text;
}

Result write(const nlohmann::json& object, const Document& document) {
    auto text = serialise(object);
    if (!text) return std::unexpected(text.error());
    if (sameContent(object, *text, document)) {
        auto durable = makeDurable(document);
        if (durable) remember(document.url, document.status, std::make_shared<const nlohmann::json>(document.object), true);
        return durable;
    }
    auto readBack = checkWritable(object, *text);
    if (!readBack) return std::unexpected(readBack.error());
    auto placed = replace(*text, document);
    if (!placed) return std::unexpected(placed.error());
    if (placed->st_size >= 0) remember(document.url, *placed, std::make_shared<const nlohmann::json>(std::move(*readBack)), true);
    return {};
}

std::filesystem::path folderOf(const std::filesystem::path& sidecar) { return sidecar.parent_path(); }

// The common road of `update` and `flush`: unless the path is protected, takes the store lock
// (waiting), opens and locks the folder (waiting for another process), reads the sidecar and
// hands the document to `work`. Every failure is false. The document and its folder, and so the
// folder lock, are released before the store lock.
bool withDocument(const std::filesystem::path& sidecar, const std::function<bool(const Document&)>& work) {
    if (CaptureBackup::isProtected(sidecar)) return false;
    auto storeLock = StoreLock::acquire(true);
    if (!storeLock) return false;
    auto directory = openDirectory(folderOf(sidecar), nullptr, false);
    if (!directory) return false;
    auto document = read(sidecar, std::move(*directory));
    return document && work(*document);
}

}  // namespace

bool update(const std::filesystem::path& sidecar, bool syncClip, const std::function<void(json::Value&)>& body) {
    const bool written = withDocument(sidecar, [&](const Document& document) {
        nlohmann::json object = document.object;
        // A body that meets a value of a type it did not expect makes the JSON library throw:
        // that is a failed update with the sidecar as it was, never an exception into the
        // caller's queue.
        try {
            body(object);
        } catch (const std::exception&) {
            return false;
        }
        return write(object, document).has_value();
    });
    if (!written) return false;
    if (const auto clip = CaptureLayout::clipURL(sidecar)) {
        JournalClipReference::changed(*clip);
        if (syncClip && scheduleClipSync) scheduleClipSync(*clip);
    }
    return true;
}

std::shared_ptr<const json::Value> lastWritten(const std::filesystem::path& sidecar) {
    Written entry;
    {
        WrittenSidecars& written = writtenSidecars();
        std::lock_guard guard(written.lock);
        const auto found = written.entries.find(sidecar.native());
        if (found == written.entries.end()) return nullptr;
        entry = found->second;
    }
    struct stat now {};
    if (systemCalls().lstat(sidecar.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || !sameFile(now, entry.status)) return nullptr;
    return entry.object;
}

void rememberCreated(const std::filesystem::path& sidecar, std::string_view bytes) {
    if (static_cast<std::int64_t>(bytes.size()) > maximumSidecarBytes) return;
    auto parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object()) return;
    UniqueFd file(systemCalls().open(sidecar.c_str(), readOpenFlags, 0));
    if (!file) return;
    struct stat status {};
    if (systemCalls().fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    if (status.st_size != static_cast<std::int64_t>(bytes.size())) return;
    // The file's own bytes, unchanged while read, decide: whoever placed them, the object parsed
    // from them is what a reader of this very file would get.
    auto present = readBounded(file.get(), status.st_size);
    struct stat after {};
    if (!present || *present != bytes || systemCalls().fstat(file.get(), &after) != 0 || !sameFile(after, status)) return;
    remember(sidecar, status, std::make_shared<const json::Value>(std::move(*parsed)), false);
}

std::shared_ptr<const json::Value> current(const std::filesystem::path& sidecar) {
    if (auto written = lastWritten(sidecar)) return written;
    auto object = SidecarFiles::readObject(sidecar);
    if (!object) return nullptr;
    return std::make_shared<const json::Value>(std::move(*object));
}

bool flush(const std::filesystem::path& sidecar, const json::Value* expected) {
    return withDocument(sidecar, [&](const Document& document) {
        if (expected) {
            auto present = serialise(document.object);
            auto wanted = serialise(*expected);
            if (!present || !wanted || *present != *wanted) return false;
        }
        return write(document.object, document).has_value();
    });
}

std::expected<void, Error> applyChecked(std::span<const CheckedUpdate> updates,
                                        const std::function<std::expected<void, PosixError>()>& beforeWrites) {
    for (const CheckedUpdate& checked : updates) {
        if (CaptureBackup::isProtected(checked.sidecar)) return fail(Failure::unavailable);
    }
    auto storeLock = StoreLock::acquire(false);
    if (!storeLock) return fail(Failure::unavailable);

    // Folders in ascending order of their path text, so that two batches lock shared folders in
    // one order; within a folder the caller's order.
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t index = 0; index < updates.size(); ++index) {
        groups[folderOf(updates[index].sidecar).native()].push_back(index);
    }
    std::map<std::string, std::shared_ptr<Directory>> directories;
    for (const auto& [folder, members] : groups) {
        auto directory = openDirectory(folder, &updates[members.front()], true);
        if (!directory) return std::unexpected(directory.error());
        directories.emplace(folder, std::move(*directory));
    }

    std::vector<Document> documents;
    documents.reserve(updates.size());
    for (const CheckedUpdate& checked : updates) {
        auto document = read(checked.sidecar, directories.at(folderOf(checked.sidecar).native()));
        if (!document) return std::unexpected(document.error());
        auto present = serialise(document->object);
        if (!present) return std::unexpected(present.error());
        auto wanted = serialise(checked.expected ? *checked.expected : nlohmann::json());
        if (!wanted) return std::unexpected(wanted.error());
        if (*present != *wanted) return fail(Failure::changed);
        // A replacement that could never be written fails the batch now, not halfway through.
        if (auto writable = checkReplacement(checked.replacement ? *checked.replacement : nlohmann::json(), *present);
            !writable) {
            return writable;
        }
        documents.push_back(std::move(*document));
    }
    for (const auto& [folder, directory] : directories) {
        if (!directory->current()) return fail(Failure::changed);
    }

    if (beforeWrites) {
        if (auto ready = beforeWrites(); !ready) return std::unexpected(Error::of(ready.error()));
    }
    for (std::size_t index = 0; index < updates.size(); ++index) {
        const CheckedUpdate& checked = updates[index];
        if (auto written = write(checked.replacement ? *checked.replacement : nlohmann::json(), documents[index]); !written) {
            return written;
        }
    }
    return {};
}

std::size_t removeLeftTemporaries(const std::filesystem::path& clipsRoot) {
    std::size_t removed = 0;
    for (const std::filesystem::path& clipFolder : CaptureLayout::clipFolders(clipsRoot)) {
        const std::filesystem::path metadata = clipFolder / CaptureLayout::metadataFolderName;
        struct stat status {};
        if (systemCalls().lstat(metadata.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
        auto entries = DurableIO::contentsIfPresent(metadata);
        if (!entries) continue;
        std::vector<std::string> temporaries;
        for (const std::filesystem::path& entry : *entries) {
            const std::string name = entry.filename().native();
            if (name.starts_with(".sidecar-") && name.ends_with(".tmp")) temporaries.push_back(name);
        }
        if (temporaries.empty()) continue;
        // Held while the files go: every write of a sidecar, here or in another process, holds
        // both, so what is found now belongs to no write.
        auto storeLock = StoreLock::acquire(true);
        if (!storeLock) continue;
        auto directory = openDirectory(metadata, nullptr, true);
        if (!directory) continue;
        for (const std::string& name : temporaries) {
            const int folder = (*directory)->metadataFD.get();
            struct stat file {};
            if (systemCalls().fstatat(folder, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode)) {
                continue;
            }
            if (::unlinkat(folder, name.c_str(), 0) != 0) continue;
            ++removed;
            Log::line("sidecar-temporary-removed", {{"file", (metadata / name).native()}});
        }
    }
    return removed;
}

}  // namespace burlix::SidecarStore
