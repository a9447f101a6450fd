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

#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Files.h"
#include "Platform/PropertyList.h"
#include "Platform/XAttr.h"

namespace burlix::FinderTags {

namespace {

namespace fs = std::filesystem;

// The in-process half of a folder's lock: who holds it, and how many threads want it (the entry
// is dropped when nobody does).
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

}  // namespace

std::expected<std::string, ClipFileError> encode(const std::vector<Tag>& tags) {
    std::vector<std::string> texts;
    for (const Tag& tag : tags) texts.push_back(tag.color == 0 ? tag.name : tag.name + "\n" + std::to_string(tag.color));
    auto bytes = PropertyList::binaryStringArray(texts);
    if (!bytes) return std::unexpected(ClipFileError::file(ClipFileError::fileWriteUnknown));
    return std::move(*bytes);
}

std::expected<std::vector<Tag>, ClipFileError> readChecked(const fs::path& clip) {
    auto value = XAttr::get(clip, attributeName);
    if (!value) {
        if (value.error().code == ENODATA) return std::vector<Tag>{};
        return std::unexpected(ClipFileError::posix(value.error().code));
    }
    auto texts = PropertyList::stringArray(*value);
    if (!texts) return std::unexpected(ClipFileError::file(ClipFileError::fileReadCorruptFile));
    std::vector<Tag> tags;
    for (const std::string& text : *texts) {
        Tag tag;
        const std::size_t newline = text.rfind('\n');
        tag.name = text.substr(0, newline);
        if (newline != std::string::npos) {
            const char* first = text.data() + newline + 1;
            const char* last = text.data() + text.size();
            int color = 0;
            auto [end, error] = std::from_chars(first, last, color);
            if (error == std::errc() && end == last) tag.color = color;
        }
        tags.push_back(std::move(tag));
    }
    return tags;
}

std::expected<void, ClipFileError> withLock(const fs::path& clip, bool nonblocking,
                                            const std::function<std::expected<void, ClipFileError>()>& body) {
    const fs::path folder = clip.parent_path();
    const std::string key = folder.lexically_normal().string();
    LockTable& table = lockTable();
    {
        std::unique_lock guard(table.mutex);
        FolderLock& entry = table.folders[key];
        if (entry.held && entry.owner == std::this_thread::get_id()) {
            if (entry.users == 0) table.folders.erase(key);
            return std::unexpected(posix(EDEADLK));
        }
        if (entry.held && nonblocking) {
            if (entry.users == 0) table.folders.erase(key);
            return std::unexpected(posix(EAGAIN));
        }
        ++entry.users;
        table.released.wait(guard, [&] { return !table.folders[key].held; });
        FolderLock& mine = table.folders[key];
        mine.held = true;
        mine.owner = std::this_thread::get_id();
    }
    // Whatever happens below, the in-process half is given back.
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

    const fs::path lockFolder = folder / CaptureLayout::metadataFolderName;
    std::error_code error;
    fs::create_directories(lockFolder, error);
    if (error) return std::unexpected(posix(error.value()));
    UniqueFd fd(::open((lockFolder / lockFileName).c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(posix(errno));
    int result;
    do {
        result = ::flock(fd.get(), LOCK_EX | (nonblocking ? LOCK_NB : 0));
    } while (result != 0 && errno == EINTR);
    if (result != 0) return std::unexpected(posix(errno == EWOULDBLOCK ? EAGAIN : errno));
    auto outcome = body();
    ::flock(fd.get(), LOCK_UN);
    return outcome;
}

std::vector<Tag> read(const fs::path& clip) {
    std::error_code error;
    const fs::path target = fs::is_symlink(fs::symlink_status(clip, error)) ? fs::canonical(clip, error) : clip;
    if (error) return {};
    auto value = XAttr::get(target, attributeName);
    if (!value || value->empty()) return {};
    auto texts = PropertyList::stringArray(*value);
    if (!texts) return {};
    std::vector<Tag> tags;
    for (const std::string& text : *texts) {
        std::size_t start = text.find_first_not_of('\n');
        if (start == std::string::npos) start = text.size();
        const std::size_t newline = text.find('\n', start);
        Tag tag;
        tag.name = text.substr(start, newline == std::string::npos ? std::string::npos : newline - start);
        if (newline != std::string::npos) {
            std::string_view rest(text);
            rest.remove_prefix(newline + 1);
            if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
            long long color = 0;
            auto [end, failed] = std::from_chars(rest.data(), rest.data() + rest.size(), color);
            const bool whole = failed == std::errc() && end == rest.data() + rest.size() && !rest.empty();
            if (whole && color >= std::numeric_limits<int>::min() && color <= std::numeric_limits<int>::max()) {
                tag.color = static_cast<int>(color);
            }
        }
        tags.push_back(std::move(tag));
    }
    return tags;
}

}  // namespace burlix::FinderTags
