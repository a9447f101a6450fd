#pragma once
// ScratchFolder: a private temporary folder for the files the tools' helper programs write
// (espeak-ng's speech, the encoder's input), removed with everything in it when the object goes.
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace burlix::tools {

class ScratchFolder {
public:
    // Throws std::runtime_error when the folder cannot be made; `stem` names it.
    explicit ScratchFolder(const std::string& stem) {
        std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a scratch folder: " + std::string(std::strerror(errno)));
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace burlix::tools
