#pragma once
// ManifestCache: a process-wide cache of small facts read out of model manifest files (a model's
// name, its label set, its calibration curves), so that values asked for on every interface
// refresh or shadow detection do not read and parse the same file again.
//
// A result stays valid while its file keeps its identity: the same path (as given, unresolved),
// the same modification time (to the nanosecond) and the same size. The cache knows nothing of
// the manifest format: each caller passes the function that extracts what it wants from the
// file's bytes and a `kind` naming what is extracted; a kind is always used with one result type.
// At most one entry is kept per (path, kind); entries are never expired otherwise.
//
// Any thread. One lock guards the map; it is held for the lookup and for the store, never while
// a file is read or a `read` function runs.
#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace burlix::ManifestCache {

namespace detail {

// A file's identity under one kind: the cache key.
struct Key {
    std::string path;
    std::string kind;
    std::int64_t modifiedNanoseconds = 0;  // since the Unix epoch
    std::int64_t size = 0;
    bool operator==(const Key&) const = default;
};

// The key of the file at `path` from its attributes (the file is not opened); nothing when they
// cannot be read.
std::optional<Key> identify(const std::filesystem::path& path, std::string_view kind);
// The stored value under exactly this key, if any.
std::optional<std::any> lookup(const Key& key);
// The whole file, or nothing when it cannot be read (or is larger than a manifest may be).
std::optional<std::string> contents(const std::filesystem::path& path);
// Replaces every entry of the key's path and kind by `value` under the key.
void store(const Key& key, std::any value);

}  // namespace detail

// The value that `read` extracts from the file at `path`, cached under `kind` while the file
// keeps its identity. Nothing when the file's attributes or contents cannot be read, when `read`
// gives nothing (then nothing is stored, and the next call reads again), or when the entry
// holds a value of another type than T (the entry stays). Never throws, never logs.
template <typename T>
std::optional<T> value(std::string_view kind, const std::filesystem::path& path,
                       const std::function<std::optional<T>(std::string_view bytes)>& read) {
    auto key = detail::identify(path, kind);
    if (!key) return std::nullopt;
    if (auto stored = detail::lookup(*key)) {
        if (const T* typed = std::any_cast<T>(&*stored)) return *typed;
        return std::nullopt;
    }
    auto bytes = detail::contents(path);
    if (!bytes) return std::nullopt;
    std::optional<T> result = read(*bytes);
    if (result) detail::store(*key, *result);
    return result;
}

}  // namespace burlix::ManifestCache
