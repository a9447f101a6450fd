#include "Burlix/clips/FinderTags.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "Platform/LogOnce.h"
#include "Platform/PropertyList.h"
#include "Platform/XAttr.h"

namespace burlix::FinderTags {

namespace {

namespace fs = std::filesystem;

// The in-process half of a folder's lock: who holds it, and how many threads hold or want it
// (the entry is dropped when nobody does, so the table holds only folders in use).
struct FolderLock {
    bool held = false;
    std::thread::id owner;
    int users = 0;
};

struct LockTable {
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::string, FolderLock> folders;
};

LockTable& lockTable() {
    static LockTable table;
    return table;
}

ClipFileError posix(int code) { return ClipFileError::posix(PosixError::fromErrno(code).code); }
ClipFileError corrupt() { return ClipFileError::file(ClipFileError::fileReadCorruptFile); }

// The texts of an attribute value, or why it holds none.
std::expected<std::vector<std::string>, ClipFileError> textsOf(std::string_view value) {
    if (value.size() > maximumAttributeBytes) return std::unexpected(corrupt());
    auto texts = PropertyList::stringArray(value);
    if (!texts) {
        return std::unexpected(texts.error().unparsable ? ClipFileError::file(propertyListReadCorrupt) : corrupt());
    }
    return std::move(*texts);
}

// The texts of the attribute, or why there are none: a missing attribute is ENODATA.
std::expected<std::vector<std::string>, ClipFileError> rawTexts(const fs::path& clip) {
    auto size = XAttr::size(clip, attributeName);
    if (!size) return std::unexpected(ClipFileError::posix(size.error().code));
    if (*size > maximumAttributeBytes) return std::unexpected(corrupt());
    auto value = XAttr::get(clip, attributeName);
    if (!value) {
        // Removed between the two calls: the value changed while read.
        if (value.error().code == ENODATA) return std::unexpected(corrupt());
        return std::unexpected(ClipFileError::posix(value.error().code));
    }
    if (value->size() != *size) return std::unexpected(corrupt());
    return textsOf(*value);
}

// A tag attribute that is there but cannot be read is reported once per clip and launch, however
// many readers meet it. Absence (no attribute, no clip, no attributes on this file system) is no
// damage.
void reportUnreadable(const fs::path& clip, const ClipFileError& error) {
    if (error.domain == ClipFileError::Domain::posix &&
        (error.code == ENODATA || error.code == ENOENT || error.code == EOPNOTSUPP)) {
        return;
    }
    std::string cause;
    if (error.domain == ClipFileError::Domain::posix) {
        cause = PosixError::fromErrno(static_cast<int>(error.code)).describe();
    } else if (error == ClipFileError::file(propertyListReadCorrupt)) {
        cause = "not a property list (file error 3840)";
    } else {
        cause = "not a list of tags (file error " + std::to_string(error.code) + ")";
    }
    logLineOnce("tag-attribute-unreadable", clip.native(), {{"file", clip.native()}, {"cause", cause}});
}

// An optional sign, then digits only; none past 64 bits.
std::optional<std::int64_t> decimal(std::string_view text) {
    const bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Tag lenientTag(std::string_view text) {
    // The first non-empty piece before a line feed is the name; everything after that line
    // feed, further line feeds included, is the colour ("Red\n\n6" has none).
    std::size_t start = text.find_first_not_of('\n');
    if (start == std::string_view::npos) return {};
    const std::size_t end = text.find('\n', start);
    Tag tag;
    tag.name = std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos || end + 1 == text.size()) return tag;
    tag.color = decimal(text.substr(end + 1)).value_or(0);
    return tag;
}

std::optional<Tag> strictTag(const std::string& text) {
    const std::size_t newline = text.find('\n');
    if (newline == std::string::npos) {
        if (text.empty()) return std::nullopt;
        return Tag{text, 0};
    }
    if (newline == 0 || newline + 2 != text.size()) return std::nullopt;
    const char digit = text.back();
    if (digit < '0' || digit > '7') return std::nullopt;
    return Tag{text.substr(0, newline), digit - '0'};
}

std::vector<Tag> lenientTags(const std::vector<std::string>& texts) {
    std::vector<Tag> tags;
    tags.reserve(texts.size());
    for (const std::string& text : texts) tags.push_back(lenientTag(text));
    return tags;
}

std::expected<std::vector<Tag>, ClipFileError> strictTags(const std::vector<std::string>& texts) {
    std::vector<Tag> tags;
    tags.reserve(texts.size());
    for (const std::string& text : texts) {
        auto tag = strictTag(text);
        if (!tag) return std::unexpected(corrupt());
        tags.push_back(std::move(*tag));
    }
    return tags;
}

// The path that names the lock folder whichever way it was reached (links resolved).
std::string lockKey(const fs::path& lockFolder) {
    return resolvedRealPath(lockFolder).value_or(lockFolder.lexically_normal().string());
}

}  // namespace

const std::string& appliedIntentAttributeName() {
    static const std::string name = std::string(Bundle::identifier) + ".journal-tag";
    return name;
}

const std::map<std::string, std::int64_t, std::less<>>& automaticColors() {
    static const std::map<std::string, std::int64_t, std::less<>> colors = {
        {"Korvath", 1}, {"Canceled speech", 1}, {"Speech", 7}};
    return colors;
}

bool sameTags(const std::vector<Tag>& first, const std::vector<Tag>& second) { return first == second; }

std::expected<std::string, ClipFileError> encode(const std::vector<Tag>& tags) {
    std::vector<std::string> texts;
    texts.reserve(tags.size());
    for (const Tag& tag : tags) texts.push_back(tag.color == 0 ? tag.name : tag.name + "\n" + std::to_string(tag.color));
    auto bytes = PropertyList::binaryStringArray(texts);
    if (!bytes) return std::unexpected(ClipFileError::file(ClipFileError::fileWriteUnknown));
    return std::move(*bytes);
}

std::vector<Tag> read(const fs::path& clip) {
    // A final symbolic link is followed: the tags shown are the target's.
    std::error_code error;
    const fs::path target = fs::is_symlink(fs::symlink_status(clip, error)) ? fs::canonical(clip, error) : clip;
    if (error) return {};
    auto texts = rawTexts(target);
    if (!texts) {
        reportUnreadable(clip, texts.error());
        return {};
    }
    return lenientTags(*texts);
}

std::expected<std::vector<Tag>, ClipFileError> readChecked(const fs::path& clip) {
    auto texts = rawTexts(clip);
    if (!texts) {
        if (texts.error() == ClipFileError::posix(ENODATA)) return std::vector<Tag>{};
        reportUnreadable(clip, texts.error());
        return std::unexpected(texts.error());
    }
    auto tags = strictTags(*texts);
    if (!tags) reportUnreadable(clip, tags.error());
    return tags;
}

std::vector<Tag> decode(std::string_view value) {
    auto texts = textsOf(value);
    if (!texts) return {};
    return lenientTags(*texts);
}

std::expected<std::vector<Tag>, ClipFileError> decodeChecked(std::string_view value) {
    auto texts = textsOf(value);
    if (!texts) return std::unexpected(texts.error());
    return strictTags(*texts);
}


std::expected<void, ClipFileError> write(const std::vector<Tag>& tags, const fs::path& clip) {
    auto value = encode(tags);
    if (!value) return std::unexpected(value.error());
    if (auto set = XAttr::set(clip, attributeName, *value); !set) return std::unexpected(posix(set.error().code));
    return {};
}

std::expected<void, ClipFileError> syncFile(const fs::path& clip) {
    const SystemCalls& calls = systemCalls();
    UniqueFd fd(calls.open(clip.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd) return std::unexpected(posix(EIO));
    if (calls.fsync(fd.get()) != 0) return std::unexpected(posix(errno));
    UniqueFd folder(calls.open(clip.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!folder) return std::unexpected(posix(errno));
    if (calls.fsyncDirectory(folder.get()) != 0) return std::unexpected(posix(errno));
    return {};
}

std::pair<std::optional<DetectionVerdict>, std::vector<std::string>> verdictOf(const fs::path& clip) {
    std::vector<std::string> names;
    for (Tag& tag : read(clip)) names.push_back(std::move(tag.name));
    return {FalsePositiveLog::verdict(names), std::move(names)};
}

std::expected<void, ClipFileError> withLock(const fs::path& clip, bool nonblocking,
                                            const std::function<std::expected<void, ClipFileError>()>& body) {
    return withLock(clip, nonblocking, std::nullopt, body);
}

std::expected<void, PosixError> withClipFileLock(const fs::path& clip, const std::function<void()>& body) {
    auto locked = withLock(clip, false, [&body]() -> std::expected<void, ClipFileError> {
        body();
        return {};
    });
    if (locked) return {};
    const int code = locked.error().domain == ClipFileError::Domain::posix ? static_cast<int>(locked.error().code) : EIO;
    return std::unexpected(PosixError::fromErrno(code));
}

std::expected<void, ClipFileError> withLock(const fs::path& clip, bool nonblocking,
                                            std::optional<FolderIdentity> expectedFolder,
                                            const std::function<std::expected<void, ClipFileError>()>& body) {
    if (CaptureBackup::isProtected(clip)) return std::unexpected(posix(EPERM));
    const SystemCalls& calls = systemCalls();
    const fs::path folder = clip.parent_path().empty() ? fs::path(".") : clip.parent_path();
    constexpr int folderFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
    UniqueFd folderFd(calls.open(folder.c_str(), folderFlags, 0));
    if (!folderFd) return std::unexpected(posix(errno));
    struct stat folderStat{};
    if (calls.fstat(folderFd.get(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode)) {
        return std::unexpected(posix(EIO));
    }
    if (expectedFolder && (expectedFolder->device != static_cast<std::int64_t>(folderStat.st_dev) ||
                           expectedFolder->inode != static_cast<std::uint64_t>(folderStat.st_ino))) {
        return std::unexpected(posix(ESTALE));
    }

    // The lock folder is ".metadata" (made when missing: a writer that locked the clip folder
    // itself while another, after ".metadata" appeared, locked the one inside would not exclude
    // each other). A URL inside ".metadata" locks that same folder.
    fs::path lockFolder = folder;
    UniqueFd metadataFd;
    int lockFolderFd = folderFd.get();
    if (folder.lexically_normal().filename() != CaptureLayout::metadataFolderName) {
        if (::mkdirat(folderFd.get(), CaptureLayout::metadataFolderName, 0755) != 0 && errno != EEXIST) {
            return std::unexpected(posix(errno));
        }
        metadataFd.reset(calls.openat(folderFd.get(), CaptureLayout::metadataFolderName, folderFlags, 0));
        if (!metadataFd) return std::unexpected(posix(errno));
        lockFolder = folder / CaptureLayout::metadataFolderName;
        lockFolderFd = metadataFd.get();
    }
    const std::string key = lockKey(lockFolder);

    LockTable& table = lockTable();
    {
        std::unique_lock guard(table.mutex);
        FolderLock& entry = table.folders[key];
        if (entry.held && (nonblocking || entry.owner == std::this_thread::get_id())) {
            // Asked again by its holder, a blocking request would wait for itself for ever.
            const int code = nonblocking ? EBUSY : EDEADLK;
            if (entry.users == 0) table.folders.erase(key);
            return std::unexpected(posix(code));
        }
        ++entry.users;
        table.released.wait(guard, [&] { return !table.folders[key].held; });
        FolderLock& mine = table.folders[key];
        mine.held = true;
        mine.owner = std::this_thread::get_id();
    }
    // Whatever happens below, the in-process half is given back (after the lock file).
    struct Release {
        LockTable& table;
        const std::string& key;
        ~Release() {
            std::lock_guard guard(table.mutex);
            FolderLock& entry = table.folders[key];
            entry.held = false;
            if (--entry.users <= 0) table.folders.erase(key);
            table.released.notify_all();
        }
    } release{table, key};

    int lockFd = calls.openat(lockFolderFd, lockFileName, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0) return std::unexpected(posix(errno));
    // Closed before the writer lock is released; a failed close is logged, never the result.
    struct CloseLockFile {
        int fd;
        ~CloseLockFile() {
            if (::close(fd) != 0) Log::line("clip-lock-close-failed");
        }
    } closeLockFile{lockFd};
    struct stat lockStat{};
    if (calls.fstat(lockFd, &lockStat) != 0 || !S_ISREG(lockStat.st_mode)) return std::unexpected(posix(EIO));
    int result;
    do {
        result = calls.flock(lockFd, LOCK_EX | (nonblocking ? LOCK_NB : 0));
    } while (result != 0 && errno == EINTR);
    if (result != 0) return std::unexpected(posix(errno));
    auto outcome = body();
    if (calls.flock(lockFd, LOCK_UN) != 0) Log::line("clip-lock-unlock-failed");
    return outcome;
}

}  // namespace burlix::FinderTags
