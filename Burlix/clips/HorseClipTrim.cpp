// The horse clip trim's listing, classification, run, report and command-line run over a copy.
#include "Burlix/clips/HorseClipTrim.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/PrivatePersistenceDirectory.h"
#include "Burlix/clips/ClipLookup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Log.h"
#include "Platform/Uuid.h"

namespace burlix::HorseClipTrim {

namespace fs = std::filesystem;

namespace {

constexpr std::array<Held, 10> everyHeld = {Held::notLone, Held::extent,    Held::marksPastEnd, Held::audio,
                                            Held::sibling, Held::unreadable, Held::changed,     Held::backup,
                                            Held::write,   Held::locked};

const std::array<const char*, 7>& knownMarkKeys() {
    static const std::array<const char*, 7> keys = {"soundArea",          "soundAreas",        "soundAreaReview",
                                                    "soundAreaSource",    "soundAreaMarkedAt", "soundAreaMarksFile",
                                                    "soundAreasBeforeZarnMarks"};
    return keys;
}

bool interval(const json::Value& value, double end) {
    if (!value.is_array() || value.size() != 2) return false;
    const auto start = number(&value[0]);
    const auto stop = number(&value[1]);
    return start && stop && *start >= 0 && *start <= *stop && *stop <= end;
}

bool areas(const json::Value& value, double end) {
    return value.is_array() && std::ranges::all_of(value, [end](const json::Value& item) { return interval(item, end); });
}

std::string lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The held reasons by name, as the log and the command line list them.
std::string reasonsByName(const Report& report) {
    std::string joined;
    for (const auto& [reason, count] : report.heldReasons) {
        joined += (joined.empty() ? "" : " ") + reason + "=" + std::to_string(count);
    }
    return joined;
}

Outcome held(Held reason) { return {Outcome::Kind::held, std::nullopt, reason}; }

std::int64_t roundedFrames(double seconds, std::int64_t rate) {
    return static_cast<std::int64_t>(std::round(seconds * static_cast<double>(rate)));
}

}  // namespace

std::string_view rawValue(Held held) {
    switch (held) {
        case Held::notLone: return "not-lone";
        case Held::extent: return "extent";
        case Held::marksPastEnd: return "marks-past-end";
        case Held::audio: return "audio";
        case Held::sibling: return "sibling";
        case Held::unreadable: return "unreadable-sidecar";
        case Held::changed: return "changed";
        case Held::backup: return "backup";
        case Held::write: return "write";
        case Held::locked: return "locked";
    }
    return "write";
}

std::span<const Held> allHeld() { return everyHeld; }

Held heldFor(const Error& error) {
    if (error.kind == Error::Kind::failure) return error.failure == Failure::backup ? Held::backup : Held::write;
    // Another process holds the flock (EWOULDBLOCK); another thread of this one the folder lock (EBUSY).
    if (error.code == EWOULDBLOCK || error.code == EBUSY) return Held::locked;
    return Held::write;
}

// --- the report ----------------------------------------------------------------------------------

void Report::hold(Held reason) {
    ++held;
    ++heldReasons[std::string(rawValue(reason))];
}

std::string Report::heldSummary() const {
    if (held < 1) return "0 held";
    std::vector<std::pair<std::string, std::int64_t>> items(heldReasons.begin(), heldReasons.end());
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text = std::to_string(held) + " held: ";
    bool first = true;
    for (auto [reason, count] : items) {
        std::replace(reason.begin(), reason.end(), '-', ' ');
        text += (first ? "" : " \u00B7 ") + std::to_string(count) + " " + reason;
        first = false;
    }
    return text;
}

std::string Report::summary() const {
    if (error) return *error;
    const std::string head = dryRun ? std::to_string(clips) + " to trim \u00B7 " : "Trimmed " + std::to_string(applied) + " \u00B7 ";
    return head + std::to_string(alreadyTrimmed) + " already trimmed \u00B7 " + heldSummary();
}

json::Value Report::dictionary() const {
    json::Value reasons = json::Value::object();
    for (const auto& [reason, count] : heldReasons) reasons[reason] = count;
    json::Value value = {{"id", id},
                         {"dryRun", dryRun},
                         {"clips", clips},
                         {"siblings", siblings},
                         {"alreadyTrimmed", alreadyTrimmed},
                         {"applied", applied},
                         {"pending", pending},
                         {"held", held},
                         {"heldReasons", reasons},
                         {"seconds", std::isfinite(seconds) ? seconds : 0.0},
                         {"backupFolderPattern", backupFolderPattern}};
    if (error) value["error"] = *error;
    return value;
}

std::expected<Report, json::DecodeError> Report::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    Report report;
    auto text = [&](std::string_view key, std::string& into) -> std::optional<json::DecodeError> {
        auto read = json::requireString(value, key);
        if (!read) return read.error();
        into = *read;
        return std::nullopt;
    };
    auto count = [&](std::string_view key, std::int64_t& into) -> std::optional<json::DecodeError> {
        auto read = json::requireInt(value, key);
        if (!read) return read.error();
        into = *read;
        return std::nullopt;
    };
    if (auto failed = text("id", report.id)) return std::unexpected(*failed);
    auto dry = json::requireBool(value, "dryRun");
    if (!dry) return std::unexpected(dry.error());
    report.dryRun = *dry;
    for (auto [key, into] : {std::pair<const char*, std::int64_t*>{"clips", &report.clips},
                             {"siblings", &report.siblings},
                             {"alreadyTrimmed", &report.alreadyTrimmed},
                             {"applied", &report.applied},
                             {"pending", &report.pending},
                             {"held", &report.held}}) {
        if (auto failed = count(key, *into)) return std::unexpected(*failed);
    }
    auto reasons = json::requireObjectMember(value, "heldReasons");
    if (!reasons) return std::unexpected(reasons.error());
    for (const auto& [reason, item] : (*reasons)->items()) {
        auto read = json::asInt(item, reason);
        if (!read) return std::unexpected(read.error());
        report.heldReasons[reason] = *read;
    }
    auto seconds = json::requireDouble(value, "seconds");
    if (!seconds) return std::unexpected(seconds.error());
    report.seconds = *seconds;
    auto error = json::optionalString(value, "error");
    if (!error) return std::unexpected(error.error());
    report.error = *error;
    if (auto failed = text("backupFolderPattern", report.backupFolderPattern)) return std::unexpected(*failed);
    return report;
}

// --- listing and classification ---------------------------------------------------------------

std::optional<double> number(const json::Value* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    const double read = value->get<double>();
    if (!std::isfinite(read)) return std::nullopt;
    return read;
}

bool marksFit(const json::Value& sidecar, double end) {
    if (!sidecar.is_object()) return true;
    if (const json::Value* area = json::member(sidecar, "soundArea"); area && !interval(*area, end)) return false;
    if (const json::Value* list = json::member(sidecar, "soundAreas"); list && !areas(*list, end)) return false;
    if (const json::Value* review = json::member(sidecar, "soundAreaReview")) {
        const json::Value* reviewed = json::member(*review, "areas");
        if (reviewed == nullptr || !areas(*reviewed, end)) return false;
    }
    for (const auto& [key, item] : sidecar.items()) {
        const std::string name = lowered(key);
        if (name.find("manual") == std::string::npos && name.find("mark") == std::string::npos &&
            name.find("box") == std::string::npos) {
            continue;
        }
        if (std::ranges::find(knownMarkKeys(), key) == knownMarkKeys().end()) return false;
    }
    const json::Value* source = json::member(sidecar, "soundAreaSource");
    const bool marked = (source && source->is_string() && *source == "zarn-marks") || sidecar.contains("soundAreaMarkedAt") ||
                        sidecar.contains("soundAreaMarksFile");
    if (marked && !sidecar.contains("soundArea") && !sidecar.contains("soundAreas") && !sidecar.contains("soundAreaReview")) {
        return false;
    }
    if (const json::Value* primary = json::member(sidecar, "primary"); primary && primary->is_object()) {
        return marksFit(*primary, end);
    }
    return true;
}

std::vector<std::pair<fs::path, fs::path>> clips(const fs::path& root) {
    std::vector<std::pair<fs::path, fs::path>> found;
    std::error_code error;
    std::vector<fs::path> days;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (ClipMetadataPrivacy::allows(it->path().filename().string(), ClipMetadataPrivacy::Rule::day)) {
            days.push_back(it->path());
        }
    }
    std::sort(days.begin(), days.end());
    for (const fs::path& day : days) {
        fs::recursive_directory_iterator it(day, fs::directory_options::none, error);
        for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with(".")) {
                if (it->is_directory(error)) it.disable_recursion_pending();
                continue;
            }
            std::error_code kindError;
            const bool regular = it->is_regular_file(kindError) && !it->is_symlink(kindError);
            if (kindError || !regular) continue;
            if (lowered(it->path().extension().string()) == ".flac") found.emplace_back(it->path(), day);
        }
        error.clear();
    }
    return found;
}

Outcome classify(const fs::path& clip, const fs::path& day) {
    const fs::path sidecarURL = CaptureLayout::metadataURL(clip);
    const std::optional<json::Value> sidecar = ClipLookup::readSidecarObject(sidecarURL);
    if (!sidecar) return {};
    const json::Value* extended = json::member(*sidecar, "extended");
    if (extended == nullptr) return {};
    if (sidecar->contains("trimmed")) return {Outcome::Kind::alreadyTrimmed, std::nullopt, Held::extent};
    if (!extended->is_object()) return held(Held::extent);
    if (sidecar->contains("siblingOf") || clip.parent_path().filename() == "Siblings") return held(Held::sibling);
    const json::Value* sound = json::member(*sidecar, "sound");
    if (sound == nullptr || !sound->is_string() || *sound != "horse_call") return held(Held::notLone);
    const json::Value* sequence = json::member(*sidecar, "sequence");
    const json::Value* outcome = sequence && sequence->is_object() ? json::member(*sequence, "outcome") : nullptr;
    if (outcome == nullptr || !outcome->is_string() || *outcome != "lone") return held(Held::notLone);
    const auto pre = number(json::member(*sidecar, "preTriggerSeconds"));
    if (!pre || *pre < 0) return held(Held::extent);
    const auto originalPost = number(json::member(*extended, "originalPostTriggerSeconds"));
    if (!originalPost || *originalPost < 0) return held(Held::extent);
    const auto currentPost = number(json::member(*sidecar, "postTriggerSeconds"));
    const double end = *pre + originalPost.value_or(0);
    if (!currentPost || *currentPost <= *originalPost || end <= 0 || *pre + *currentPost > maximumSeconds) {
        return held(Held::extent);
    }
    if (!marksFit(*sidecar, end)) return held(Held::marksPastEnd);
    const auto info = streamInfo(clip);
    if (!info || info->rate < 1 || info->channels != 1 || info->bits != 24) return held(Held::audio);
    const std::int64_t target = roundedFrames(end, info->rate);
    if (target < 1) return held(Held::audio);
    const std::int64_t frames = info->frames;
    if (frames != target) {
        const double length = static_cast<double>(frames) / static_cast<double>(info->rate);
        if (!(std::abs(length - *pre - *currentPost) <= 0.01 && target < frames)) return held(Held::audio);
    }
    Candidate candidate{clip, day, sidecarURL, std::make_shared<const json::Value>(*sidecar), *pre, *originalPost, *currentPost, info->rate, frames, target};
    return {Outcome::Kind::candidate, std::move(candidate), Held::extent};
}

// --- trimming one clip -------------------------------------------------------------------------

std::optional<Held> trim(const Candidate& candidate, const std::string& runID) {
    std::expected<std::optional<Held>, Error> result = std::optional<Held>();
    auto locked = FinderTags::withLock(candidate.clip, true, [&]() -> std::expected<void, ClipFileError> {
        const Outcome fresh = classify(candidate.clip, candidate.day);
        if (fresh.kind != Outcome::Kind::candidate || fresh.candidate->targetFrames != candidate.targetFrames ||
            (fresh.candidate->sampleCount == fresh.candidate->targetFrames) !=
                (candidate.sampleCount == candidate.targetFrames) ||
            *fresh.candidate->json != *candidate.json) {
            result = std::optional<Held>(Held::changed);
            return {};
        }
        result = fresh.candidate->sampleCount == fresh.candidate->targetFrames ? finishSidecar(*fresh.candidate)
                                                                                : trimAudio(*fresh.candidate, runID);
        return {};
    });
    if (!locked) {
        const auto& error = locked.error();
        return error.domain == ClipFileError::Domain::posix ? heldFor(Error::of(PosixError{static_cast<int>(error.code)}))
                                                            : Held::write;
    }
    if (!result) return heldFor(result.error());
    return *result;
}

// --- the run -----------------------------------------------------------------------------------

Report run(const fs::path& root, bool dryRun, bool writeReport, const ShouldStop& shouldStop, const Progress& progress) {
    const auto started = std::chrono::steady_clock::now();
    Report report;
    report.id = Uuid::random().uuidString();
    report.dryRun = dryRun;
    if (!dryRun && ClipMetadataSync::isEnabled()) {
        report.error = syncOnError;
        return report;
    }
    std::vector<Candidate> candidates;
    for (const auto& [clip, day] : clips(root)) {
        if (shouldStop && shouldStop()) break;
        Outcome outcome = classify(clip, day);
        switch (outcome.kind) {
            case Outcome::Kind::candidate: candidates.push_back(std::move(*outcome.candidate)); break;
            case Outcome::Kind::held: report.hold(outcome.reason); break;
            case Outcome::Kind::alreadyTrimmed: ++report.alreadyTrimmed; break;
            case Outcome::Kind::ignore: break;
        }
    }
    report.clips = static_cast<std::int64_t>(candidates.size());
    if (!dryRun) {
        const auto total = static_cast<std::int64_t>(candidates.size());
        for (std::int64_t index = 0; index < total; ++index) {
            if (shouldStop && shouldStop()) {
                report.pending = total - index;
                break;
            }
            if (progress) progress(index, total);
            const auto reason = CPULedger::shared().measure(CPULedger::trim, [&] {
                return trim(candidates[static_cast<std::size_t>(index)], report.id);
            });
            if (reason) {
                report.hold(*reason);
            } else {
                ++report.applied;
            }
        }
        if (progress) progress(report.applied, total);
    }
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (writeReport) {
        const fs::path folder = TestRun::applicationSupport() / "Burlix" / "TrimReports";
        if (PrivatePersistenceDirectory::prepare(folder)) {
            if (auto text = json::compact(report.dictionary())) (void)DurableIO::write(*text, folder / (report.id + ".json"));
        }
    }
    Log::line(fmt::sprintf("HorseClipTrim %s clips=%d applied=%d trimmedBefore=%d held=%d %s seconds=%.1f",
                           dryRun ? "preview" : "apply", report.clips, report.applied, report.alreadyTrimmed, report.held,
                           reasonsByName(report), report.seconds));
    return report;
}

int runOnCopy(const fs::path& folder, bool apply) {
    const Report report = run(folder, !apply, false, [] { return false; }, [](std::int64_t, std::int64_t) {});
    std::string line;
    if (apply) line += "applied=" + std::to_string(report.applied) + " ";
    line += "clips=" + std::to_string(report.clips);
    line += " alreadyTrimmed=" + std::to_string(report.alreadyTrimmed);
    line += " held=" + std::to_string(report.held) + " ";
    line += reasonsByName(report);
    line += fmt::sprintf(" seconds=%.2f", report.seconds);
    if (report.error) line += " error=" + *report.error;
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
    return report.error ? 1 : 0;
}

}  // namespace burlix::HorseClipTrim
