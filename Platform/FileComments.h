#pragma once
// File comments: the one-line text a file manager shows in its Comments column, kept in the
// freedesktop "user.xdg.comment" extended attribute. Symbolic links are never followed: a
// comment set on a link's path fails (the user namespace refuses attributes on links), so a
// link planted in a clip folder cannot redirect a comment onto another file. Any thread.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Files.h"

namespace burlix::FileComments {

// The attribute name as XAttr takes it (stored as "user.xdg.comment").
inline constexpr std::string_view attributeName = "xdg.comment";

// Sets the comment of the file or folder at `path`, replacing any earlier one. Errors: the
// errno of setxattr(2) (ENOENT, EPERM for a symbolic link, E2BIG or ENOSPC when the file
// system will not hold the text, ENOTSUP without user attributes).
std::expected<void, PosixError> set(const std::filesystem::path& path, std::string_view text);

// The comment of the file or folder at `path`; no value when it has none.
std::expected<std::optional<std::string>, PosixError> get(const std::filesystem::path& path);

}  // namespace burlix::FileComments
