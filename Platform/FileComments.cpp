#include "Platform/FileComments.h"

#include <cerrno>

#include "Platform/XAttr.h"

namespace burlix::FileComments {

std::expected<void, PosixError> set(const std::filesystem::path& path, std::string_view text) {
    return XAttr::set(path, attributeName, text);
}

std::expected<std::optional<std::string>, PosixError> get(const std::filesystem::path& path) {
    auto value = XAttr::get(path, attributeName);
    if (value) return std::optional<std::string>(std::move(*value));
    if (value.error().code == ENODATA) return std::optional<std::string>();
    return std::unexpected(value.error());
}

}  // namespace burlix::FileComments
