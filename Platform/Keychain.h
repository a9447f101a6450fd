#pragma once
// Keychain: the program's secrets (the OpenAI key), one per service name. Here a secret is a
// file of its own, `$XDG_CONFIG_HOME/burlix/<service>`, mode 0600 in a 0700 folder, written
// atomically and read without following a symbolic link. A file that is not the user's, not a
// regular file, or open to anyone else (any mode bit beyond 0600) is refused, never read: another
// user could have put it there to make the program send their key, or read it. Secrets are never
// logged here. Any thread; no shared state.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/Files.h"

namespace burlix::Keychain {

// "<folder>/<service>"; `folder` is "$XDG_CONFIG_HOME/burlix" unless a test gives another.
std::filesystem::path itemPath(std::string_view service, const std::filesystem::path& folder = {});

struct Lookup {
    enum class Status {
        found,    // `data` holds the secret as stored
        missing,  // no item
        refused,  // the item may not be used: `error` says why (EACCES, ELOOP, EPERM, EINVAL)
        failed,   // it could not be read: `error` says why
    };
    Status status = Status::missing;
    std::string data;
    int error = 0;
};

// The item's bytes, checked as above. A symbolic link in the item's place is ELOOP, a file of
// another owner or with a mode beyond 0600 EPERM, anything but a regular file EINVAL, an item
// over 64 KiB EFBIG (failed).
Lookup read(std::string_view service, const std::filesystem::path& folder = {});

// Replaces the item with `data` (0600; the folder made 0700 when missing).
std::expected<void, PosixError> store(std::string_view service, std::string_view data,
                                      const std::filesystem::path& folder = {});

// Removes the item; a missing item is no error.
std::expected<void, PosixError> remove(std::string_view service, const std::filesystem::path& folder = {});

}  // namespace burlix::Keychain
