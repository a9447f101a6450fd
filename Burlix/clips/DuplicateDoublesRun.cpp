// Duplicate doubles: the run over the day folders, its report and the marking of retired copies
// under the folders' tag locks, with the proof that nothing else was written.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/DuplicateDoublesInternal.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/SidecarStore.h"
#include "Platform/Log.h"
#include "Platform/Uuid.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/support/FieldDecoder.h"

namespace burlix::DuplicateDoubles {

namespace {

namespace fs = std::filesystem;

constexpr const char* lockName = ".dedupe.lock";

bool isFailure(const Error& error, Failure failure) { return error == Error(failure); }

Report persist(Report report, const fs::path& state) {
    auto text = json::pretty(report.toJSON());
    if (!text || !DurableIO::write(*text, state / (report.id + ".json"))) report.error = "report-write-failed";
    return report;
}

// The state folder, private to the user.
bool makeStateFolder(const fs::path& state) {
    std::error_code error;
    fs::create_directories(state, error);
    if (error) return false;
    struct stat status {};
    if (::lstat(state.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    return (status.st_mode & 0777) == 0700 || ::chmod(state.c_str(), 0700) == 0;
}

// Runs `body` inside the tag locks of the folders of `urls`, taken in ascending folder-path
// order, without waiting; every folder must still be the one the census recorded.
Result<DayScan> withLocks(const std::vector<fs::path>& urls, const Census& census,
                          const std::function<Result<DayScan>()>& body) {
    std::map<std::string, fs::path> folders;
    for (const fs::path& url : urls) folders.try_emplace(standardized(url.parent_path()), url);
    std::vector<std::pair<std::string, fs::path>> ordered(folders.begin(), folders.end());
    std::optional<Result<DayScan>> result;
    std::function<std::expected<void, ClipFileError>(std::size_t)> lockFrom = [&](std::size_t index) {
        if (index == ordered.size()) {
            result = body();
            return std::expected<void, ClipFileError>();
        }
        const auto found = census.entries.find(ordered[index].first);
        if (found == census.entries.end() || !found->second.isDirectory()) {
            result = std::unexpected(Error(Failure::changed));
            return std::expected<void, ClipFileError>();
        }
        const FinderTags::FolderIdentity identity{found->second.device, found->second.inode};
        return FinderTags::withLock(ordered[index].second, true, identity, [&] { return lockFrom(index + 1); });
    };
    auto locked = lockFrom(0);
    if (!locked) return std::unexpected(Error(Unreadable{"a folder's tag lock cannot be had"}));
    if (!result) return std::unexpected(Error(Failure::incomplete));
    return std::move(*result);
}

Error storeError(const SidecarStore::Error& error) {
    if (error.kind == SidecarStore::Error::Kind::failure && error.failure == SidecarStore::Failure::changed) {
        return Error(Failure::changed);
    }
    return Error(Unreadable{"sidecar store: " + error.describe()});
}

std::string describe(const Error& error) {
    if (const auto* failure = std::get_if<Failure>(&error)) {
        switch (*failure) {
            case Failure::unsafe: return "unsafe";
            case Failure::changed: return "changed";
            case Failure::incomplete: return "incomplete";
            case Failure::privateName: return "privateName";
            case Failure::privateManifest: return "privateManifest";
        }
    }
    if (const auto* other = std::get_if<Unreadable>(&error)) return other->message;
    if (const auto* posix = std::get_if<PosixError>(&error)) return std::string(errnoName(posix->code));
    return "not FLAC";
}

struct DayContext {
    fs::path day;
    fs::path clips;
    fs::path globalManifest;
    std::string firstInventory;
    DayScan current;
    std::vector<Mapping> dayRows;
    std::vector<Mapping> globalRows;
};

// The body of an approved group's apply, under the folder locks.
Result<DayScan> applyGroup(const DayContext& context, const Group& group, const FamilySnapshot& snapshotSeen,
                           const std::vector<Mapping>& rows, bool conflict) {
    if (ClipMetadataSync::isEnabled()) return std::unexpected(Error(Failure::unsafe));
    const fs::path& day = context.day;
    auto s1 = scan(day);
    if (!s1) return std::unexpected(s1.error());
    const Detection fresh = detect(s1->clips());
    const auto g1 = std::ranges::find_if(fresh.groups, [&](const Group& candidate) { return candidate.keeper.url == group.keeper.url; });
    if (g1 == fresh.groups.end() || !eligible(*g1) || g1->keeper.id() != group.keeper.id()) {
        return std::unexpected(Error(Failure::changed));
    }
    std::vector<std::string> retiredNow, retiredSeen;
    for (const Clip& clip : g1->retired) retiredNow.push_back(clip.id());
    for (const Clip& clip : group.retired) retiredSeen.push_back(clip.id());
    if (retiredNow != retiredSeen) return std::unexpected(Error(Failure::changed));
    auto snapshotNow = snapshot(*g1, *s1);
    if (!snapshotNow) return std::unexpected(snapshotNow.error());
    if (*snapshotNow != snapshotSeen) return std::unexpected(Error(Failure::changed));
    auto rowsNow = mappings(*g1, day, context.clips, *snapshotNow);
    if (!rowsNow) return std::unexpected(rowsNow.error());
    if (*rowsNow != rows) return std::unexpected(Error(Failure::changed));
    // A family member whose FLAC metadata rewrite still keeps its safety copy is not touched.
    for (const fs::path& url : snapshotSeen.urls) {
        auto retained = ClipMetadataRecovery::hasRetainedCopy(url);
        if (!retained) return std::unexpected(Error(Unreadable{"metadata recovery cannot tell"}));
        if (*retained) return std::unexpected(Error(Failure::unsafe));
    }
    if (auto dayRows = readManifest(day / manifestName, context.clips); !dayRows) return std::unexpected(dayRows.error());
    if (auto global = readManifest(context.globalManifest, context.clips); !global) return std::unexpected(global.error());
    auto s2 = scan(day);
    if (!s2) return std::unexpected(s2.error());
    if (s2->inventory != s1->inventory) return std::unexpected(Error(Failure::changed));
    auto snapshotAgain = snapshot(*g1, *s1);
    if (!snapshotAgain) return std::unexpected(snapshotAgain.error());
    if (*snapshotAgain != snapshotSeen) return std::unexpected(Error(Failure::changed));

    const std::string keeperID = g1->keeper.id();
    std::vector<SidecarStore::CheckedUpdate> updates;
    for (std::size_t i = 0; i < g1->retired.size() && i < rows.size(); ++i) {
        const Clip& retired = g1->retired[i];
        const json::Value* version = json::member(retired.json, "duplicateRuleVersion");
        const bool marked = version && version->is_string() && version->get_ref<const std::string&>() == ruleVersion;
        if (conflict && (retired.json.empty() || !marked)) continue;
        const auto folder = s1->census.entries.find(standardized(retired.url.parent_path()));
        if (folder == s1->census.entries.end()) return std::unexpected(Error(Failure::changed));
        SidecarStore::CheckedUpdate update;
        update.sidecar = sidecarURL(retired.url);
        update.expected = std::make_shared<const json::Value>(retired.json);
        update.replacement = std::make_shared<const json::Value>(markedJSON(retired.json, keeperID, rows[i], conflict));
        update.folderDevice = folder->second.device;
        update.folderInode = folder->second.inode;
        updates.push_back(std::move(update));
    }

    std::optional<Error> insideError;
    auto applied = SidecarStore::applyChecked(updates, [&]() -> std::expected<void, PosixError> {
        const auto fail = [&insideError](Error error) {
            insideError = std::move(error);
            return std::unexpected(PosixError::fromErrno(EIO));
        };
        auto s3 = scan(day);
        if (!s3) return fail(s3.error());
        if (s3->inventory != s1->inventory) return fail(Error(Failure::changed));
        if (auto merged = mergeManifest(rows, day / manifestName, context.clips); !merged) return fail(merged.error());
        if (auto merged = mergeManifest(rows, context.globalManifest, context.clips); !merged) return fail(merged.error());
        if (afterManifestsMerged) afterManifestsMerged();
        return {};
    });
    if (!applied) return std::unexpected(insideError ? *insideError : storeError(applied.error()));

    auto s4 = scan(day);
    if (!s4) return std::unexpected(s4.error());
    auto own = ownWritesOnly(*s1, *s4, *g1, rows, conflict);
    if (!own) return std::unexpected(own.error());
    if (!*own) return std::unexpected(Error(Failure::changed));
    return std::move(*s4);
}

// How one group ended, for the run's counters.
enum class GroupEnd { handled, failed, stopRun };

}  // namespace

// ---------------------------------------------------------------------------------------------
// Report

std::string Report::summary() const {
    return fmt::format("{} groups \u00B7 {} duplicates \u00B7 {} conflicts \u00B7 {} ambiguous", groups, clipsToRetire,
                       conflicts, ambiguous);
}

json::Value Report::toJSON() const {
    json::Value list = json::Value::array();
    for (const Entry& entry : entries) {
        list.push_back({{"keeperID", entry.keeperID},
                        {"retiredIDs", entry.retiredIDs},
                        {"detectedAtSeconds", entry.detectedAtSeconds},
                        {"fingerprint", entry.fingerprint},
                        {"outcome", entry.outcome}});
    }
    json::Value object{{"id", id},
                       {"at", at},
                       {"dryRun", dryRun},
                       {"groups", groups},
                       {"clipsToRetire", clipsToRetire},
                       {"conflicts", conflicts},
                       {"ambiguous", ambiguous},
                       {"applied", applied},
                       {"skipped", skipped},
                       {"skippedPrivateName", skippedPrivateName},
                       {"entries", std::move(list)}};
    if (error) object["error"] = *error;
    return object;
}

json::Value Report::dictionary() const {
    auto text = json::compact(toJSON());
    if (!text) return json::Value::object();
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_object()) return json::Value::object();
    return std::move(*parsed);
}

std::expected<Report, json::DecodeError> Report::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    Report report;
    json::FieldDecoder take;
    report.id = take(json::requireString(value, "id"));
    report.at = take(json::requireDouble(value, "at"));
    report.dryRun = take(json::requireBool(value, "dryRun"));
    for (auto [key, field] : {std::pair{"groups", &report.groups}, std::pair{"clipsToRetire", &report.clipsToRetire},
                              std::pair{"conflicts", &report.conflicts}, std::pair{"ambiguous", &report.ambiguous},
                              std::pair{"applied", &report.applied}, std::pair{"skipped", &report.skipped},
                              std::pair{"skippedPrivateName", &report.skippedPrivateName}}) {
        *field = take(json::requireInt(value, key));
    }
    report.error = take(json::optionalString(value, "error"));
    if (take.failed()) return std::unexpected(take.error());
    auto entries = json::requireArray(value, "entries");
    if (!entries) return std::unexpected(entries.error());
    for (const json::Value& item : **entries) {
        if (auto object = json::requireObject(item, "entries"); !object) return std::unexpected(object.error());
        Entry entry;
        entry.keeperID = take(json::requireString(item, "keeperID"));
        if (take.failed()) return std::unexpected(take.error());
        const json::Value* retired = json::member(item, "retiredIDs");
        if (!retired) return std::unexpected(json::DecodeError{"entries.retiredIDs", "missing"});
        entry.retiredIDs = take(json::asStringArray(*retired, "entries.retiredIDs"));
        entry.detectedAtSeconds = take(json::requireDouble(item, "detectedAtSeconds"));
        entry.fingerprint = take(json::requireString(item, "fingerprint"));
        entry.outcome = take(json::requireString(item, "outcome"));
        if (take.failed()) return std::unexpected(take.error());
        report.entries.push_back(std::move(entry));
    }
    return report;
}

// ---------------------------------------------------------------------------------------------
// Marks

json::Value markedJSON(const json::Value& json, const std::string& keeper, const Mapping& row, bool conflict) {
    json::Value result = json;
    if (!conflict) {
        result["duplicateOf"] = keeper;
        result["duplicateRuleVersion"] = ruleVersion;
        result["duplicateRelation"] = std::string(rawValue(row.relation));
        return result;
    }
    const json::Value* version = json::member(json, "duplicateRuleVersion");
    const json::Value* of = json::member(json, "duplicateOf");
    if (version && version->is_string() && version->get_ref<const std::string&>() == ruleVersion && of &&
        of->is_string() && of->get_ref<const std::string&>() == keeper) {
        result.erase("duplicateOf");
        result.erase("duplicateRuleVersion");
        result.erase("duplicateRelation");
    }
    return result;
}

Result<bool> ownWritesOnly(const DayScan& before, const DayScan& after, const Group& group,
                           const std::vector<Mapping>& rows, bool conflict) {
    if (before.census != after.census || before.evidence.size() != after.evidence.size()) return false;
    for (std::size_t i = 0; i < before.evidence.size(); ++i) {
        if (before.evidence[i].url != after.evidence[i].url) return false;
    }
    std::map<std::string, const Mapping*> rowOf;
    for (std::size_t i = 0; i < group.retired.size() && i < rows.size(); ++i) rowOf[group.retired[i].url.string()] = &rows[i];
    const std::string keeperID = group.keeper.id();
    for (std::size_t i = 0; i < before.evidence.size(); ++i) {
        const Evidence& b = before.evidence[i];
        const Evidence& a = after.evidence[i];
        const auto row = rowOf.find(b.url.string());
        bool written = false;
        if (row != rowOf.end() && b.json) {
            const json::Value* version = json::member(*b.json, "duplicateRuleVersion");
            written = !conflict ||
                      (version && version->is_string() && version->get_ref<const std::string&>() == ruleVersion);
        }
        if (written) {
            if (!a.json) return false;
            auto expected = json::compact(markedJSON(*b.json, keeperID, *row->second, conflict));
            auto found = json::compact(*a.json);
            if (!expected || !found) return std::unexpected(Error(Unreadable{"a sidecar cannot be written as JSON"}));
            if (*expected != *found) return false;
        } else if (a.token != b.token) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Run

Report run(const fs::path& clips, const fs::path& state, bool dryRun, const std::optional<Report>& approvedReport,
           const std::function<bool()>& shouldStop) {
    Report report;
    report.id = Uuid::random().uuidString();
    report.at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    report.dryRun = dryRun;

    if (!dryRun && (!approvedReport || !approvedReport->dryRun || approvedReport->error)) {
        report.error = makeStateFolder(state) ? "dry-run-required" : "dedupe-unavailable";
        return persist(std::move(report), state);
    }
    if (!makeStateFolder(state)) {
        report.error = "dedupe-unavailable";
        return persist(std::move(report), state);
    }
    const int lock = ::open((state / lockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (lock >= 0) ::close(lock);
        report.error = "dedupe-unavailable";
        return persist(std::move(report), state);
    }
    const auto finish = [&](std::optional<std::string> error) {
        ::flock(lock, LOCK_UN);
        ::close(lock);
        if (error == std::string("private-name-in-manifest")) report.skipped += 1;
        report.error = std::move(error);
        return persist(std::move(report), state);
    };
    try {
        if (!dryRun && ClipMetadataSync::isEnabled()) return finish("flac-sync-enabled");
        const fs::path globalManifest = state / manifestName;
        auto globalRows = readManifest(globalManifest, clips);
        if (!globalRows) return finish("private-name-in-manifest");

        std::vector<std::string> days;
        {
            DIR* root = ::opendir(clips.c_str());
            if (!root) return finish("dedupe-unavailable");
            while (const dirent* entry = ::readdir(root)) {
                if (ClipMetadataPrivacy::allows(entry->d_name, ClipMetadataPrivacy::Rule::day)) days.push_back((clips / entry->d_name).string());
            }
            ::closedir(root);
        }
        std::ranges::sort(days);

        for (const std::string& dayPath : days) {
            if (shouldStop()) return finish(std::nullopt);
            const fs::path day(dayPath);
            auto first = scan(day);
            if (!first) {
                if (isFailure(first.error(), Failure::privateManifest)) return finish("private-name-in-manifest");
                Log::line(fmt::format("[Burlix] Dedupe skipped day {}: {}", day.filename().string(), describe(first.error())));
                report.skipped += 1;
                continue;
            }
            const Detection detection = detect(first->clips());
            report.ambiguous += detection.ambiguous;
            auto dayRows = readManifest(day / manifestName, clips);
            if (!dayRows) return finish("private-name-in-manifest");
            DayContext context{day, clips, globalManifest, first->inventory, std::move(*first), std::move(*dayRows),
                               *globalRows};

            for (const Group& group : detection.groups) {
                if (shouldStop()) break;
                Report::Entry entry;
                entry.keeperID = group.keeper.id();
                for (const Clip& clip : group.retired) entry.retiredIDs.push_back(clip.id());
                entry.detectedAtSeconds = group.keeper.at;
                entry.outcome = "candidate";

                // Every way a group can fail, counted in one place.
                const auto handle = [&]() -> Result<GroupEnd> {
                    if (!eligible(group)) return std::unexpected(Error(Failure::changed));
                    auto familySnapshot = snapshot(group, context.current);
                    if (!familySnapshot) return std::unexpected(familySnapshot.error());
                    const bool conflict = familySnapshot->conflict();
                    auto rows = mappings(group, day, clips, *familySnapshot);
                    if (!rows) return std::unexpected(rows.error());
                    auto again = scan(day);
                    if (!again) return std::unexpected(again.error());
                    if (again->inventory != context.current.inventory) return std::unexpected(Error(Failure::changed));
                    if (conflict) {
                        report.groups += 1;
                        report.conflicts += 1;
                        entry.outcome = "tag-conflict";
                    } else if (complete(group, *rows, context.dayRows, context.globalRows)) {
                        return GroupEnd::handled;
                    } else {
                        report.groups += 1;
                    }
                    json::Value array = json::Value::array();
                    for (const Mapping& row : *rows) array.push_back(row.toJSON());
                    auto encoded = json::compact(array);
                    if (!encoded) return std::unexpected(Error(Unreadable{encoded.error().message}));
                    entry.fingerprint = hash(*encoded + context.firstInventory);
                    if (dryRun) {
                        if (!conflict) report.clipsToRetire += static_cast<std::int64_t>(group.retired.size());
                        report.entries.push_back(entry);
                        return GroupEnd::handled;
                    }
                    const bool approved = std::ranges::any_of(approvedReport->entries, [&](const Report::Entry& seen) {
                        return (seen.outcome == "candidate" || seen.outcome == "tag-conflict") &&
                               seen.fingerprint == entry.fingerprint;
                    });
                    if (!approved) return std::unexpected(Error(Failure::changed));
                    if (!conflict) report.clipsToRetire += static_cast<std::int64_t>(group.retired.size());
                    std::vector<fs::path> urls;
                    for (const Evidence& piece : context.current.evidence) urls.push_back(piece.url);
                    auto fresh = withLocks(urls, context.current.census, [&] {
                        return applyGroup(context, group, *familySnapshot, *rows, conflict);
                    });
                    if (!fresh) return std::unexpected(fresh.error());
                    if (!conflict) {
                        report.applied += static_cast<std::int64_t>(group.retired.size());
                        entry.outcome = "marked";
                    }
                    auto dayAgain = readManifest(day / manifestName, clips);
                    auto globalAgain = readManifest(globalManifest, clips);
                    if (!dayAgain || !globalAgain) return GroupEnd::stopRun;
                    context.dayRows = std::move(*dayAgain);
                    context.globalRows = std::move(*globalAgain);
                    *globalRows = context.globalRows;
                    context.current = std::move(*fresh);
                    report.entries.push_back(entry);
                    return GroupEnd::handled;
                };
                Result<GroupEnd> ended = std::unexpected(Error(Failure::incomplete));
                try {
                    ended = handle();
                } catch (const std::exception& exception) {
                    // A parser's exception fails its group, never the run.
                    ended = std::unexpected(Error(Unreadable{exception.what()}));
                }
                if (ended && *ended == GroupEnd::stopRun) return finish("private-name-in-manifest");
                if (ended) continue;
                if (isFailure(ended.error(), Failure::privateManifest)) return finish("private-name-in-manifest");
                Log::line(fmt::format("[Burlix] Dedupe skipped a group of {}: {}", day.filename().string(),
                                      describe(ended.error())));
                if (isFailure(ended.error(), Failure::privateName)) {
                    report.skippedPrivateName += 1;
                } else {
                    report.skipped += 1;
                }
            }
        }
        return finish(std::nullopt);
    } catch (const std::exception& exception) {
        Log::line(fmt::format("[Burlix] Dedupe stopped: {}", exception.what()));
        return finish("dedupe-unavailable");
    }
}

}  // namespace burlix::DuplicateDoubles
