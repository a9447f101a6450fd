#pragma once
// Helpers for tests of the trained-model slot: tiny models in folders laid out as the slot and
// the library keep them, told apart by their labels; the state file read back; the manifest
// writer that the application would install for recorded bindings.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/runtime/ModelBinding.h"
#include "BurlixCore/library/ModelSlot.h"
#include "BurlixCore/runtime/RoviroModelFixture.h"
#include "support/TestSupport.h"

namespace burlix::test {

// Installs an atomic manifest writer (temporary file, fsync, rename) for the test's lifetime.
class ManifestWriter {
public:
    ManifestWriter() {
        RoviroModel::writeManifestAtomically = [](std::string_view bytes,
                                                  const std::filesystem::path& path) -> std::expected<void, PosixError> {
            const auto temporary = path.parent_path() / (".binding-" + path.filename().string());
            const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) return std::unexpected(PosixError::last());
            const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                                 ::fsync(fd) == 0;
            ::close(fd);
            if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) return std::unexpected(PosixError::fromErrno(EIO));
            return {};
        };
    }
    ~ManifestWriter() { RoviroModel::writeManifestAtomically = nullptr; }
    ManifestWriter(const ManifestWriter&) = delete;
    ManifestWriter& operator=(const ManifestWriter&) = delete;
};

// A model whose labels are "silence" and `tag`, so that a loaded model tells which one it is.
inline ModelFixture taggedModel(const std::string& tag, std::optional<std::string> name = std::nullopt) {
    auto fixture = constantModel({"silence", tag}, {0.0F, 1.0F});
    if (name) fixture.manifest["name"] = *name;
    return fixture;
}

struct ModelFolderOptions {
    std::optional<std::string> name = {};
    bool bound = false;                 // record "weightsSHA256" in the manifest
    std::optional<std::string> card = {};  // "card.json" bytes
};

// Writes the model files (and card) of `tag` into `folder` under the slot's file names.
inline void writeModelFolder(const std::filesystem::path& folder, const std::string& tag,
                             const ModelFolderOptions& options = {}) {
    std::filesystem::create_directories(folder);
    auto fixture = taggedModel(tag, options.name);
    if (options.bound) fixture.manifest["weightsSHA256"] = ModelBinding::digest(fixture.weights);
    fixture.write(folder, "RoviroTrainedModel");
    if (options.card) writeFile(folder / "card.json", *options.card);
}

// The tag of a loaded tagged model ("" when it is not one).
inline std::string tagOf(const std::shared_ptr<RoviroModel>& model) {
    if (!model || model->labels().size() != 2) return "";
    return model->labels()[1];
}

inline std::string tagOfLoad(const std::expected<std::shared_ptr<RoviroModel>, RoviroModelFailure>& loaded) {
    if (!loaded) return "failed: " + describe(loaded.error());
    return tagOf(*loaded);
}

inline nlohmann::json stateJSON(const std::filesystem::path& root) {
    return nlohmann::json::parse(readFile(root / "slot.json"));
}

inline ModelSlot::State stateOf(const std::filesystem::path& root) {
    auto state = ModelSlot::State::fromJSON(stateJSON(root));
    EXPECT_TRUE(state.has_value());
    return state ? *state : ModelSlot::State{};
}

// The names of the entries of `folder`, sorted; empty when it does not exist.
inline std::vector<std::string> entriesOf(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string lowercased(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

inline void corruptOneByte(const std::filesystem::path& path) {
    std::string bytes = readFile(path);
    ASSERT_FALSE(bytes.empty());
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
    writeFile(path, bytes);
}

template <typename T>
void expectFailure(const std::expected<T, RoviroModelFailure>& result, const RoviroModelFailure& expected) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(describe(result.error()), describe(expected));
}

}  // namespace burlix::test
