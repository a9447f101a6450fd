#include "Platform/Bundle.h"


#include <system_error>

namespace burlix::Bundle {
namespace {

std::filesystem::path executableFolder() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) return {};
    return executable.parent_path();
}

// A relative path that stays inside the folder it is appended to.
bool staysInside(std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos) return false;
    std::filesystem::path path(relative);
    if (path.is_absolute() || path.has_root_name()) return false;
    for (const auto& component : path) {
        if (component == "..") return false;
    }
    return true;
}

}  // namespace

const std::vector<std::filesystem::path>& resourceFolders() {
    static const std::vector<std::filesystem::path> folders = [] {
        std::vector<std::filesystem::path> result;
        if (auto folder = executableFolder(); !folder.empty()) {
            result.push_back(folder / "resources");
            result.push_back((folder / ".." / "share" / "burlix").lexically_normal());
        }
        result.emplace_back(detail::kSourceResourcesFolder);
        return result;
    }();
    return folders;
}

std::optional<std::filesystem::path> resource(std::span<const std::filesystem::path> folders,
                                              std::string_view name, std::string_view extension,
                                              std::string_view subfolder) {
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
    if (extension.find('/') != std::string_view::npos) return std::nullopt;
    if (!staysInside(name) || !staysInside(extension) || !staysInside(subfolder)) return std::nullopt;
    std::string fileName(name);
    if (!extension.empty()) {
        fileName += '.';
        fileName += extension;
    }
    for (const auto& folder : folders) {
        auto candidate = subfolder.empty() ? folder / fileName : folder / std::filesystem::path(subfolder) / fileName;
        std::error_code error;
        if (std::filesystem::exists(candidate, error)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> resource(std::string_view name, std::string_view extension,
                                              std::string_view subfolder) {
    return resource(resourceFolders(), name, extension, subfolder);
}

std::optional<std::string> infoValue(std::string_view key) {
    for (std::size_t i = 0; i < detail::kBuildFactsCount; ++i) {
        const auto& [factKey, factValue] = detail::kBuildFacts[i];
        if (key == factKey) {
            if (factValue == nullptr || factValue[0] == '\0') return std::nullopt;
            return std::string(factValue);
        }
    }
    return std::nullopt;
}

}  // namespace burlix::Bundle
