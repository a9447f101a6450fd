// The tag history of clips on real sidecars and attributes: what one observation adds, what the
// trigger log hears, conflicts, the in-memory queue with its coalescing and its refusals, and a
// clip gone before the drain reaches it.
#include "Burlix/clips/ClipTagHistory.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include "Platform/Text.h"
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/PropertyList.h"
#include "Platform/XAttr.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace clip_tag_history_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Source = ClipTagHistory::Source;

class TagHistory : public ::testing::Test {
protected:
    void SetUp() override {
        test::requireUserXattrs(root_.path());
        ClipTagHistory::triggerLogVerdict = [this](const fs::path& clip, const std::vector<std::string>& tags) {
            std::lock_guard lock(mutex_);
            reports_.push_back(clip.filename().string() + ":" + json(tags).dump());
        };
        clip_ = makeClip(day_ / "pop 1.flac", {"Red"});
    }
    void TearDown() override {
        ClipTagHistory::flush();
        ClipTagHistory::triggerLogVerdict = nullptr;
        ClipTagHistory::recordInJournal = nullptr;
        ClipTagHistory::requestInJournal = nullptr;
    }

    // A FLAC clip with Finder tags `tags` and a new sidecar whose history is `initial(tags)`.
    fs::path makeClip(const fs::path& at, const std::vector<std::string>& tags) {
        fs::create_directories(CaptureLayout::metadataURL(at).parent_path());
        const std::vector<float> samples = test::clickSamples(441);
        EXPECT_TRUE(FLACWriter::writeMono(samples, 44100, at));
        setTags(at, tags);
        json sidecar = {{"sound", "pop"}, {"tagHistory", ClipTagHistory::initial(tags)}};
        test::writeFile(CaptureLayout::metadataURL(at), sidecar.dump());
        return at;
    }
    void setTags(const fs::path& at, const std::vector<std::string>& names) {
        std::vector<FinderTags::Tag> tags;
        for (const std::string& name : names) tags.push_back({name, 0});
        ASSERT_TRUE(FinderTags::write(tags, at));
    }
    json history(const fs::path& at = {}) const {
        return json::parse(test::readFile(CaptureLayout::metadataURL(at.empty() ? clip_ : at)))["tagHistory"];
    }
    std::string jq(const std::string& filter, const fs::path& at = {}) const {
        return test::runTool("jq -c " + test::quoted(filter) + " " + test::quoted(CaptureLayout::metadataURL(at.empty() ? clip_ : at)))
            .output;
    }
    std::vector<std::string> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    test::TempDir root_{"tag-history"};
    fs::path day_ = root_.path() / "2026-01-02";
    fs::path clip_;
    test::InstalledClipLocks locks_;
    std::mutex mutex_;
    std::vector<std::string> reports_;
};

TEST_F(TagHistory, ObservationsAddOnlyChangesEvenAfterAConflict) {
    EXPECT_TRUE(ClipTagHistory::observeDurably(clip_, Source::finder));
    EXPECT_EQ(jq(".tagHistory | length"), "1\n") << "the same tags as at capture";

    setTags(clip_, {"Red", "Green", "Dinner"});
    EXPECT_TRUE(ClipTagHistory::observeDurably(clip_, Source::finder));
    EXPECT_EQ(jq(".tagHistory[-1] | [.source, .tags]"), "[\"finder\",[\"Green\",\"Red\"]]\n");

    EXPECT_TRUE(ClipTagHistory::conflict(clip_, {"Red", "Green"}, {"Yellow", "Secret"}));
    EXPECT_TRUE(ClipTagHistory::conflict(clip_, {"Green", "Red"}, {"Yellow"})) << "the same conflict again";
    EXPECT_EQ(jq(".tagHistory[-1] | [.source, .tags, .retainedTags]"), "[\"conflict\",[\"Green\",\"Red\"],[\"Yellow\"]]\n");

    // Only the last entry's tags count, whatever its source.
    EXPECT_TRUE(ClipTagHistory::observeDurably(clip_, Source::scan));
    EXPECT_TRUE(ClipTagHistory::retainedObservation(clip_, {"Yellow"}, {"Yellow"}));
    EXPECT_TRUE(ClipTagHistory::retainedObservation(clip_, {"Yellow"}, {"Yellow"}));
    EXPECT_EQ(jq(".tagHistory | map(.source)"), "[\"scan\",\"finder\",\"conflict\",\"recovery\",\"recovery\"]\n");
    const json entries = history();
    for (const json& entry : entries) {
        const std::string at = entry["at"].get<std::string>();
        EXPECT_TRUE(text::parseISO8601(at).has_value() && at.size() == 20 && at.ends_with('Z')) << at;
    }
}

TEST_F(TagHistory, TheTriggerLogHearsWhatASourceMeans) {
    struct Case {
        const char* name;
        Source source;
        std::vector<std::string> tags;  // on the clip when observed (the sidecar's last entry holds ["Red"])
        const char* sidecarHistory;     // replaces the history when given
        bool reported;
    };
    const std::vector<Case> cases = {
        {"finder, unchanged", Source::finder, {"Red"}, nullptr, false},
        {"finder, changed", Source::finder, {"Green"}, nullptr, true},
        {"finder, history not an array", Source::finder, {"Red"}, R"({"at":"x"})", true},
        {"finder, last entry without tags", Source::finder, {"Red"}, R"([{"source":"scan"}])", true},
        {"burlix, unchanged", Source::burlix, {"Red"}, nullptr, true},
        {"scan, changed", Source::scan, {"Green"}, nullptr, false},
        {"backfill, changed", Source::backfill, {"Green"}, nullptr, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = makeClip(day_ / ("case " + std::to_string(++n) + ".flac"), {"Red"});
        if (c.sidecarHistory) {
            test::writeFile(CaptureLayout::metadataURL(at), R"({"tagHistory":)" + std::string(c.sidecarHistory) + "}");
        }
        setTags(at, c.tags);
        const std::size_t before = reports().size();
        EXPECT_TRUE(ClipTagHistory::observeDurably(at, c.source));
        EXPECT_EQ(reports().size() - before, c.reported ? 1u : 0u);
    }
}

TEST_F(TagHistory, AnObservationGoesThroughTheJournalWhenTheClipHasAnAddress) {
    std::vector<std::string> journaled;
    ClipTagHistory::recordInJournal = [&](const std::vector<std::string>& tags, const fs::path&, Source source)
        -> std::optional<bool> {
        journaled.push_back(std::string(ClipTagHistory::rawValue(source)) + json(tags).dump());
        return journaled.size() == 1;
    };
    setTags(clip_, {"Green"});
    EXPECT_TRUE(ClipTagHistory::observeDurably(clip_, Source::scan));
    EXPECT_FALSE(ClipTagHistory::observeDurably(clip_, Source::backfill)) << "the journal's answer is the result";
    EXPECT_EQ(journaled, (std::vector<std::string>{"scan[\"Green\"]", "backfill[\"Green\"]"}));
    EXPECT_EQ(history().size(), 1u) << "the journal writes the sidecar, not the history itself";
}

TEST_F(TagHistory, AQueuedObservationKeepsAFolderChangeAsItsSource) {
    for (const auto& order : {std::vector<Source>{Source::scan, Source::finder}, std::vector<Source>{Source::finder, Source::scan}}) {
        const fs::path at = makeClip(day_ / ("order " + std::string(ClipTagHistory::rawValue(order[0])) + ".flac"), {});
        setTags(at, {"Red"});
        std::latch held(1);
        ClipTagHistory::queue().async([&held] { held.wait(); });
        for (Source source : order) ClipTagHistory::schedule(at, source);
        held.count_down();
        ClipTagHistory::flush();
        EXPECT_EQ(jq(".tagHistory | map(.source)", at), "[\"scan\",\"finder\"]\n") << ClipTagHistory::rawValue(order[0]);
    }
    EXPECT_EQ(reports().size(), 2u) << "one finder report per clip";
}

TEST_F(TagHistory, TheJournalTakesARequestItCanAddress) {
    std::vector<std::string> requests;
    ClipTagHistory::requestInJournal = [&](const fs::path& clip, std::string_view kind, std::string_view source) {
        requests.push_back(clip.filename().string() + " " + std::string(kind) + " " + std::string(source));
        return true;
    };
    setTags(clip_, {"Green"});
    ClipTagHistory::schedule(clip_, Source::finder);
    ClipTagHistory::flush();
    EXPECT_EQ(requests, (std::vector<std::string>{"pop 1.flac tag-observe finder"}));
    EXPECT_EQ(history().size(), 1u);
}

// Every sidecar update asks for an observation; one that would record and report nothing is not
// journalled, and every other one still is.
TEST_F(TagHistory, OnlyAnObservationThatCouldRecordOrReportSomethingIsJournalled) {
    struct Case {
        const char* name;
        std::vector<std::string> tags;  // the clip's tags when it is asked for; its history ends with "Red"
        json history;                   // none: the history as made with the clip
        Source source;
        bool journalled;
    };
    const json oddEarlierEntry = json::array({"not an entry", {{"tags", {"Red"}}, {"source", "scan"}}});
    const std::vector<Case> cases = {
        {"the tags where the history ends, asked by a sidecar update", {"Red"}, nullptr, Source::scan, false},
        {"the same, seen by the folder watch", {"Red"}, nullptr, Source::finder, false},
        {"tags the history does not end with", {"Red", "Green"}, nullptr, Source::scan, true},
        {"a tag that is not kept in the history more", {"Red", "Dinner"}, nullptr, Source::finder, false},
        {"Burlix's own tag change, always reported", {"Red"}, nullptr, Source::burlix, true},
        {"a history the report cannot read", {"Red"}, oddEarlierEntry, Source::finder, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = makeClip(day_ / (std::string(c.name) + ".flac"), {"Red"});
        if (!c.history.is_null()) {
            test::writeFile(CaptureLayout::metadataURL(at), json{{"sound", "pop"}, {"tagHistory", c.history}}.dump());
        }
        setTags(at, c.tags);
        std::vector<std::string> requests;
        ClipTagHistory::requestInJournal = [&](const fs::path&, std::string_view kind, std::string_view source) {
            requests.push_back(std::string(kind) + " " + std::string(source));
            return true;
        };
        ClipTagHistory::schedule(at, c.source);
        ClipTagHistory::flush();
        ClipTagHistory::requestInJournal = nullptr;
        EXPECT_EQ(requests.size(), c.journalled ? 1u : 0u);
    }
}

TEST_F(TagHistory, NothingIsRecordedForFilesTheHistoryDoesNotKeep) {
    const fs::path backups = day_ / ".untrimmed";
    const fs::path hidden = makeClip(backups / "pop 2.flac", {});
    fs::create_symlink(backups, day_ / "linked");
    const fs::path wav = day_ / "pop 3.wav";
    fs::copy_file(clip_, wav);
    fs::create_directories(CaptureLayout::metadataURL(wav).parent_path());
    test::writeFile(CaptureLayout::metadataURL(wav), R"({"tagHistory":[]})");

    Log::Capture log;
    ClipTagHistory::schedule(wav, Source::finder);
    ClipTagHistory::schedule(hidden, Source::finder);
    ClipTagHistory::schedule(day_ / "linked" / "pop 2.flac", Source::finder);
    ClipTagHistory::flush();
    EXPECT_TRUE(ClipTagHistory::observeDurably(hidden, Source::finder)) << "nothing to do is success";

    EXPECT_EQ(jq(".tagHistory | length", wav), "0\n");
    EXPECT_EQ(jq(".tagHistory | length", hidden), "1\n");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(reports().empty());
}

TEST_F(TagHistory, AClipDeletedBeforeTheDrainIsAFailureLine) {
    Log::Capture log;
    std::latch held(1);
    ClipTagHistory::queue().async([&held] { held.wait(); });
    ClipTagHistory::schedule(clip_, Source::finder);
    const std::string id = ClipMetadataSync::clipID(clip_);
    fs::remove(clip_);
    held.count_down();
    ClipTagHistory::flush();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[Burlix] tag-history-read-failed clip=" + id + " file=" +
                                                     clip_.string() + " cause=ENOENT (No such file or directory)"}));
    EXPECT_FALSE(ClipTagHistory::observeDurably(clip_, Source::scan));
    EXPECT_EQ(log.lines().size(), 1u) << "once per clip and launch";
}

TEST_F(TagHistory, AGarbageTagAttributeIsReportedOnceNamingTheClipAndTheCause) {
    const fs::path strict = makeClip(day_ / "pop 2.flac", {});
    // Lenient readers take "Red\n\n6" as a tag; the strict reader refuses it.
    ASSERT_TRUE(XAttr::set(strict, FinderTags::attributeName, *PropertyList::binaryStringArray({"Red\n\n6"})));
    ASSERT_TRUE(XAttr::set(clip_, FinderTags::attributeName, "garbage, no property list"));
    Log::Capture log;
    for (int round = 0; round < 21; ++round) {
        for (const fs::path& clip : {clip_, strict}) {
            EXPECT_FALSE(ClipTagHistory::observeDurably(clip, Source::scan));
            ClipTagHistory::schedule(clip, Source::finder);
            ClipTagHistory::flush();
            (void)FinderTags::read(clip);
        }
    }
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[Burlix] tag-attribute-unreadable file=" + clip_.string() + " cause=not a property list (file error 3840)",
                  "[Burlix] tag-attribute-unreadable file=" + strict.string() + " cause=not a list of tags (file error 259)"}));
    EXPECT_EQ(history().size(), 1u) << "nothing is recorded from an unreadable attribute";
}

TEST(ClipTagHistory, TheFirstEntryHoldsOnlyApprovedTags) {
    const json first = ClipTagHistory::initial({"Yellow", "Secret plans", "Red", "Red"});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["tags"], json::array({"Red", "Yellow"}));
    EXPECT_EQ(first[0]["source"], "scan");
    EXPECT_EQ(ClipTagHistory::initial({"Secret plans"})[0]["tags"], json::array());
}

TEST(ClipTagHistory, SourcesReadBackExactly) {
    for (Source source : allCases<Source>()) EXPECT_EQ(fromRawValue<Source>(ClipTagHistory::rawValue(source)), source);
    EXPECT_EQ(fromRawValue<Source>("Finder"), std::nullopt);
    EXPECT_EQ(fromRawValue<Source>("conflict"), std::nullopt);
}

}  // namespace
}  // namespace clip_tag_history_tests
}  // namespace burlix
