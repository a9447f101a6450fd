#include "Burlix/app/ClipMaintenanceCommands.h"

#include <algorithm>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/clips/ClipBackfill.h"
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

json::Value report(const ClipBackfill& runner) {
    json::Value jobs = json::Value::array();
    for (const ClipBackfill::Job job : ClipBackfill::allJobs) jobs.push_back(std::string(rawValue(job)));
    json::Value status = json::Value::object();
    for (const auto& [job, text] : runner.status.value()) status[std::string(rawValue(job))] = text;
    const auto& running = runner.running.value();
    return json::Value{{"ok", true},
                       {"running", running ? json::Value(std::string(rawValue(*running))) : json::Value(nullptr)},
                       {"jobs", std::move(jobs)},
                       {"status", std::move(status)}};
}

}  // namespace

void trimExtendedHorse(const json::Value& request, ClipBackfill& runner, std::function<void(json::Value)> done) {
    bool dryRun = true;
    if (const auto given = request.find("dryRun"); given != request.end()) {
        // Only a JSON Boolean says which run: a 0 or "false" must not start an irreversible one.
        if (!given->is_boolean()) return done(BurlixControlServer::failure("invalid dryRun"));
        dryRun = given->get<bool>();
    }
    if (!dryRun) {
        const auto confirm = request.find("confirm");
        if (confirm == request.end() || !confirm->is_boolean() || !confirm->get<bool>()) {
            return done(BurlixControlServer::failure("confirm required"));
        }
    }
    std::optional<std::string> reportID;
    if (const auto id = request.find("reportID"); id != request.end() && id->is_string()) reportID = id->get<std::string>();
    runner.trimExtendedHorse(dryRun, reportID, [done](std::optional<ClipBackfill::Report> report) {
        if (!report) return done(BurlixControlServer::failure("backfill busy or matching dry run required"));
        auto encoded = json::parse(report->encoded);
        done(json::Value{{"ok", !report->error.has_value()},
                         {"report", encoded ? std::move(*encoded) : json::Value::object()}});
    });
}

json::Value backfill(const json::Value& request, ClipBackfill& runner) {
    if (BurlixControlServer::boolean(request, "stop") == true) runner.stop();
    const auto start = request.find("start");
    if (start != request.end() && start->is_string()) {
        const std::string& name = start->get_ref<const std::string&>();
        const auto job = fromRawValue<ClipBackfill::Job>(name);
        if (!job) {
            std::string names;
            for (const ClipBackfill::Job each : ClipBackfill::allJobs) names += (names.empty() ? "" : ", ") + std::string(rawValue(each));
            return BurlixControlServer::failure("unknown job; jobs: " + names);
        }
        if (const auto& running = runner.running.value()) {
            return BurlixControlServer::failure(std::string(rawValue(*running)) + " is running");
        }
        if (*job == ClipBackfill::Job::transcribe && transcriptionHasKey && !transcriptionHasKey()) {
            const std::string model = transcriptionModel ? transcriptionModel() : std::string();
            if (model != "apple-speech" && model != "apple-dictation") return BurlixControlServer::failure("no OpenAI key");
        }
        runner.start(*job);
    }
    return report(runner);
}

void dedupeDoubles(const json::Value& request, ClipBackfill& runner, std::function<void(json::Value)> done) {
    // A value that does not read as a Boolean leaves the default: a dry run.
    const bool dryRun = BurlixControlServer::boolean(request, "dryRun").value_or(true);
    if (!dryRun && BurlixControlServer::boolean(request, "confirm") != true) {
        done(BurlixControlServer::failure("confirm required"));
        return;
    }
    std::optional<std::string> reportID;
    if (const auto id = request.find("reportID"); id != request.end() && id->is_string()) reportID = id->get<std::string>();
    runner.dedupe(dryRun, std::move(reportID), [done = std::move(done)](std::optional<ClipBackfill::Report> report) {
        if (!report) {
            done(BurlixControlServer::failure("backfill busy or matching dry run required"));
            return;
        }
        auto encoded = json::parse(report->encoded);
        json::Value object = encoded && encoded->is_object() ? std::move(*encoded) : json::Value::object();
        done(json::Value{{"ok", !report->error}, {"report", std::move(object)}});
    });
}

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
    // Every clip is read and perhaps written under its folder's lock: never on the main actor, and
    // on a command thread that a quit stops between clips and waits for.
    BurlixControlServer::commandThreads().run([path, names = std::move(names), apply,
                                               done = std::move(done)](std::stop_token stop) {
        auto result =
            ClipMetadataSync::restoreXattrs(path, CaptureLayout::defaultClipsRoot(), names, apply, std::move(stop));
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
    });
}

}  // namespace burlix::ClipMaintenanceCommands
