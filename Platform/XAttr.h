#pragma once
// Extended attributes of files. The program's attribute names (such as
// "com.apple.metadata:_kMDItemUserTags") live in the user namespace: a name N is stored as
// "user." + N, and listing shows only user.* attributes, with that prefix removed.
//
// Path forms never follow a final symbolic link (the l*xattr calls); descriptor forms act on the
// open file. Values are byte strings. A missing attribute is ENODATA. Any thread.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Files.h"

namespace burlix::XAttr {

// How `set` treats an existing attribute: `any` creates or replaces, `create` fails with EEXIST
// when it exists, `replace` fails with ENODATA when it does not.
enum class SetMode { any, create, replace };

std::expected<std::string, PosixError> get(const std::filesystem::path& path, std::string_view name);
std::expected<std::string, PosixError> get(int fd, std::string_view name);

std::expected<void, PosixError> set(const std::filesystem::path& path, std::string_view name,
                                    std::string_view value, SetMode mode = SetMode::any);

// The size of the attribute's value in bytes, without reading it (so that an oversized value can
// be refused unread). A missing attribute is ENODATA.
std::expected<std::size_t, PosixError> size(const std::filesystem::path& path, std::string_view name);
std::expected<void, PosixError> set(int fd, std::string_view name, std::string_view value,
                                    SetMode mode = SetMode::any);

std::expected<void, PosixError> remove(const std::filesystem::path& path, std::string_view name);
std::expected<void, PosixError> remove(int fd, std::string_view name);

// The names of the user attributes, prefix removed, in the order the file system lists them.
std::expected<std::vector<std::string>, PosixError> list(const std::filesystem::path& path);
std::expected<std::vector<std::string>, PosixError> list(int fd);

// The access ACL of the file at `path` (a final symbolic link followed), as libacl's long text,
// only when it says more than the permission bits (`acl_equiv_mode`); none when it does not.
// Errors are the errno of the failed libacl call (ENOTSUP where the file system has no ACLs,
// ENOENT for a missing file). Freeing the ACL or its text cannot fail the reading; a failure to
// free either is reported in the result for the caller to log.
struct AccessControl {
    std::optional<std::string> text;
    bool textFreeFailed = false;
    bool listFreeFailed = false;
};
std::expected<AccessControl, PosixError> accessControl(const std::filesystem::path& path);

}  // namespace burlix::XAttr
