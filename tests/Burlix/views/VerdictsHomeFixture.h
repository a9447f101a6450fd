#pragma once
// A temporary home as the program keeps it, for the verdict list's whole road: FLAC clips with
// sidecars and tags in their day folders under the real clips root, the real verdict log in
// Application Support with one line per clip (written through the log's own writer, so lines
// carry clip references), the Finder tag store's folder lock, and the review fixture's journal
// and manual main actor. A verdict given from the list applies for real: the clip is retagged,
// the log gains a line and announces it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Burlix/review/VerdictLog.h"
#include "Burlix/views/VerdictsModel.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "tests/Burlix/review/ReviewStackFixture.h"

namespace burlix::test {

class VerdictsHomeTest : public ReviewStackTest {
protected:
    void SetUp() override {
        ReviewStackTest::SetUp();
        std::filesystem::create_directories(clipsRoot);
        requireUserXattrs(clipsRoot);
        ClipFileLock::folderLock = FinderTags::withClipFileLock;
        clearAdmissions();
    }
    void TearDown() override {
        ReviewStackTest::TearDown();
        ClipFileLock::folderLock = {};
        clearAdmissions();
        // The clips live in the process's home, which every test of the run shares: the next
        // test starts from an empty list.
        std::error_code ignored;
        std::filesystem::remove_all(clipsRoot, ignored);
    }
    static void clearAdmissions() {
        std::lock_guard guard(FalsePositiveLog::admissionLock);
        FalsePositiveLog::awaitingAdmission.clear();
    }

    // What `logClip` made: the clip and the record as the log reads it back.
    struct Logged {
        std::filesystem::path clip;
        VerdictRecord record;
    };

    // A clip of `sound` detected `second` seconds after 10:00 UTC on 1 March 2026 (a quiet tone of
    // `seconds`), tagged `tags`, and the log line of a verdict `given` for it. Without a model the
    // clip is the native recogniser's, whose sidecar and log line name none.
    Logged logClip(const std::string& sound, int second, const std::vector<FinderTags::Tag>& tags,
                   std::optional<DetectionVerdict> given, double seconds = 0.05,
                   std::optional<std::string> model = "standard") {
        const Clock::Date detectedAt = at("2026-03-01T10:00:00Z", second);
        const Uuid detection = Uuid::random();
        const std::filesystem::path clip =
            clipsRoot / FalsePositiveLog::dayName(detectedAt) / ("2026-03-01 10-00-" + std::to_string(10 + second) + ".flac");
        std::filesystem::create_directories(clip.parent_path());
        std::vector<float> tone(static_cast<std::size_t>(44'100 * seconds));
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.1f * static_cast<float>(std::sin(double(i) * 0.06));
        EXPECT_TRUE(FLACWriter::writeMono(tone, 44'100, clip));
        std::filesystem::create_directories(CaptureLayout::metadataURL(clip).parent_path());
        json::Value sidecar = {{"sound", sound},
                               {"detectedAt", text::iso8601(detectedAt)},
                               {"detectedAtSeconds", unixSeconds(detectedAt)},
                               {"detectionID", detection.uuidString()},
                               {"source", model ? "roviro" : "native"}};
        if (model) sidecar["model"] = *model;
        writeFile(CaptureLayout::metadataURL(clip), sidecar.dump(2));
        if (!tags.empty()) {
            EXPECT_TRUE(FinderTags::write(tags, clip));
        }
        JournalClipReference::changed(clip);  // as the clip saver tells the address index

        VerdictRecord line;
        line.sound = sound;
        line.detectedAt = detectedAt;
        line.detectedAtSeconds = unixSeconds(detectedAt);
        line.model = model;
        line.confidence = 0.93456f;
        line.given = given;
        line.at = at("2026-03-01T11:00:00Z", second);
        line.detectionID = detection;
        line.clipPath = clip.string();
        EXPECT_TRUE(VerdictLog::appendSynchronously(line));
        executor->runUntilIdle();  // the log's announcement
        for (const VerdictRecord& read : VerdictLog::recent(VerdictsModel::recordLimit)) {
            if (read.detectionID == detection) return {clip, read};
        }
        ADD_FAILURE() << "the log does not read back the line of " << clip;
        return {clip, line};
    }

    // The verdicts journalled so far, as `jq` reads the journal's record file: each intent's
    // "expectedVerdict", "verdict" and "model" (null when absent), one line each.
    std::string journalledVerdicts() const {
        if (!std::filesystem::exists(temp.path() / "Journal" / "intents.ndjson")) return {};
        return jq(temp.path() / "Journal" / "intents.ndjson",
                  "select(.intent.kind == \"verdict\") | .intent.payload | @base64d | fromjson | [.expectedVerdict, .verdict, .model]");
    }
    // The clip's tags as the outside tools read them: getfattr's value through plistutil.
    static std::string toolTags(const std::filesystem::path& clip) {
        const ToolResult result = runTool("getfattr --absolute-names --only-values -n 'user." +
                                          std::string(FinderTags::attributeName) + "' " + quoted(clip) +
                                          " | plistutil -i - -f xml");
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return result.output;
    }
    // The number of lines of the verdict log, counted by `jq`.
    static std::string logLines() { return jq(VerdictLog::url(), "-s", "length"); }
    static std::string jq(const std::filesystem::path& file, const std::string& options, const std::string& filter) {
        ToolResult result = runTool("jq -c " + options + " " + quoted(std::filesystem::path(filter)) + " " + quoted(file));
        EXPECT_EQ(result.exitCode, 0) << result.output;
        while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
        return result.output;
    }
    using ReviewStackTest::jq;

    std::filesystem::path clipsRoot = CaptureLayout::defaultClipsRoot();
};

}  // namespace burlix::test
