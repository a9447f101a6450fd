#pragma once
// UserDefaults: the user's preferences, a typed key-value store.
//
// Values are Booleans, integers (64-bit), doubles, strings, data (raw bytes), arrays and
// dictionaries, and the kinds stay distinct: a Boolean never reads as a number nor a number as
// a Boolean, data never reads as a string. A typed read of a value of another kind is absent.
//
// A file-backed store keeps one JSON file (data as base64 under a type tag). The application
// and a command-line mode may change it at the same time: every change is a read-modify-write
// of the file under an exclusive `flock` of "<file>.lock" beside it, and the file is replaced
// atomically (temporary file, sync, rename, folder sync), so each process's changes survive
// and a reader never sees half a file. Reads notice a file replaced by another process and
// reload it. A damaged file is moved aside ("<file>.damaged-<UUID>"), its readable entries are
// kept, one log line says so, and the store goes on: it never fails for good.
//
// When the file cannot be written, a change still takes effect in memory, the call reports the
// failure, and the change is written with the next change or `synchronize()`. A change that
// would make the file larger than the store reads back (16 MiB, `defaultMaximumFileBytes`) is
// refused as an invalid value instead: it takes no effect and no observer hears of it.
//
// Thread-safety: every member function may be called from any thread. One mutex guards the
// state and is never held while the file is read or written, nor while observers run: a reader
// is never held up by another thread's write, however large the file. Changes are made one at a
// time (a second mutex), each written before the next is looked at. A change whose file is still
// the one the store last read or wrote is written without reading that file again.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace burlix {

namespace detail {
struct UserDefaultsChange;  // one change not yet in the file; defined with the store

// One version of a file as the file system reports it: a replaced file has a new inode, a
// rewritten one new times or size. `exists` false: no file.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t times = 0;  // modification and status-change times, mixed
    std::int64_t size = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
}  // namespace detail

class UserDefaults {
public:
    // One stored value (a property-list value).
    class Value {
    public:
        enum class Kind { boolean, integer, real, string, data, array, dictionary };
        using Data = std::vector<std::uint8_t>;
        using Array = std::vector<Value>;
        using Dictionary = std::map<std::string, Value, std::less<>>;

        Value(bool value) : storage_(value) {}
        template <typename T>
            requires std::is_integral_v<T> && (!std::is_same_v<T, bool>) && (!std::is_same_v<T, char>)
        Value(T value) : storage_(static_cast<std::int64_t>(value)) {}
        Value(double value) : storage_(value) {}
        Value(std::string value) : storage_(std::move(value)) {}
        Value(std::string_view value) : storage_(std::string(value)) {}
        Value(const char* value) : storage_(std::string(value)) {}
        Value(Data value) : storage_(std::move(value)) {}
        Value(Array value) : storage_(std::move(value)) {}
        Value(Dictionary value) : storage_(std::move(value)) {}

        Kind kind() const { return static_cast<Kind>(storage_.index()); }

        // Typed views: absent (or null) when the value is of another kind, with two widenings
        // between numbers: an integer reads as a double, and a double that is a whole number
        // within the 64-bit range reads as an integer.
        std::optional<bool> boolValue() const;
        std::optional<std::int64_t> integerValue() const;
        std::optional<double> doubleValue() const;
        const std::string* string() const { return std::get_if<std::string>(&storage_); }
        const Data* data() const { return std::get_if<Data>(&storage_); }
        const Array* array() const { return std::get_if<Array>(&storage_); }
        const Dictionary* dictionary() const { return std::get_if<Dictionary>(&storage_); }

        // Equal kinds and equal contents (a double NaN equals itself here, so that a stored
        // value always equals what is read back).
        friend bool operator==(const Value& left, const Value& right);

    private:
        std::variant<bool, std::int64_t, double, std::string, Data, Array, Dictionary> storage_;
    };
    using Dictionary = Value::Dictionary;

    struct Error {
        enum class Kind {
            invalidValue,  // a text that is not valid UTF-8, or a file over the limit; nothing was changed
            storage,       // the file could not be read or written; see the class comment
        };
        Kind kind;
        std::string message;
    };

    // The application's store (defined with the application's folders, not here): under a test
    // run the file is TestRun::home()/".config/burlix/defaults.json", else
    // Paths::configHome()/"burlix/defaults.json".
    static UserDefaults& standard();

    // An in-memory store, for tests and tools: nothing is read or written.
    UserDefaults();
    // A store backed by `file`. The folder is created (0700) on the first write; the file and
    // its lock file are private (0600). Nothing is read until the first access.
    explicit UserDefaults(std::filesystem::path file);
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;
    ~UserDefaults();

    // For the command-line modes that promise to write nothing: from this call on, no store of
    // this process creates, locks, renames or rewrites any file. A damaged file is read around
    // (its unreadable entries are ignored for the run, the file stays as it is) and changes take
    // effect in memory only, reported as success. Cannot be undone. Any thread.
    static void writeNothingInThisProcess();
    static bool writesNothingInThisProcess();

    // The file, or empty for an in-memory store.
    const std::filesystem::path& file() const { return file_; }

    // A defaults file is a few kilobytes; anything near this is not one. One limit for reading
    // and writing, so that a store never writes what it cannot read back.
    static constexpr std::int64_t defaultMaximumFileBytes = 16 * 1024 * 1024;
    // A smaller limit for this store, so that tests of the limit need no file of 16 MiB; the
    // application keeps the default. A file already read stays read. Takes mutex_.
    void setMaximumFileBytes(std::int64_t bytes);

    // --- reading (absent when missing or of another kind) ---
    std::optional<Value> object(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;  // a double, or an integer widened
    std::optional<std::string> string(std::string_view key) const;
    std::optional<Value::Data> data(std::string_view key) const;
    std::optional<Value::Array> array(std::string_view key) const;
    std::optional<Dictionary> dictionary(std::string_view key) const;

    // --- changing ---
    // Stores `value` under `key`, then calls the observers. See the class comment for errors.
    std::expected<void, Error> set(std::string_view key, Value value);
    // Removes `key` (nothing happens when it is absent), then calls the observers.
    std::expected<void, Error> remove(std::string_view key);

    // The whole domain: every key and value.
    Dictionary persistentDomain() const;
    // Replaces the whole domain with `domain`, in one write; observers are called for every key
    // whose value changed, was added or was removed.
    std::expected<void, Error> setPersistentDomain(Dictionary domain);

    // Writes changes that an earlier failure left in memory and reloads the file. Succeeds when
    // everything this store holds is in the file.
    std::expected<void, Error> synchronize();

    // --- observing ---
    // `callback` runs with the key after a change of `key` (or, for `observeAll`, of any key)
    // was made through this store and written (or its write failed), on the thread that made
    // the change, with no lock held; it may read and change the store. Storing the value a key
    // already has, or removing an absent key, is no change. A callback removed while
    // a change is being reported on another thread may still run once for that change.
    using ObserverToken = std::uint64_t;
    using Observer = std::function<void(std::string_view key)>;
    ObserverToken observe(std::string key, Observer callback);
    ObserverToken observeAll(Observer callback);
    void removeObserver(ObserverToken token);

private:
    using Change = detail::UserDefaultsChange;

    // Applies, writes and reports one change; takes writeMutex_ and briefly mutex_, then calls
    // observers without either.
    std::expected<void, Error> commit(Change change);
    // With mutex_ held: reload a file that changed since it was read (not while a write is under way).
    void refreshIfNeeded() const;
    // With writeMutex_ held and mutex_ not: write the pending changes.
    std::expected<void, Error> persist();
    // Without any lock held.
    void notify(const std::vector<std::string>& keys);

    const std::filesystem::path file_;
    // Held by the one change being made (and by synchronize) from its look at the view to the end
    // of its write; taken before mutex_, never while holding it.
    std::mutex writeMutex_;
    mutable std::mutex mutex_;
    // A write is under way: values_ changes only by that writer, readers neither reload nor wait.
    bool writing_ = false;  // guarded by mutex_
    // What the file held when last read or written, with the unwritten changes applied on top.
    mutable Dictionary values_;
    mutable bool loaded_ = false;
    mutable detail::FileIdentity loadedIdentity_;
    // The view without the pending changes is exactly the file at loadedIdentity_ (read whole, or
    // written by this store): a write need not read the file again while it is still that one.
    mutable bool viewIsFile_ = false;
    // Changes made here that are not yet in the file, oldest first.
    mutable std::vector<Change> pending_;
    std::int64_t maximumFileBytes_ = defaultMaximumFileBytes;  // guarded by mutex_

    std::mutex observersMutex_;
    struct ObserverEntry {
        ObserverToken token;
        std::optional<std::string> key;  // nullopt: every key
        Observer callback;
    };
    std::vector<ObserverEntry> observers_;  // guarded by observersMutex_
    ObserverToken nextToken_ = 1;           // guarded by observersMutex_
};

}  // namespace burlix
