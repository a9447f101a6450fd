// The attribute readers of the metadata sync, shared by the rewrite, the backfill, recovery and
// the tag writers.
#include <fcntl.h>

#include <cerrno>

#include "Burlix/clips/ClipMetadataSync.h"
#include "Platform/Log.h"
#include "Platform/XAttr.h"

namespace burlix::ClipMetadataSync {
namespace {

// One whole reading: names, then every value. None when something changed under the reader
// (the list or a value grew past every sized read, or an attribute vanished), so that the caller
// reads again.
std::expected<std::optional<Attributes>, SyncError> readOnce(int fd, int attempt) {
    auto names = XAttr::list(fd);
    if (!names) {
        if (names.error().code == ERANGE) return std::nullopt;
        return std::unexpected(SyncError::readFailed());
    }
    if (attributeReadHook) attributeReadHook(attempt);
    Attributes attributes;
    for (const std::string& name : *names) {
        auto value = XAttr::get(fd, name);
        if (!value) {
            if (value.error().code == ERANGE || value.error().code == ENODATA) return std::nullopt;
            return std::unexpected(SyncError::readFailed());
        }
        attributes.insert_or_assign(name, std::move(*value));
    }
    return std::optional<Attributes>(std::move(attributes));
}

}  // namespace

std::expected<Attributes, SyncError> checkedExtendedAttributes(const std::filesystem::path& path) {
    // Opening the file follows a final symbolic link to the clip itself, as the rewrite expects;
    // O_NONBLOCK keeps a fifo put in the clip's place from blocking the reader.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(SyncError::readFailed());
    for (int attempt = 1; attempt <= attributeReadAttempts; ++attempt) {
        auto reading = readOnce(fd.get(), attempt);
        if (!reading) return std::unexpected(reading.error());
        if (*reading) return std::move(**reading);
    }
    return std::unexpected(SyncError::readFailed());
}

std::expected<std::optional<std::string>, SyncError> checkedAccessControl(const std::filesystem::path& path) {
    auto control = XAttr::accessControl(path);
    if (!control) {
        const int error = control.error().code;
        if (error == ENOENT || error == ENOTSUP) return std::optional<std::string>();
        return std::unexpected(SyncError::readFailed());
    }
    if (control->textFreeFailed) Log::line("metadata-acl-text-free-failed");
    if (control->listFreeFailed) Log::line("metadata-acl-free-failed");
    return std::move(control->text);
}

}  // namespace burlix::ClipMetadataSync
