#include "BurlixCore/library/ManifestCache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>

#include "BurlixCore/runtime/RoviroModel.h"
#include "Platform/Files.h"

namespace burlix::ManifestCache::detail {
namespace {

struct Entry {
    Key key;
    std::any value;
};

struct Cache {
    std::mutex lock;
    // One entry per (path, kind): a file read under a new identity replaces its older entry.
    std::map<std::pair<std::string, std::string>, Entry> values;  // guarded by lock
};

Cache& cache() {
    static Cache shared;
    return shared;
}

}  // namespace

std::optional<Key> identify(const std::filesystem::path& path, std::string_view kind) {
    // The attributes of what the path leads to: a symbolic link is identified by its target, so
    // that rewriting the target is noticed; the link and the target still differ by path.
    struct stat status {};
    if (systemCalls().fstatat(AT_FDCWD, path.c_str(), &status, 0) != 0) return std::nullopt;
    const std::int64_t modified =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    return Key{path.string(), std::string(kind), modified, static_cast<std::int64_t>(status.st_size)};
}

std::optional<std::any> lookup(const Key& key) {
    Cache& shared = cache();
    std::lock_guard guard(shared.lock);
    auto found = shared.values.find({key.path, key.kind});
    if (found == shared.values.end() || found->second.key != key) return std::nullopt;
    return found->second.value;
}

std::optional<std::string> contents(const std::filesystem::path& path) {
    auto bytes = readFileContents(path, RoviroModel::maximumManifestBytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

void store(const Key& key, std::any value) {
    Cache& shared = cache();
    std::lock_guard guard(shared.lock);
    shared.values.insert_or_assign({key.path, key.kind}, Entry{key, std::move(value)});
}

}  // namespace burlix::ManifestCache::detail
