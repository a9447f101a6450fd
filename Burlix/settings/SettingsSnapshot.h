#pragma once
// SettingsSnapshot: the user's portable preferences as one JSON document. Sorts every
// user-defaults key into a class (boolean, number, JSON-stored, special, machine-local,
// system), filters a domain down to its portable part, checks every value against its rule,
// encodes a snapshot document from a domain, decodes one strictly from untrusted bytes, and
// restores a decoded snapshot into a store after writing a backup of what it held.
//
// No state of its own: the key sets are built once (std::call_once) and read-only afterwards;
// every operation may run on any thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Platform/UserDefaults.h"

namespace burlix::SettingsSnapshot {

using Preferences = UserDefaults::Dictionary;
using KeySet = std::set<std::string, std::less<>>;

// Why an operation failed. `invalid` is a broken rule, whose message the user sees after
// "Invalid Burlix settings snapshot: "; `refused` (the store would not write the result, which
// would outgrow what it reads back; nothing changed) and `notStored` (the store did not read
// back what was imported) carry a whole sentence for the user; the other kinds are failures of the JSON reader, writer or a
// record's decoding (`json`), of a file or folder (`file`), or of the store's synchronisation
// (`unavailable`), which callers report only generically.
struct Failure {
    enum class Kind { invalid, json, file, unavailable, refused, notStored };
    Kind kind = Kind::invalid;
    std::string message;
    // "Invalid Burlix settings snapshot: " + message for `invalid`; the message otherwise.
    std::string description() const;
    static Failure invalid(std::string message) { return {Kind::invalid, std::move(message)}; }
};

// Snapshot files larger than this are refused before anything is read into memory.
inline constexpr std::int64_t maximumFileBytes = 16 * 1024 * 1024;

// The application's bundle identifier, built into the program.
std::string bundleIdentifier();

const KeySet& booleanKeys();           // 40
const KeySet& numberKeys();            // 21
const KeySet& jsonKeys();              // 14, stored as JSON data
const KeySet& specialPreferenceKeys(); // 23, each with a rule of its own
const KeySet& knownPreferenceKeys();   // the four above: 98
const KeySet& machineLocalKeys();      // 24, never exported, kept by an import
// Keys beginning with "NS", "Apple", "com.apple." or "SU" (case-sensitive).
bool isSystemKey(std::string_view key);

// The known keys of `preferences` with their values; system and machine-local keys are left
// out; any other key fails with the unrecognised-keys message (count only, no names).
std::expected<Preferences, Failure> portablePreferences(const Preferences& preferences);

// The value rules: walks the filtered preferences and fails at the first entry that breaks
// its class's rule.
std::expected<void, Failure> validateNativePreferences(const Preferences& preferences);
// Checks one JSON-stored preference's bytes: the per-sound checks for "roviroSoundSettings",
// else that the bytes decode as the key's settings record.
std::expected<void, Failure> validateStructuredPreference(std::string_view key, std::string_view data);

// The snapshot document of `preferences` (normally the whole current domain), pretty-printed
// with sorted keys; `capturedAt` is `now`.
std::expected<std::string, Failure> encodedSnapshot(
    const Preferences& preferences,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The portable preferences of a snapshot file's bytes, ready to store (JSON-stored values as
// compact JSON data with sorted keys, holding only the members their record knows). Untrusted
// input: a duplicate key or nesting deeper than the strict reader allows counts as invalid JSON.
// A catch rate (a sound's "targetRecall", a recogniser's "popTargetRecall") must be one the
// model it serves admits (RoviroCalibration::admittedCatchRate): one that would let nothing
// through is invalid.
std::expected<Preferences, Failure> decode(std::string_view bytes);

// Replaces the portable preferences of `defaults` with `preferences` (as `decode` returns
// them), after writing a backup snapshot of the store's domain into `backupDirectory` (by
// default "Burlix/Settings Backups" in the Application Support folder). Machine-local and
// system keys keep their values; known keys the snapshot lacks are removed. Returns the backup
// file, once the store has read its file back and holds what was imported. An import the store
// refuses to write because it could not read the file back (16 MiB) is `refused`: store and
// backup folder stay as they were. A failure
// before the store is changed leaves store and folder as they were; a failed synchronisation
// (`unavailable`) or read-back (`notStored`) comes after the domain was set and the backup written.
std::expected<std::filesystem::path, Failure> restore(const Preferences& preferences, UserDefaults& defaults,
                                                      std::optional<std::filesystem::path> backupDirectory);

// The default backup folder.
std::filesystem::path defaultBackupDirectory();

}  // namespace burlix::SettingsSnapshot
