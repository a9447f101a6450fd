#include "BurlixCore/clips/CaptureLayout.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "BurlixCore/support/TestRun.h"
#include "BurlixCore/clips/CaptureDiagnostics.h"
#include "Platform/Files.h"
#include "Platform/Log.h"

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

const json::Value* member(const json::Value& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace

fs::path metadataURL(const fs::path& clip) {
    fs::path name = clip.filename();
    name.replace_extension(".json");
    return clip.parent_path() / metadataFolderName / name;
}

fs::path defaultClipsRoot() { return TestRun::documents() / clipLibraryName; }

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
    if (auto own = uuidOf(member(sidecar, "detectionID"))) identifiers.insert(*own);

    const json::Value* sequence = member(sidecar, "sequence");
    const json::Value* calls = sequence != nullptr ? member(*sequence, "calls") : nullptr;
    if (calls == nullptr || !calls->is_array()) return identifiers;
    for (const json::Value& call : *calls) {
        if (!call.is_object()) continue;
        const json::Value* captured = member(call, "captured");
        if (captured != nullptr && captured->is_boolean() && !captured->get<bool>()) continue;
        if (auto identifier = uuidOf(member(call, "detectionID"))) identifiers.insert(*identifier);
    }
    return identifiers;
}

}  // namespace burlix::CaptureLayout
