#pragma once
// TriggerLogCredential: this device's key for the trigger-log service. The client makes a random
// key itself, registers only its SHA-256 with the service under a name the user picks, keeps the
// key in a private token file beside the outbox, and presents it as a bearer token afterwards.
// An empty key (no file, unreadable, blank) means "not registered" everywhere.
//
// No in-memory state: operations over the token file and the "triggerLogName" preference. The
// network operations block the calling thread (at most the 60-second time-out each) and never
// run on the main thread or the trigger log's queue; they never throw, retry or log, and answer
// with the text the settings row shows. Concurrent registrations: the last to save wins; the
// file is replaced atomically, so a reader sees the old key or the new one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace burlix::TriggerLogCredential {

inline constexpr const char* nameKey = "triggerLogName";

// The service's base address: BURLIX_TRIGGER_LOG_URL when set (tests, private services), else the
// address the build was configured with (an address under .invalid that never answers until the
// service's address is known).
std::string endpoint();

// The enrolment token sent with every registration, fixed when the build is configured.
std::string_view enrollToken();

// Application Support + "Burlix/Trigger Log/token".
std::filesystem::path file();

// The stored key with white space and line ends trimmed; empty when there is none.
std::string read();

// Stores `key` (0600 from the first byte, replaced atomically; folders made on demand); true on
// success. An empty key removes the file and is always true.
bool save(std::string_view key);

// The registered device name ("triggerLogName"), or empty.
std::string name();

// `name` as the service gets it: spaces become "-", then only letters, numbers (any script), "-",
// "_" and "." are kept; none when nothing is left. Neither trimmed nor shortened.
std::optional<std::string> cleanedName(std::string_view name);

// A new random key: 32 bytes in URL-safe Base64 without padding (43 characters).
std::string makeKey();
// The digest the service keeps: SHA-256 of the key's text, 64 lower-case hexadecimal digits.
std::string keyDigest(std::string_view key);

// Registers a fresh key under the cleaned name ("burlix/register"); on status 200 stores the key
// and the name. Returns "Registered as NAME", "Name required", "Registration failed (...)", ...
std::string registerDevice(std::string_view name);

// Asks the service to rename this device ("burlix/rename"); on 200 stores the name.
std::string rename(std::string_view name);

// Stores the name the service has for this key ("burlix/whoami"), as sent; silent on failure and
// without a request when no key is stored.
void refreshName();

}  // namespace burlix::TriggerLogCredential
