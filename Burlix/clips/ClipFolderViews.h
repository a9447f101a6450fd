#pragma once
// List views of clip folders: sorted by date modified, newest first, with the Comments column
// showing the clips' file comments. A folder's view lives in records named after it ("lsvC",
// "lsvp": binary property lists; "vSrn": a version) in its parent's ".DS_Store", written here
// through DSStoreFile. No file manager here reads them back or sorts on request, so a new folder
// is made plainly and stamped directly; day folders with the placeholder date 2001-01-01 get the
// present date.
//
// Every stamp and every creation of a folder runs on one serial queue (the read, change and write
// of one ".DS_Store" never overlap within the process); `make` and `apply` wait on it and must
// not be called from it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "BurlixCore/clips/ClipFileError.h"

namespace burlix::ClipFolderViews {

struct Result {
    std::int64_t written = 0;          // folders whose records were written
    std::optional<std::string> error;  // the last failure's diagnostics line
};

// A failed stamp: the error for diagnostics lines and a text for people.
struct StampError {
    ClipFileError error;
    std::string description;
};

// The view a folder without settings gets (a property-list dictionary as a JSON object).
nlohmann::json defaultView();
// Whether the view sorts by date modified, newest first, with the Comments column visible.
bool isRight(const nlohmann::json& view);
// The view with those settings forced and its scroll positions removed; all else kept.
nlohmann::json corrected(const nlohmann::json& view);
// The view with "columns" as a dictionary from identifier to column (the nine known columns).
nlohmann::json keyedByColumn(const nlohmann::json& view);

// Writes the view records of `folder` into its parent's ".DS_Store" (kept from the folder's own
// view, else the right sibling with the greatest name, else the default). True when written,
// false when they were already right. Errors: EPERM for a protected folder, a ".DS_Store" that
// cannot be read or parsed (left untouched), an encoding or write failure. Runs on the caller's
// thread; callers serialise through the queue.
std::expected<bool, StampError> stamp(const std::filesystem::path& folder);

// Day folders ("yyyy-MM-dd", ASCII digits) of `clips`, each followed by its own subfolders
// (hidden and protected ones left out), in name order.
std::vector<std::filesystem::path> clipFolders(const std::filesystem::path& clips);

// Gives `folder` and its parent, where either is a day folder or inside one, the present as
// modification date when theirs lies within 1 s of 2001-01-01 00:00:00 UTC. Failures ignored.
void wakePlaceholderDates(const std::filesystem::path& folder);

// Makes `folder` (with its parents) when it does not exist, and stamps it; an existing folder
// goes to `ensure`. Protected folders are left alone. Blocks until the folder exists.
void make(const std::filesystem::path& folder);
// Wakes placeholder dates now and stamps the folder later on the queue, once per run.
void ensure(const std::filesystem::path& folder);
// Stamps every folder of `clipFolders`, whether or not stamped before in this run; once `stop`
// is requested (a quit), no further folder.
Result apply(const std::filesystem::path& clips, std::stop_token stop = {});

}  // namespace burlix::ClipFolderViews
