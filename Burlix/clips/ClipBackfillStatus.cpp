// The maintenance jobs' final status texts.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Burlix/clips/ClipBackfill.h"
#include "Platform/Text.h"

namespace burlix::ClipBackfillStatus {

namespace {

constexpr const char* dot = " \u00B7 ";

std::string grouped(std::int64_t value) { return text::formatNumber(static_cast<double>(value)); }

// "1 clip", "2 clips", "1,234 clips".
std::string counted(std::int64_t count, std::string_view one, std::string_view many) {
    return grouped(count) + " " + std::string(count == 1 ? one : many);
}

std::string failedPart(std::int64_t failed) { return failed > 0 ? fmt::format("{}{} failed", dot, failed) : ""; }

}  // namespace

std::string transcribe(const std::optional<ClipBackfill::TranscribeCounts>& result) {
    if (!result) return "No OpenAI key";
    if (result->speech + result->none + result->failed == 0) return "Nothing to transcribe";
    return fmt::format("Transcribed {}{}{} with speech", result->speech + result->none, dot, result->speech) +
           failedPart(result->failed);
}

std::string tagKorvath(const std::optional<ClipBackfill::KorvathTagCounts>& result) {
    if (!result) return "Couldn't load the model";
    std::vector<std::string> pieces;
    if (result->blue + result->purple > 0) pieces.push_back(fmt::format("Tagged {} blue{}{} purple", result->blue, dot, result->purple));
    if (result->roviroMisses + result->korvathMisses > 0) {
        pieces.push_back(fmt::format("Explained {} Korvath-only{}{} Roviro-only", result->roviroMisses, dot, result->korvathMisses));
    }
    if (result->heard > 0) pieces.push_back(fmt::format("{} Roviro heard \u2192 Routine", result->heard));
    if (result->renamed > 0) pieces.push_back(fmt::format("Renamed {}", result->renamed));
    if (result->commentError) pieces.push_back("Comments: " + *result->commentError);
    if (pieces.empty()) return "Nothing to do";
    std::string text;
    for (const std::string& piece : pieces) text += (text.empty() ? "" : dot) + piece;
    return text;
}

std::string horseSingles(const ClipBackfill::MoveCounts& result) {
    if (result.moved + result.failed == 0) return "Nothing to move";
    return fmt::format("Moved {} to Horse Singles", result.moved) + failedPart(result.failed);
}

std::string sequenceTags(std::int64_t tagged) {
    if (tagged == 0) return "Nothing to tag";
    return "Tagged " + counted(tagged, "first call", "first calls") + " Canceled speech";
}

std::string recolorTags(const FinderTags::RecolorResult& result) {
    if (result.changed + result.failed == 0) return "Nothing to recolor";
    return "Recolored " + counted(result.changed, "clip", "clips") + failedPart(result.failed);
}

std::string speechSingles(const ClipBackfill::SpeechSinglesCounts& result) {
    std::string text = result.judged == 0 ? "Nothing to judge"
                                          : fmt::format("Judged {}{}moved {} to Speech", result.judged, dot, result.moved);
    if (result.greens > 0) text += fmt::format("{}{} tagged Green there", dot, result.greens);
    return text;
}

std::string retireOrange(const OrangeRetirement::Result& result) {
    if (result.removed == 0 && result.failed.empty()) return "No Orange left";
    return "Removed Orange from " + counted(result.removed, "file", "files") +
           failedPart(static_cast<std::int64_t>(result.failed.size()));
}

std::string removeSoundTags(const ClipBackfill::SoundTagCounts& result) {
    if (result.changed + result.failed == 0) return "No sound tags left";
    std::string text = "Removed sound tags from " + counted(result.changed, "clip", "clips");
    std::vector<std::pair<std::string, std::int64_t>> labels;
    for (const auto& label : result.removed) {
        if (label.second > 0) labels.push_back(label);
    }
    if (!labels.empty()) {
        std::ranges::stable_sort(labels, [](const auto& a, const auto& b) { return a.second > b.second; });
        if (labels.size() > 3) labels.resize(3);
        std::string list;
        for (const auto& [label, count] : labels) list += (list.empty() ? "" : ", ") + label + " " + grouped(count);
        text += " (" + list + ")";
    }
    return text + failedPart(result.failed);
}

std::string explainMissed(const ClipBackfill::ExplainCounts& result) {
    if (result.explained + result.failed == 0) return "Nothing to explain";
    return "Explained " + counted(result.explained, "missed call", "missed calls") + failedPart(result.failed);
}

std::string syncFLACMetadata(const ClipMetadataSync::BackfillResult& result) {
    if (result.stoppedAt) {
        return "Stopped at clip " + *result.stoppedAt + ": its tags changed; recovery copies retained" + dot + "sync is off";
    }
    if (result.capacityBlocked) {
        return std::string("Recovery storage full") + dot + "synced " + grouped(result.rewritten) + dot +
               "retry after label recovery";
    }
    if (!result.snapshot && result.failed > 0) return std::string("Tag snapshot failed: nothing rewritten") + dot + "sync is off";
    if (result.rewritten + result.failed == 0) return "Nothing to sync";
    return "Synced " + counted(result.rewritten, "clip", "clips") + failedPart(result.failed);
}

std::string checkSpeechSamples(const ClipBackfill::SpeechSampleCounts& result) {
    if (result.checked + result.deleted + result.failed == 0) return "Nothing to check";
    return fmt::format("Checked {}{}deleted {} as speech", result.checked + result.deleted, dot, result.deleted) +
           failedPart(result.failed);
}

std::string modelUsage(std::int64_t days, std::int64_t detections, bool stored) {
    if (!stored) return std::string("Can't save model counts") + dot + "Retry";
    return "Counted " + counted(days, "day", "days") + dot + counted(detections, "detection", "detections");
}

std::string dedupeApplied(const ClipBackfill::Report& report) {
    return fmt::format("Marked {}{}{} conflicts{}{} skipped", report.applied, dot, report.conflicts, dot, report.skipped);
}

std::string stopped(const std::string& text) {
    if (text.starts_with("Nothing")) return "Stopped";
    return "Stopped \u00B7 " + text;
}

}  // namespace burlix::ClipBackfillStatus
