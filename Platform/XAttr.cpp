#include "Platform/XAttr.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/xattr.h>

#include <cerrno>

namespace burlix::XAttr {
namespace {

constexpr std::string_view userPrefix = "user.";
// A value or name list that keeps growing between the size query and the read is read again,
// but not for ever.
constexpr int sizedReadAttempts = 8;

std::string storedName(std::string_view name) {
    std::string stored(userPrefix);
    stored.append(name);
    return stored;
}

int setFlags(SetMode mode) {
    switch (mode) {
        case SetMode::any: return 0;
        case SetMode::create: return XATTR_CREATE;
        case SetMode::replace: return XATTR_REPLACE;
    }
    return 0;
}

// Runs a size query then a read into a buffer of that size, again when the data grew in between
// (ERANGE). `call(buffer, size)` is one getxattr or listxattr call.
template <typename Call>
std::expected<std::string, PosixError> readSized(Call call) {
    for (int attempt = 0; attempt < sizedReadAttempts; ++attempt) {
        ssize_t size = call(nullptr, 0);
        if (size < 0) return std::unexpected(PosixError::last());
        if (size == 0) return std::string();
        std::string buffer(static_cast<size_t>(size), '\0');
        ssize_t got = call(buffer.data(), buffer.size());
        if (got >= 0) {
            buffer.resize(static_cast<size_t>(got));
            return buffer;
        }
        if (errno != ERANGE) return std::unexpected(PosixError::last());
    }
    return std::unexpected(PosixError{ERANGE});
}

std::vector<std::string> userNames(const std::string& nameList) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < nameList.size()) {
        size_t end = nameList.find('\0', start);
        if (end == std::string::npos) end = nameList.size();
        std::string_view name(nameList.data() + start, end - start);
        if (name.size() > userPrefix.size() && name.starts_with(userPrefix)) {
            names.emplace_back(name.substr(userPrefix.size()));
        }
        start = end + 1;
    }
    return names;
}

std::expected<void, PosixError> checked(int result) {
    if (result != 0) return std::unexpected(PosixError::last());
    return {};
}

}  // namespace

std::expected<std::string, PosixError> get(const std::filesystem::path& path, std::string_view name) {
    const std::string stored = storedName(name);
    return readSized([&](char* buffer, size_t size) { return lgetxattr(path.c_str(), stored.c_str(), buffer, size); });
}

std::expected<std::size_t, PosixError> size(const std::filesystem::path& path, std::string_view name) {
    const ssize_t size = lgetxattr(path.c_str(), storedName(name).c_str(), nullptr, 0);
    if (size < 0) return std::unexpected(PosixError::last());
    return static_cast<std::size_t>(size);
}

std::expected<std::string, PosixError> get(int fd, std::string_view name) {
    const std::string stored = storedName(name);
    return readSized([&](char* buffer, size_t size) { return fgetxattr(fd, stored.c_str(), buffer, size); });
}

std::expected<void, PosixError> set(const std::filesystem::path& path, std::string_view name,
                                    std::string_view value, SetMode mode) {
    return checked(lsetxattr(path.c_str(), storedName(name).c_str(), value.data(), value.size(), setFlags(mode)));
}

std::expected<void, PosixError> set(int fd, std::string_view name, std::string_view value, SetMode mode) {
    return checked(fsetxattr(fd, storedName(name).c_str(), value.data(), value.size(), setFlags(mode)));
}

std::expected<void, PosixError> remove(const std::filesystem::path& path, std::string_view name) {
    return checked(lremovexattr(path.c_str(), storedName(name).c_str()));
}

std::expected<void, PosixError> remove(int fd, std::string_view name) {
    return checked(fremovexattr(fd, storedName(name).c_str()));
}

std::expected<std::vector<std::string>, PosixError> list(const std::filesystem::path& path) {
    auto names = readSized([&](char* buffer, size_t size) { return llistxattr(path.c_str(), buffer, size); });
    if (!names) return std::unexpected(names.error());
    return userNames(*names);
}

std::expected<std::vector<std::string>, PosixError> list(int fd) {
    auto names = readSized([&](char* buffer, size_t size) { return flistxattr(fd, buffer, size); });
    if (!names) return std::unexpected(names.error());
    return userNames(*names);
}

std::expected<AccessControl, PosixError> accessControl(const std::filesystem::path& path) {
    acl_t list = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (list == nullptr) return std::unexpected(PosixError::last());
    AccessControl result;
    std::optional<PosixError> failure;
    const int equivalent = acl_equiv_mode(list, nullptr);
    if (equivalent < 0) {
        failure = PosixError::last();
    } else if (equivalent > 0) {
        char* text = acl_to_text(list, nullptr);
        if (text == nullptr) {
            failure = PosixError::last();
        } else {
            result.text = std::string(text);
            result.textFreeFailed = acl_free(text) != 0;
        }
    }
    result.listFreeFailed = acl_free(list) != 0;
    if (failure) return std::unexpected(*failure);
    return result;
}

}  // namespace burlix::XAttr
