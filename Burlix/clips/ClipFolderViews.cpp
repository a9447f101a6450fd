#include "Burlix/clips/ClipFolderViews.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/clips/DSStoreFile.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureDiagnostics.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "Platform/PropertyList.h"
#include "Platform/Uuid.h"

namespace burlix::ClipFolderViews {
namespace {

namespace fs = std::filesystem;
using JSON = nlohmann::json;

SerialQueue& queue() {
    static SerialQueue shared(std::string(Bundle::identifier) + ".folder-views");
    return shared;
}

// Standardised paths of the folders made or stamped during this run; touched on the queue only.
// Never destroyed: made after the queue, it would go before the queue's destructor has waited
// for the work still using it at exit.
std::set<std::string>& settled() {
    static std::set<std::string>& paths = *new std::set<std::string>();
    return paths;
}

std::string standardised(const fs::path& folder) { return folder.lexically_normal().string(); }

JSON column(const char* identifier, bool ascending, bool visible, int width) {
    return JSON{{"identifier", identifier}, {"ascending", ascending}, {"visible", visible}, {"width", width}};
}

JSON defaultColumns() {
    return JSON::array({column("name", true, true, 314), column("ubiquity", false, false, 35),
                        column("dateModified", false, true, 181), column("dateCreated", false, false, 181),
                        column("size", false, true, 97), column("kind", true, true, 115),
                        column("label", true, false, 100), column("version", true, false, 75),
                        column("comments", true, true, 272), column("dateLastOpened", false, false, 200),
                        column("shareOwner", false, false, 200), column("shareLastEditor", false, false, 200),
                        column("dateAdded", false, false, 181), column("invitationStatus", false, false, 210)});
}

bool isArrayOfObjects(const JSON& value) {
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const JSON& item) { return item.is_object(); });
}

const JSON* firstColumn(const JSON& columns, const char* identifier) {
    for (const JSON& item : columns) {
        const auto found = item.find("identifier");
        if (found != item.end() && found->is_string() && *found == identifier) return &item;
    }
    return nullptr;
}

bool flagIs(const JSON* item, const char* key, bool wanted) {
    if (item == nullptr) return false;
    const auto found = item->find(key);
    return found != item->end() && found->is_boolean() && found->get<bool>() == wanted;
}

// The view held by an "lsvC" record: a blob of at least 4 bytes whose rest is a dictionary.
std::optional<JSON> viewOf(const DSStoreFile::Record& record) {
    if (record.type != "blob" || record.value.size() < 4) return std::nullopt;
    auto parsed = PropertyList::value(std::string_view(record.value).substr(4));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

StampError posixFailure(int code, std::string what) { return {ClipFileError::posix(code), std::move(what)}; }
StampError otherFailure(std::string what) { return {ClipFileError{ClipFileError::Domain::other, 1}, std::move(what)}; }

std::string diagnostics(CaptureDiagnostics::Operation operation, const StampError& failure) {
    return CaptureDiagnostics::message(operation, failure.error, std::nullopt);
}

// No file manager here sorts on request: the records written are the whole of the view.
void askToSort(const fs::path&) {}

void stampOnQueue(const fs::path& folder, bool onlyOnce) {
    CPULedger::shared().measure(CPULedger::clipSaving, [&] {
        const bool fresh = settled().insert(standardised(folder)).second;
        if (onlyOnce && !fresh) return;
        const auto stamped = stamp(folder);
        if (!stamped) {
            Log::line(diagnostics(CaptureDiagnostics::Operation::clipFolderView, stamped.error()));
        } else if (*stamped) {
            askToSort(folder);
        }
    });
}

}  // namespace

JSON defaultView() {
    return JSON{{"axTextSize", 16.0},       {"calculateAllSizes", false}, {"columns", defaultColumns()},
                {"iconSize", 16.0},         {"showIconPreview", true},    {"sortColumn", "dateModified"},
                {"textSize", 16.0},         {"useRelativeDates", true},   {"viewOptionsVersion", 1}};
}

bool isRight(const JSON& view) {
    if (!view.is_object()) return false;
    const auto sort = view.find("sortColumn");
    if (sort == view.end() || !sort->is_string() || *sort != "dateModified") return false;
    const auto columns = view.find("columns");
    if (columns == view.end() || !isArrayOfObjects(*columns)) return false;
    return flagIs(firstColumn(*columns, "dateModified"), "ascending", false) &&
           flagIs(firstColumn(*columns, "comments"), "visible", true);
}

JSON corrected(const JSON& view) {
    JSON result = view.is_object() ? view : JSON::object();
    result["sortColumn"] = "dateModified";
    result.erase("scrollPositionX");
    result.erase("scrollPositionY");
    JSON columns = JSON::array();
    if (const auto found = result.find("columns"); found != result.end() && isArrayOfObjects(*found)) columns = *found;
    for (const char* identifier : {"dateModified", "comments"}) {
        if (firstColumn(columns, identifier) == nullptr) columns.push_back(*firstColumn(defaultColumns(), identifier));
    }
    for (JSON& item : columns) {
        const auto identifier = item.find("identifier");
        if (identifier == item.end() || !identifier->is_string()) continue;
        if (*identifier == "dateModified") {
            item["ascending"] = false;
            item["visible"] = true;
        } else if (*identifier == "comments") {
            item["visible"] = true;
        }
    }
    result["columns"] = std::move(columns);
    return result;
}

JSON keyedByColumn(const JSON& view) {
    static const std::vector<std::string> order = {"name",  "dateModified", "dateCreated", "size",          "kind",
                                                   "label", "version",      "comments",    "dateLastOpened"};
    JSON result = view.is_object() ? view : JSON::object();
    JSON keyed = JSON::object();
    if (const auto found = result.find("columns"); found != result.end() && found->is_array()) {
        for (const JSON& item : *found) {
            if (!item.is_object()) continue;
            const auto identifier = item.find("identifier");
            if (identifier == item.end() || !identifier->is_string()) continue;
            const auto known = std::find(order.begin(), order.end(), identifier->get<std::string>());
            if (known == order.end()) continue;
            JSON entry = item;
            entry.erase("identifier");
            entry["index"] = static_cast<int>(known - order.begin());
            keyed[*known] = std::move(entry);
        }
    }
    result["columns"] = std::move(keyed);
    return result;
}

std::expected<bool, StampError> stamp(const fs::path& folder) {
    if (CaptureBackup::isProtected(folder)) return std::unexpected(posixFailure(EPERM, "protected folder"));
    const fs::path normal = folder.lexically_normal();
    const fs::path parent = (normal.has_filename() ? normal : normal.parent_path()).parent_path();
    const std::string name = (normal.has_filename() ? normal : normal.parent_path()).filename().string();
    const fs::path store = parent / ".DS_Store";

    DSStoreFile file;
    struct stat status {};
    if (::lstat(store.c_str(), &status) == 0) {
        const auto bytes = readFileContents(store, static_cast<std::int64_t>(DSStoreFile::maximumFileSize));
        if (!bytes) return std::unexpected(posixFailure(bytes.error().code, store.string() + ": " + bytes.error().describe()));
        auto read = DSStoreFile::read(*bytes);
        if (!read) return std::unexpected(otherFailure(store.string() + ": " + read.error().description));
        file = std::move(*read);
    } else if (errno != ENOENT) {
        const auto error = PosixError::last();
        return std::unexpected(posixFailure(error.code, store.string() + ": " + error.describe()));
    }

    std::optional<JSON> own;
    for (const auto& record : file.records) {
        if (record.name == name && record.code == "lsvC") {
            own = viewOf(record);
            break;
        }
    }
    const DSStoreFile::Record* templateRecord = nullptr;
    std::optional<JSON> templateView;
    for (const auto& record : file.records) {
        if (record.name == name || record.code != "lsvC") continue;
        auto view = viewOf(record);
        if (!view || !isRight(*view)) continue;
        if (templateRecord == nullptr || record.name > templateRecord->name) {
            templateRecord = &record;
            templateView = std::move(view);
        }
    }
    const JSON view = corrected(own ? *own : templateView ? *templateView : defaultView());
    const auto listView = PropertyList::binary(view);
    const auto keyedView = PropertyList::binary(keyedByColumn(view));
    if (!listView || !keyedView) return std::unexpected(otherFailure("view property list: " + (listView ? keyedView.error().message : listView.error().message)));

    const auto has = [&](const char* code) {
        return std::any_of(file.records.begin(), file.records.end(),
                           [&](const DSStoreFile::Record& record) { return record.name == name && record.code == code; });
    };
    if (own && isRight(*own) && has("lsvp") && has("vSrn")) return false;

    std::erase_if(file.records, [&](const DSStoreFile::Record& record) {
        return record.name == name && (record.code == "lsvC" || record.code == "lsvp" || record.code == "vSrn");
    });
    file.records.push_back(DSStoreFile::Record::blob(name, "lsvC", *listView));
    file.records.push_back(DSStoreFile::Record::blob(name, "lsvp", *keyedView));
    file.records.push_back(DSStoreFile::Record{name, "vSrn", "long", std::string("\0\0\0\1", 4)});
    const auto encoded = file.encoded();
    if (!encoded) return std::unexpected(otherFailure(encoded.error().description));
    const std::string temporary = ".DS_Store.burlix-" + Uuid::random().uuidString().substr(0, 8);
    if (const auto replaced = replaceFileAtomically(store, *encoded, temporary, 0644); !replaced) {
        return std::unexpected(posixFailure(replaced.error().code, store.string() + ": " + replaced.error().describe()));
    }
    return true;
}

std::vector<fs::path> clipFolders(const fs::path& clips) {
    const auto subfolders = [](const fs::path& folder) {
        std::vector<fs::path> found;
        std::error_code error;
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
            const fs::path path = entry->path();
            if (path.filename().string().starts_with(".") || CaptureBackup::isProtected(path)) continue;
            std::error_code typeError;
            if (!fs::is_directory(fs::symlink_status(path, typeError))) continue;
            found.push_back(path);
        }
        std::stable_sort(found.begin(), found.end(),
                         [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
        return found;
    };
    std::vector<fs::path> folders;
    if (CaptureBackup::isProtected(clips)) return folders;
    for (const fs::path& day : subfolders(clips)) {
        if (!ClipMetadataPrivacy::allows(day.filename().string(), ClipMetadataPrivacy::Rule::day)) continue;
        folders.push_back(day);
        for (const fs::path& inner : subfolders(day)) folders.push_back(inner);
    }
    return folders;
}

void wakePlaceholderDates(const fs::path& folder) {
    // 2001-01-01 00:00:00 UTC in Unix seconds.
    constexpr double placeholder = 978307200.0;
    const fs::path normal = folder.lexically_normal();
    const fs::path self = normal.has_filename() ? normal : normal.parent_path();
    for (const fs::path& candidate : {self, self.parent_path()}) {
        const auto& dayRule = ClipMetadataPrivacy::Rule::day;
        if (!ClipMetadataPrivacy::allows(candidate.filename().string(), dayRule) &&
            !ClipMetadataPrivacy::allows(candidate.parent_path().filename().string(), dayRule)) {
            continue;
        }
        struct stat status {};
        if (::stat(candidate.c_str(), &status) != 0) continue;
        const double modified = static_cast<double>(status.st_mtim.tv_sec) + status.st_mtim.tv_nsec / 1e9;
        if (std::fabs(modified - placeholder) >= 1.0) continue;
        const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        (void)::utimensat(AT_FDCWD, candidate.c_str(), times, 0);
    }
}

void make(const fs::path& folder) {
    if (CaptureBackup::isProtected(folder)) return;
    std::error_code error;
    if (fs::exists(folder, error)) {
        ensure(folder);
        return;
    }
    queue().sync([&] {
        std::error_code inner;
        if (fs::exists(folder, inner)) return;
        settled().insert(standardised(folder));
        fs::create_directories(folder, inner);
        (void)stamp(folder);
    });
}

void ensure(const fs::path& folder) {
    if (CaptureBackup::isProtected(folder)) return;
    wakePlaceholderDates(folder);
    queue().async([folder] { stampOnQueue(folder, true); });
}

Result apply(const fs::path& clips, std::stop_token stop) {
    return queue().sync([&] {
        Result result;
        for (const fs::path& folder : clipFolders(clips)) {
            if (stop.stop_requested()) break;
            settled().insert(standardised(folder));
            const auto stamped = stamp(folder);
            if (!stamped) {
                result.error = diagnostics(CaptureDiagnostics::Operation::clipFolderView, stamped.error());
            } else if (*stamped) {
                ++result.written;
                askToSort(folder);
            }
        }
        return result;
    });
}

}  // namespace burlix::ClipFolderViews
