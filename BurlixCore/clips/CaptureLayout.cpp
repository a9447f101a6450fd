#include "BurlixCore/clips/CaptureLayout.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "BurlixCore/support/TestRun.h"
#include "BurlixCore/clips/CaptureDiagnostics.h"
#include "BurlixCore/clips/SidecarFiles.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "Platform/Text.h"

namespace burlix::CaptureLayout {
namespace {

namespace fs = std::filesystem;

// Whether anything, a dangling symbolic link included, lies at `path`. An lstat that fails for
// another reason than absence counts as something being there: the move must not guess.
bool somethingExistsAt(const fs::path& path) {
    struct stat status {};
    if (systemCalls().lstat(path.c_str(), &status) == 0) return true;
    return errno != ENOENT;
}

std::optional<Uuid> uuidOf(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return Uuid::parse(value->get_ref<const std::string&>());
}

}  // namespace

fs::path metadataURL(const fs::path& clip) {
    fs::path name = clip.filename();
    name.replace_extension(".json");
    return clip.parent_path() / metadataFolderName / name;
}

std::optional<fs::path> clipURL(const fs::path& sidecar) {
    if (sidecar.extension() != ".json") return std::nullopt;
    const fs::path folder = sidecar.parent_path();
    if (folder.filename() != metadataFolderName) return std::nullopt;
    fs::path name = sidecar.stem();
    name += ".flac";
    return folder.parent_path() / name;
}

std::optional<json::Value> readSidecar(const fs::path& clip) { return SidecarFiles::readObject(metadataURL(clip)); }

namespace {

bool isRegularFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool holds(const fs::path& clip, const Uuid& detectionID) {
    if (!isRegularFile(clip)) return false;
    auto sidecar = readSidecar(clip);
    return sidecar && captureIDs(*sidecar).contains(detectionID);
}

bool isDayName(const fs::path& folder) {
    const std::string name = folder.filename().string();
    if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
    for (std::size_t index : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (name[index] < '0' || name[index] > '9') return false;
    }
    return true;
}

}  // namespace

fs::path locate(const fs::path& url, const std::optional<Uuid>& detectionID,
                const std::function<fs::path(const fs::path&)>& current) {
    const fs::path present = current ? current(url) : url;
    if (!detectionID) return present;
    if (holds(present, *detectionID)) return present;
    // The day folder of the recorded place: the clip's folder, or one or two levels up.
    fs::path day = url.parent_path();
    if (!isDayName(day)) day = day.parent_path();
    if (!isDayName(day)) day = day.parent_path();
    const fs::path name = url.filename();
    for (const char* subfolder : {"", "Horse Singles", "Routine", "Shadow Doubles", "Horse Singles/Speech"}) {
        const fs::path candidate = *subfolder ? day / subfolder / name : day / name;
        if (holds(candidate, *detectionID)) return candidate;
    }
    return url;
}

fs::path defaultClipsRoot() { return TestRun::documents() / clipLibraryName; }

std::vector<fs::path> clipFolders(const fs::path& clipsRoot) {
    constexpr int deepestClipFolder = 3;
    std::vector<fs::path> folders;
    std::error_code error;
    if (!fs::is_directory(fs::status(clipsRoot, error))) return folders;
    folders.push_back(clipsRoot);
    auto it = fs::recursive_directory_iterator(clipsRoot, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (it->is_symlink(ignored) || !it->is_directory(ignored) || it->path().filename().native().starts_with('.')) {
            it.disable_recursion_pending();
            continue;
        }
        folders.push_back(it->path());
        if (it.depth() + 1 >= deepestClipFolder) it.disable_recursion_pending();
    }
    return folders;
}

void moveClipFolderIntoDocuments() {
    const fs::path oldFolder = TestRun::home() / clipLibraryName;
    struct stat status {};
    if (systemCalls().lstat(oldFolder.c_str(), &status) != 0) return;
    const fs::path newFolder = defaultClipsRoot();
    if (somethingExistsAt(newFolder)) return;

    std::error_code creationError;
    fs::create_directories(newFolder.parent_path(), creationError);
    std::optional<PosixError> failure;
    if (creationError) {
        failure = PosixError::fromErrno(creationError.value());
    } else if (auto moved = moveWithoutReplacing(oldFolder, newFolder); !moved) {
        failure = moved.error();
    }
    if (failure) {
        Log::line(CaptureDiagnostics::message(CaptureDiagnostics::Operation::clipFolderMove, *failure, std::nullopt));
        return;
    }
    Log::line("clip-folder-moved");
}

std::set<Uuid> captureIDs(const json::Value& sidecar) {
    std::set<Uuid> identifiers;
    if (auto own = uuidOf(json::member(sidecar, "detectionID"))) identifiers.insert(*own);

    const json::Value* sequence = json::member(sidecar, "sequence");
    const json::Value* calls = sequence != nullptr ? json::member(*sequence, "calls") : nullptr;
    if (calls == nullptr || !calls->is_array()) return identifiers;
    for (const json::Value& call : *calls) {
        if (!call.is_object()) continue;
        const json::Value* captured = json::member(call, "captured");
        if (captured != nullptr && captured->is_boolean() && !captured->get<bool>()) continue;
        if (auto identifier = uuidOf(json::member(call, "detectionID"))) identifiers.insert(*identifier);
    }
    return identifiers;
}

bool isFLAC(const std::filesystem::path& path) { return text::asciiLowercased(path.extension().string()) == ".flac"; }

}  // namespace burlix::CaptureLayout
