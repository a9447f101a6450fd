#include "Burlix/app/ClipMaintenanceCommands.h"

#include <algorithm>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Dispatch.h"

namespace burlix::ClipMaintenanceCommands {

namespace fs = std::filesystem;

namespace {

// The names in a folder sorted ascending and joined by ", "; nothing when it cannot be listed.
std::string listing(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        names.push_back(entry->path().filename().string());
    }
    if (error) return {};
    std::ranges::sort(names);
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

}  // namespace

void restoreTags(const json::Value& request, std::function<void(json::Value)> done) {
    const auto snapshot = request.find("snapshot");
    if (snapshot == request.end() || !snapshot->is_string()) {
        const fs::path folder = ClipMetadataSync::snapshotFolder();
        done(BurlixControlServer::failure("snapshot: a path; in " + folder.string() + ": " + listing(folder)));
        return;
    }
    const fs::path path = TestRun::expandingTilde(snapshot->get_ref<const std::string&>());
    const bool apply = BurlixControlServer::boolean(request, "apply").value_or(false);
    std::optional<std::set<std::string>> names;
    if (BurlixControlServer::boolean(request, "tagsOnly").value_or(false)) {
        names = std::set<std::string>{FinderTags::attributeName};
    }
    // Every clip is read and perhaps written under its folder's lock: never on the main actor.
    std::thread([path, names = std::move(names), apply, done = std::move(done)] {
        auto result = ClipMetadataSync::restoreXattrs(path, CaptureLayout::defaultClipsRoot(), names, apply);
        MainActor::async([result = std::move(result), apply, done] {
            if (!result) {
                done(BurlixControlServer::failure("couldn't read that snapshot"));
                return;
            }
            done(json::Value{{"ok", result->failed == 0},
                             {"applied", apply},
                             {"differing", result->differing},
                             {"restored", result->restored},
                             {"missing", result->missing},
                             {"failed", result->failed}});
        });
    }).detach();
}

}  // namespace burlix::ClipMaintenanceCommands
