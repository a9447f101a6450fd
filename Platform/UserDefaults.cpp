#include "Platform/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Base64.h"
#include "Platform/Digest.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "Platform/Random.h"

namespace burlix {

// One change made through this store, kept until it is in the file.
struct detail::UserDefaultsChange {
    enum class Kind { set, remove, replaceDomain };
    Kind kind;
    std::string key;
    std::optional<UserDefaults::Value> value;  // for `set`
    UserDefaults::Dictionary domain;           // for `replaceDomain`
};

namespace {

using Json = nlohmann::json;

// Set once a mode that promises to write nothing has started.
std::atomic<bool> readOnlyProcess{false};

// The limit as the user reads it: "16 MiB", "64 KiB".
std::string binarySize(std::int64_t bytes) {
    if (bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
    if (bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
    return fmt::format("{} bytes", bytes);
}

// --- the file's JSON form -----------------------------------------------------------------------
//
// Booleans, integers, strings, arrays and doubles with a fraction are written as JSON writes
// them. Values JSON cannot tell apart or hold are objects with exactly one member whose name
// begins with "$":
//   {"$data": "<base64>"}              data
//   {"$double": 5}                     a double that is a whole number (plain 5 is an integer)
//   {"$double": "nan" | "inf" | "-inf" | "-0"}  doubles JSON has no number for
//   {"$dictionary": {...}}             a dictionary that itself has exactly one key beginning
//                                      with "$" (so it cannot be mistaken for a tag)
// Every other object is a dictionary.

bool looksLikeTag(const UserDefaults::Dictionary& dictionary) {
    return dictionary.size() == 1 && dictionary.begin()->first.starts_with('$');
}

Json encode(const UserDefaults::Value& value) {
    using Kind = UserDefaults::Value::Kind;
    switch (value.kind()) {
        case Kind::boolean: return Json(*value.boolValue());
        case Kind::integer: return Json(*value.integerValue());
        case Kind::real: {
            double number = *value.doubleValue();
            if (std::isnan(number)) return Json{{"$double", "nan"}};
            if (std::isinf(number)) return Json{{"$double", number > 0 ? "inf" : "-inf"}};
            if (number == 0 && std::signbit(number)) return Json{{"$double", "-0"}};
            // The writer gives a whole number no fraction ("5"), which would read back as an
            // integer: such doubles carry the tag.
            if (std::trunc(number) == number) return Json{{"$double", number}};
            return Json(number);
        }
        case Kind::string: return Json(*value.string());
        case Kind::data: return Json{{"$data", base64::encode(*value.data())}};
        case Kind::array: {
            Json array = Json::array();
            for (const auto& element : *value.array()) array.push_back(encode(element));
            return array;
        }
        case Kind::dictionary: {
            Json object = Json::object();
            for (const auto& [key, member] : *value.dictionary()) object[key] = encode(member);
            if (looksLikeTag(*value.dictionary())) return Json{{"$dictionary", std::move(object)}};
            return object;
        }
    }
    return Json();
}

std::optional<UserDefaults::Value> decode(const Json& json);

std::optional<UserDefaults::Dictionary> decodeMembers(const Json& object) {
    UserDefaults::Dictionary dictionary;
    for (const auto& [key, member] : object.items()) {
        auto value = decode(member);
        if (!value) return std::nullopt;
        dictionary.emplace(key, std::move(*value));
    }
    return dictionary;
}

std::optional<UserDefaults::Value> decode(const Json& json) {
    switch (json.type()) {
        case Json::value_t::boolean: return UserDefaults::Value(json.get<bool>());
        case Json::value_t::number_integer: return UserDefaults::Value(json.get<std::int64_t>());
        case Json::value_t::number_unsigned: {
            auto number = json.get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return UserDefaults::Value(static_cast<std::int64_t>(number));
            }
            return UserDefaults::Value(static_cast<double>(number));
        }
        case Json::value_t::number_float: return UserDefaults::Value(json.get<double>());
        case Json::value_t::string: return UserDefaults::Value(json.get<std::string>());
        case Json::value_t::array: {
            UserDefaults::Value::Array array;
            array.reserve(json.size());
            for (const auto& element : json) {
                auto value = decode(element);
                if (!value) return std::nullopt;
                array.push_back(std::move(*value));
            }
            return UserDefaults::Value(std::move(array));
        }
        case Json::value_t::object: {
            if (json.size() == 1 && json.begin().key().starts_with('$')) {
                const std::string& tag = json.begin().key();
                const Json& payload = json.begin().value();
                if (tag == "$data" && payload.is_string()) {
                    auto bytes = base64::decode(payload.get_ref<const std::string&>());
                    if (!bytes) return std::nullopt;
                    return UserDefaults::Value(UserDefaults::Value::Data(bytes->begin(), bytes->end()));
                }
                if (tag == "$double" && payload.is_number()) return UserDefaults::Value(payload.get<double>());
                if (tag == "$double" && payload.is_string()) {
                    const auto& name = payload.get_ref<const std::string&>();
                    if (name == "nan") return UserDefaults::Value(std::numeric_limits<double>::quiet_NaN());
                    if (name == "inf") return UserDefaults::Value(std::numeric_limits<double>::infinity());
                    if (name == "-inf") return UserDefaults::Value(-std::numeric_limits<double>::infinity());
                    if (name == "-0") return UserDefaults::Value(-0.0);
                    return std::nullopt;
                }
                if (tag == "$dictionary" && payload.is_object()) {
                    auto members = decodeMembers(payload);
                    if (!members) return std::nullopt;
                    return UserDefaults::Value(std::move(*members));
                }
                return std::nullopt;
            }
            auto members = decodeMembers(json);
            if (!members) return std::nullopt;
            return UserDefaults::Value(std::move(*members));
        }
        default: return std::nullopt;  // null never appears in a file we wrote
    }
}

// What a file held: its entries, and whether anything in it could not be read.
struct Decoded {
    UserDefaults::Dictionary values;
    bool damaged = false;
    std::size_t skipped = 0;  // entries left out
};

Decoded decodeFile(std::string_view text) {
    Decoded result;
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) {
        result.damaged = true;
        return result;
    }
    for (const auto& [key, member] : parsed->items()) {
        if (auto value = decode(member)) {
            result.values.emplace(key, std::move(*value));
        } else {
            result.damaged = true;
            ++result.skipped;
        }
    }
    return result;
}

// The file's text. A text the store could not read back is an invalid value: the change that
// would make it is refused and changes nothing.
std::expected<std::string, UserDefaults::Error> encodeFile(const UserDefaults::Dictionary& values,
                                                           std::int64_t maximumFileBytes) {
    Json object = Json::object();
    for (const auto& [key, value] : values) object[key] = encode(value);
    auto text = json::pretty(object);
    if (!text) return std::unexpected(UserDefaults::Error{UserDefaults::Error::Kind::invalidValue, text.error().message});
    if (static_cast<std::int64_t>(text->size()) + 1 > maximumFileBytes) {
        return std::unexpected(UserDefaults::Error{
            UserDefaults::Error::Kind::invalidValue,
            fmt::format("the preferences file would take {} bytes, more than the {} bytes ({}) it may hold",
                        text->size() + 1, maximumFileBytes, binarySize(maximumFileBytes))});
    }
    return std::move(*text) + "\n";
}

UserDefaults::Error storageError(std::string_view what, const std::filesystem::path& path, const PosixError& error) {
    return {UserDefaults::Error::Kind::storage, fmt::format("{} {}: {}", what, path.string(), error.describe())};
}

// --- file access ---------------------------------------------------------------------------------

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The file's contents; nullopt when there is no file.
struct ReadResult {
    std::optional<std::string> text;
    bool tooLarge = false;
    struct stat status {};
};

std::expected<ReadResult, PosixError> readWholeFile(const std::filesystem::path& path, std::int64_t maximumFileBytes) {
    const auto& calls = systemCalls();
    ReadResult result;
    // A symbolic link to the file is followed (dotfile managers make them); the first write
    // replaces the link with the file itself.
    // Non-blocking, so that a FIFO in the file's place cannot hang the reader; it is refused
    // below like anything else that is not a regular file.
    UniqueFd fd(calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0));
    if (!fd) {
        if (errno == ENOENT) return result;
        return std::unexpected(PosixError::last());
    }
    if (calls.fstat(fd.get(), &result.status) != 0) return std::unexpected(PosixError::last());
    if (S_ISDIR(result.status.st_mode)) return std::unexpected(PosixError::fromErrno(EISDIR));
    if (!S_ISREG(result.status.st_mode)) return std::unexpected(PosixError::fromErrno(EINVAL));
    if (result.status.st_size > maximumFileBytes) {
        result.tooLarge = true;
        result.text = std::string();
        return result;
    }
    std::string text;
    text.resize(static_cast<std::size_t>(result.status.st_size));
    std::size_t done = 0;
    for (;;) {
        if (done == text.size()) text.resize(done + 4096);  // the file may have grown
        ssize_t got = calls.read(fd.get(), text.data() + done, text.size() - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(PosixError::last());
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
        if (done > static_cast<std::size_t>(maximumFileBytes)) {
            result.tooLarge = true;
            result.text = std::string();
            return result;
        }
    }
    text.resize(done);
    result.text = std::move(text);
    return result;
}

// Replaces `path` with `text` atomically (Files' whole-file replacement); `renamed` says whether
// the new contents are in place (a failed folder sync comes after the rename).
std::expected<void, PosixError> replaceFile(const std::filesystem::path& path, std::string_view text,
                                            bool& renamed) {
    return replaceFileAtomically(path, text, {}, 0600, &renamed);
}

// Creates the file's folder (private, 0700) when it is missing; parents are made as usual.
std::expected<void, PosixError> ensureFolder(const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return {};
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
    if (systemCalls().mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(PosixError::last());
    return {};
}

std::filesystem::path lockPath(const std::filesystem::path& file) {
    return file.parent_path() / (file.filename().string() + ".lock");
}

std::expected<FileLock, PosixError> lockFile(const std::filesystem::path& file) {
    const auto path = lockPath(file);
    UniqueFd fd(systemCalls().open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(PosixError::last());
    return FileLock::acquire(std::move(fd), LockMode::exclusive, LockWait::block);
}

}  // namespace

// --- Value ------------------------------------------------------------------------------------

std::optional<bool> UserDefaults::Value::boolValue() const {
    if (const bool* value = std::get_if<bool>(&storage_)) return *value;
    return std::nullopt;
}

std::optional<std::int64_t> UserDefaults::Value::integerValue() const {
    if (const auto* value = std::get_if<std::int64_t>(&storage_)) return *value;
    if (const auto* value = std::get_if<double>(&storage_)) {
        // 2^63 itself is out of range; every double below it converts exactly.
        if (std::isfinite(*value) && std::trunc(*value) == *value && *value >= -0x1p63 && *value < 0x1p63) {
            return static_cast<std::int64_t>(*value);
        }
    }
    return std::nullopt;
}

std::optional<double> UserDefaults::Value::doubleValue() const {
    if (const auto* value = std::get_if<double>(&storage_)) return *value;
    if (const auto* value = std::get_if<std::int64_t>(&storage_)) return static_cast<double>(*value);
    return std::nullopt;
}

bool operator==(const UserDefaults::Value& left, const UserDefaults::Value& right) {
    if (left.storage_.index() != right.storage_.index()) return false;
    if (const auto* number = std::get_if<double>(&left.storage_)) {
        double other = std::get<double>(right.storage_);
        return *number == other || (std::isnan(*number) && std::isnan(other));
    }
    return left.storage_ == right.storage_;
}

namespace {

void applyChange(UserDefaults::Dictionary& values, const detail::UserDefaultsChange& change) {
    switch (change.kind) {
        case detail::UserDefaultsChange::Kind::set: values.insert_or_assign(change.key, *change.value); break;
        case detail::UserDefaultsChange::Kind::remove: values.erase(change.key); break;
        case detail::UserDefaultsChange::Kind::replaceDomain: values = change.domain; break;
    }
}

// Values must be writable: every text (keys included) valid UTF-8.
std::expected<void, UserDefaults::Error> validate(std::string_view key, const UserDefaults::Value& value) {
    Json object = Json::object();
    object[std::string(key)] = encode(value);
    if (auto text = json::compact(object); !text) {
        return std::unexpected(UserDefaults::Error{UserDefaults::Error::Kind::invalidValue, text.error().message});
    }
    return {};
}

}  // namespace

// --- the store --------------------------------------------------------------------------------

void UserDefaults::writeNothingInThisProcess() { readOnlyProcess.store(true); }

bool UserDefaults::writesNothingInThisProcess() { return readOnlyProcess.load(); }

UserDefaults::UserDefaults() : loaded_(true) {}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

UserDefaults::~UserDefaults() = default;

void UserDefaults::setMaximumFileBytes(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    maximumFileBytes_ = bytes;
}

namespace {

detail::FileIdentity identityOf(const struct stat& status) {
    // The inode changes with every replacement and ctime with every rename and write, so a file
    // replaced by another process is noticed even when its size and mtime look the same.
    return {true, status.st_dev, status.st_ino, nanoseconds(status.st_mtim) ^ (nanoseconds(status.st_ctim) << 1),
            static_cast<std::int64_t>(status.st_size)};
}

detail::FileIdentity currentIdentity(const std::filesystem::path& file) {
    struct stat status {};
    if (systemCalls().fstatat(AT_FDCWD, file.c_str(), &status, 0) != 0) return {};
    return identityOf(status);
}

Decoded decodeRead(const ReadResult& read) {
    if (read.tooLarge) return Decoded{{}, true, 0};
    return decodeFile(*read.text);
}

struct Loaded {
    UserDefaults::Dictionary values;
    detail::FileIdentity identity;  // of the file the values came from ({} when none)
    // The values are all the file holds: it was read whole and decoded without damage (or there
    // is no file). A file read around, repaired or not read at all is read again before a write.
    bool whole = false;
};

// Reads the file while holding its lock. A damaged file is moved aside with one log line; with
// `writeBack`, its readable entries go into a fresh file at once. A damaged file that cannot be
// moved aside is an error: nothing may be written over it.
std::expected<Loaded, UserDefaults::Error> loadLocked(const std::filesystem::path& file, bool writeBack,
                                                      std::int64_t maximumFileBytes) {
    auto read = readWholeFile(file, maximumFileBytes);
    if (!read) return std::unexpected(storageError("cannot read", file, read.error()));
    if (!read->text) return Loaded{{}, {}, true};
    auto decoded = decodeRead(*read);
    if (!decoded.damaged) return Loaded{std::move(decoded.values), identityOf(read->status), true};
    auto movedTo = moveDamagedFileAside(file);
    Log::line("user-defaults-damaged", {{"file", file.string()},
                                        {"moved", movedTo ? movedTo->filename().string() : std::string("no")},
                                        {"kept", decoded.values.size()},
                                        {"skipped", decoded.skipped}});
    if (!movedTo) return std::unexpected(UserDefaults::Error{UserDefaults::Error::Kind::storage,
                                                             "cannot move aside the damaged " + file.string()});
    if (writeBack && !decoded.values.empty()) {
        bool renamed = false;
        if (auto text = encodeFile(decoded.values, maximumFileBytes)) (void)replaceFile(file, *text, renamed);
    }
    return Loaded{std::move(decoded.values), currentIdentity(file)};
}

// What stands at `path` (the link followed, as the reader's open does), for a line about a file
// that is not a regular one.
std::string_view kindOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return "unknown";
    switch (status.st_mode & S_IFMT) {
        case S_IFREG: return "file";
        case S_IFDIR: return "folder";
        case S_IFIFO: return "fifo";
        case S_IFSOCK: return "socket";
        case S_IFCHR: return "character-device";
        case S_IFBLK: return "block-device";
        default: return "unknown";
    }
}

// Reads the file for a reader: without the lock (replacements are atomic), except to repair a
// damaged file. Never fails: what cannot be read reads as empty.
Loaded loadForReading(const std::filesystem::path& file, std::int64_t maximumFileBytes) {
    auto read = readWholeFile(file, maximumFileBytes);
    if (!read) {
        Log::line("user-defaults-unreadable",
                  {{"file", file.string()}, {"error", read.error().describe()}, {"kind", kindOf(file)}});
        return {{}, currentIdentity(file)};
    }
    if (!read->text) return {{}, {}, true};
    auto decoded = decodeRead(*read);
    if (!decoded.damaged) return {std::move(decoded.values), identityOf(read->status), true};
    Loaded fallback{std::move(decoded.values), identityOf(read->status)};
    if (readOnlyProcess.load()) {
        // Nothing may be moved or rewritten: the readable entries serve this run.
        Log::line("user-defaults-damaged", {{"file", file.string()},
                                            {"moved", std::string("no (read-only)")},
                                            {"kept", fallback.values.size()},
                                            {"skipped", decoded.skipped}});
        return fallback;
    }
    auto lock = lockFile(file);
    if (!lock) return fallback;
    auto repaired = loadLocked(file, /*writeBack=*/true, maximumFileBytes);
    if (!repaired) return fallback;
    repaired->whole = false;
    return std::move(*repaired);
}

}  // namespace

void UserDefaults::refreshIfNeeded() const {
    if (file_.empty()) return;
    // The view already holds what is being written; the file changes under the write itself.
    if (writing_) return;
    if (loaded_ && currentIdentity(file_) == loadedIdentity_) return;
    auto loaded = loadForReading(file_, maximumFileBytes_);
    values_ = std::move(loaded.values);
    loadedIdentity_ = loaded.identity;
    viewIsFile_ = loaded.whole;
    for (const auto& change : pending_) applyChange(values_, change);
    loaded_ = true;
}

// Writes the pending changes, with writeMutex_ held and mutex_ not: the file is read, encoded and
// written while readers go on with the view. Under the file's lock, a file that is still the one
// this store last read or wrote holds the view without the pending changes, so the view is
// written as it is; a file another process changed since is read again and the pending changes
// are applied to it in order.
std::expected<void, UserDefaults::Error> UserDefaults::persist() {
    std::int64_t maximumFileBytes = 0;
    detail::FileIdentity viewIdentity;
    bool viewIsFile = false;
    {
        std::lock_guard lock(mutex_);
        if (file_.empty()) {
            pending_.clear();
            return {};
        }
        if (pending_.empty()) return {};
        // The changes stay in the view (pending_ keeps them over reloads) and never reach the file.
        if (readOnlyProcess.load()) return {};
        maximumFileBytes = maximumFileBytes_;
        viewIdentity = loadedIdentity_;
        viewIsFile = loaded_ && viewIsFile_;
        // From here on only this writer changes the view: readers neither reload nor wait.
        writing_ = true;
    }
    struct WriteEnds {
        UserDefaults& store;
        ~WriteEnds() {
            std::lock_guard lock(store.mutex_);
            store.writing_ = false;
        }
    } writeEnds{*this};

    const auto folder = file_.parent_path();
    if (auto made = ensureFolder(folder); !made) return std::unexpected(storageError("cannot create", folder, made.error()));
    auto lock = lockFile(file_);
    if (!lock) return std::unexpected(storageError("cannot lock", lockPath(file_), lock.error()));

    // What goes into the file: the view, or the file as it is now with the pending changes on top.
    std::optional<Dictionary> merged;
    detail::FileIdentity readIdentity = viewIdentity;
    if (!viewIsFile || currentIdentity(file_) != viewIdentity) {
        auto loaded = loadLocked(file_, /*writeBack=*/false, maximumFileBytes);
        if (!loaded) return std::unexpected(loaded.error());
        merged = std::move(loaded->values);
        readIdentity = loaded->identity;
        std::lock_guard view(mutex_);
        for (const auto& change : pending_) applyChange(*merged, change);
    }
    // While writing_ holds, values_ changes only here, after the write: reading it unlocked is safe.
    auto text = encodeFile(merged ? *merged : values_, maximumFileBytes);
    if (!text) return std::unexpected(text.error());
    bool renamed = false;
    auto replaced = replaceFile(file_, *text, renamed);
    {
        std::lock_guard view(mutex_);
        if (merged) values_ = std::move(*merged);
        loaded_ = true;
        viewIsFile_ = renamed;
        if (renamed) {
            // The file holds the changes now, even if syncing its folder failed.
            pending_.clear();
            loadedIdentity_ = currentIdentity(file_);
        } else {
            // The file is as it was read; the view is that file with the pending changes on top.
            loadedIdentity_ = readIdentity;
        }
    }
    if (!replaced) return std::unexpected(storageError("cannot write", file_, replaced.error()));
    return {};
}

// Every change goes this way, one writer at a time: under the view's lock, look at what it changes
// (nothing: done), apply it to the view and queue it for the file; write without that lock; then,
// without any lock, tell the observers.
std::expected<void, UserDefaults::Error> UserDefaults::commit(Change change) {
    std::unique_lock writer(writeMutex_);
    std::vector<std::string> changedKeys;
    {
        std::lock_guard lock(mutex_);
        refreshIfNeeded();
        switch (change.kind) {
            case Change::Kind::set: {
                auto found = values_.find(change.key);
                if (found == values_.end() || !(found->second == *change.value)) changedKeys.push_back(change.key);
                break;
            }
            case Change::Kind::remove:
                if (values_.contains(change.key)) changedKeys.push_back(change.key);
                break;
            case Change::Kind::replaceDomain: {
                std::set<std::string, std::less<>> keys;
                for (const auto& [key, value] : values_) {
                    auto other = change.domain.find(key);
                    if (other == change.domain.end() || !(other->second == value)) keys.insert(key);
                }
                for (const auto& [key, value] : change.domain) {
                    if (!values_.contains(key)) keys.insert(key);
                }
                changedKeys.assign(keys.begin(), keys.end());
                break;
            }
        }
        if (changedKeys.empty()) return {};
        applyChange(values_, change);
        pending_.push_back(std::move(change));
    }
    auto result = persist();
    if (!result && result.error().kind == Error::Kind::invalidValue) {
        // A change the file cannot hold (it would outgrow what the store reads back) would
        // fail every later write too: it never happened. The view is the file again with the
        // earlier unwritten changes on top.
        std::lock_guard lock(mutex_);
        pending_.pop_back();
        loaded_ = false;
        refreshIfNeeded();
        return result;
    }
    writer.unlock();
    notify(changedKeys);
    return result;
}

void UserDefaults::notify(const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    std::vector<ObserverEntry> observers;
    {
        std::lock_guard lock(observersMutex_);
        observers = observers_;
    }
    for (const auto& key : keys) {
        for (const auto& observer : observers) {
            if (!observer.key || *observer.key == key) observer.callback(key);
        }
    }
}

// --- reading ----------------------------------------------------------------------------------

std::optional<UserDefaults::Value> UserDefaults::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    refreshIfNeeded();
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    auto value = object(key);
    return value ? value->boolValue() : std::nullopt;
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
    auto value = object(key);
    return value ? value->integerValue() : std::nullopt;
}

std::optional<double> UserDefaults::number(std::string_view key) const {
    auto value = object(key);
    return value ? value->doubleValue() : std::nullopt;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

std::optional<UserDefaults::Value::Data> UserDefaults::data(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->data()) return std::nullopt;
    return *value->data();
}

std::optional<UserDefaults::Value::Array> UserDefaults::array(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->array()) return std::nullopt;
    return *value->array();
}

std::optional<UserDefaults::Dictionary> UserDefaults::dictionary(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->dictionary()) return std::nullopt;
    return *value->dictionary();
}

UserDefaults::Dictionary UserDefaults::persistentDomain() const {
    std::lock_guard lock(mutex_);
    refreshIfNeeded();
    return values_;
}

// --- changing ---------------------------------------------------------------------------------

std::expected<void, UserDefaults::Error> UserDefaults::set(std::string_view key, Value value) {
    if (auto valid = validate(key, value); !valid) return valid;
    return commit(Change{Change::Kind::set, std::string(key), std::move(value), {}});
}

std::expected<void, UserDefaults::Error> UserDefaults::remove(std::string_view key) {
    return commit(Change{Change::Kind::remove, std::string(key), std::nullopt, {}});
}

std::expected<void, UserDefaults::Error> UserDefaults::setPersistentDomain(Dictionary domain) {
    for (const auto& [key, value] : domain) {
        if (auto valid = validate(key, value); !valid) return valid;
    }
    return commit(Change{Change::Kind::replaceDomain, {}, std::nullopt, std::move(domain)});
}

std::expected<void, UserDefaults::Error> UserDefaults::synchronize() {
    std::lock_guard writer(writeMutex_);
    {
        std::lock_guard lock(mutex_);
        if (file_.empty()) return {};
        if (pending_.empty()) {
            loaded_ = false;
            refreshIfNeeded();
            return {};
        }
    }
    return persist();
}

// --- observing --------------------------------------------------------------------------------

UserDefaults::ObserverToken UserDefaults::observe(std::string key, Observer callback) {
    std::lock_guard lock(observersMutex_);
    const auto token = nextToken_++;
    observers_.push_back(ObserverEntry{token, std::move(key), std::move(callback)});
    return token;
}

UserDefaults::ObserverToken UserDefaults::observeAll(Observer callback) {
    std::lock_guard lock(observersMutex_);
    const auto token = nextToken_++;
    observers_.push_back(ObserverEntry{token, std::nullopt, std::move(callback)});
    return token;
}

void UserDefaults::removeObserver(ObserverToken token) {
    std::lock_guard lock(observersMutex_);
    std::erase_if(observers_, [token](const ObserverEntry& entry) { return entry.token == token; });
}

}  // namespace burlix
