// A missed call's full clip as the pipeline leaves it, cut into candidate clips, explained,
// marked, renamed and explained again; judged by the outside tools (flac, jq, getfattr).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/app/MissedCallLocator.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/CaptureNaming.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/AudioFile.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "tests/Burlix/app/ReplayModeTestSupport.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/LocalZone.h"
#include "tests/support/RefusedWrites.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace missed_call_clips_tests {
namespace {

namespace fs = std::filesystem;
using namespace MissedCallLocator;

constexpr int rate = 44100;
constexpr std::size_t fullClipSamples = 368235;  // 8.35 s
constexpr double pressSeconds = 1700000000.0;    // 2023-11-14 22:13:20 UTC

// Silence with two short loud bursts, 3 s and 6 s into the clip.
std::vector<float> twoBursts() {
    std::vector<float> samples(fullClipSamples, 0.0f);
    for (double at : {3.0, 6.0}) {
        const auto start = static_cast<std::size_t>(at * rate);
        for (std::size_t i = start; i < start + 441; ++i) samples[i] = i % 2 == 0 ? 0.5f : -0.5f;
    }
    return samples;
}

struct MissedFixture {
    fs::path day;
    fs::path fullClip;
    SavedPop saved;
    Services services;
};

MissedFixture makeMissedCall(const fs::path& root) {
    MissedFixture fixture;
    fixture.day = root / "2023-11-14";
    const fs::path folder = fixture.day / "Missed" / "10.13.20pm missed";
    fs::create_directories(folder / ".metadata");
    fixture.fullClip = folder / "full clip.flac";
    EXPECT_TRUE(FLACWriter::writeMono(twoBursts(), rate, fixture.fullClip).has_value());
    // The pipeline's sidecar: the first sample lies 0.35 s before "detectedAtSeconds".
    const nlohmann::json sidecar = {{"detectedAtSeconds", pressSeconds - 8.35 + 0.35},
                                    {"sound", "missed"},
                                    {"detector", "manual-missed (⌘E)"},
                                    {"audioStart", 1},
                                    {"node", "x"}};
    test::writeFile(CaptureLayout::metadataURL(fixture.fullClip), sidecar.dump());
    fixture.saved.audioURL = fixture.fullClip;
    fixture.saved.metadataURL = CaptureLayout::metadataURL(fixture.fullClip);
    test::installConstantModel("quiet", {"silence", "background", "speech", "pop", "cluck"},
                               {0.96f, 0.01f, 0.01f, 0.01f, 0.01f});
    fixture.services = Services::standard();
    fixture.services.loadModel = [] { return PopExplainer::load("library:quiet", true); };
    return fixture;
}

nlohmann::json jq(const std::string& filter, const fs::path& file) {
    const auto result = test::runTool("jq -c " + test::quoted(filter) + " " + test::quoted(file));
    EXPECT_EQ(result.exitCode, 0) << "jq must read " << file;
    return nlohmann::json::parse(result.output.empty() ? "null" : result.output, nullptr, false);
}

std::string comment(const fs::path& file) {
    return test::runTool("getfattr --only-values -n user.xdg.comment " + test::quoted(file) + " 2>/dev/null").output;
}

TEST(MissedCallClips, CutsExplainsMarksAndRenamesAFullClip) {
    test::LocalZone zone("UTC0");
    test::InstalledClipLocks locks;
    fs::create_directories(CaptureLayout::defaultClipsRoot());
    test::requireUserXattrs(CaptureLayout::defaultClipsRoot());
    const auto fixture = makeMissedCall(CaptureLayout::defaultClipsRoot());

    const auto written = writeCandidates(fixture.saved, fixture.services);
    ASSERT_TRUE(written);
    ASSERT_EQ(written->candidates.size(), 2u);
    // The later burst lies nearer the press and ranks first.
    const Candidate& late = written->candidates[0];
    const Candidate& early = written->candidates[1];
    EXPECT_EQ(late.sound, "loud");
    EXPECT_NEAR(late.offset, 6.0, 0.05);
    EXPECT_NEAR(early.offset, 3.0, 0.05);
    EXPECT_EQ(written->folder.filename(), "10.13.20pm · 2 new");
    const fs::path folder = written->folder;
    const fs::path fullClip = folder / "full clip.flac";

    for (const Candidate& candidate : written->candidates) {
        ASSERT_TRUE(candidate.file);
        EXPECT_EQ(candidate.file->parent_path(), folder);
        EXPECT_TRUE(test::flacAccepts(*candidate.file)) << *candidate.file;
        const auto audio = AudioFile::read(*candidate.file);
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->frames, 15434 + 19845);
        EXPECT_EQ(audio->sampleRate, rate);
        const fs::path sidecar = CaptureLayout::metadataURL(*candidate.file);
        EXPECT_EQ(jq(".detector", sidecar), "manual-missed candidate");
        EXPECT_EQ(jq(".confidence", sidecar), nullptr);
        EXPECT_EQ(jq("[.node, .audioStart]", sidecar), nlohmann::json::array({nullptr, nullptr}));
        EXPECT_NEAR(jq(".preTriggerSeconds", sidecar).get<double>(), 15434.0 / rate, 1e-12);
        EXPECT_EQ(jq(".missed.fullClip", sidecar), "full clip.flac");
        EXPECT_EQ(jq(".missed.why", sidecar), "No sound scored it");
        EXPECT_EQ(jq(".missed.heard", sidecar), nullptr);
    }
    EXPECT_EQ(jq(".missed.rank", CaptureLayout::metadataURL(*early.file)), 2);
    EXPECT_EQ(jq(".missed | [.explained, .model, (.candidates | length), .candidates[0].sound, (.candidates[0] | has(\"score\"))]",
                 CaptureLayout::metadataURL(fullClip)),
              nlohmann::json::parse(R"([5, "trained", 2, "loud", false])"));
    EXPECT_TRUE(test::flacAccepts(fullClip));
    // The file comment begins with the summary the sidecar keeps.
    const std::string summary = jq(".missed.summary", CaptureLayout::metadataURL(fullClip)).get<std::string>();
    EXPECT_TRUE(summary.starts_with("Missed · 2 new: loud, ")) << summary;
    EXPECT_TRUE(comment(fullClip).starts_with(summary)) << comment(fullClip);

    // A clip of the day saved at the later burst: that candidate was heard after all.
    const double heardAt = pressSeconds - 8.35 + late.offset;
    const fs::path heardClip =
        fixture.day / (CaptureNaming::clipName("cluck", *dateFromUnixSeconds(heardAt), 0.98f, false) + ".flac");
    fs::create_directories(fixture.day / ".metadata");
    test::writeFile(heardClip, "");
    test::writeFile(CaptureLayout::metadataURL(heardClip),
                    nlohmann::json{{"detectedAtSeconds", heardAt}, {"sound", "cluck"}}.dump());

    const auto explained = explain(fullClip, fixture.services);
    ASSERT_TRUE(explained);
    EXPECT_EQ(explained->folder.filename(), "10.13.20pm · 1 new, 1 heard");
    ASSERT_EQ(explained->candidates.size(), 2u);
    ASSERT_TRUE(explained->candidates[0].file && explained->candidates[0].heard);
    EXPECT_EQ(explained->candidates[0].heard->file, heardClip.filename());
    EXPECT_EQ(explained->candidates[0].file->filename(), late.file->stem().string() + " · heard.flac");
    EXPECT_TRUE(fs::exists(*explained->candidates[0].file));
    EXPECT_TRUE(fs::exists(CaptureLayout::metadataURL(*explained->candidates[0].file)));
    EXPECT_EQ(explained->candidates[1].file->filename(), early.file->filename());
    EXPECT_FALSE(fs::exists(folder));
    const fs::path heardFullClip = explained->folder / "full clip.flac";
    EXPECT_EQ(jq(".missed.candidates[0].heard.summary", CaptureLayout::metadataURL(heardFullClip)),
              "Already heard: detected");
    EXPECT_EQ(jq(".missed.candidates[0].file", CaptureLayout::metadataURL(heardFullClip)),
              explained->candidates[0].file->filename().string());

    // Explained again with nothing changed: every name stays.
    const auto again = explain(heardFullClip, fixture.services);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->folder, explained->folder);
    EXPECT_EQ(again->candidates[0].file, explained->candidates[0].file);

    // The computed name taken: the folder moves to the next free number instead of replacing it.
    const fs::path missed = fixture.day / "Missed";
    fs::rename(explained->folder, missed / "10.13.20pm missed");
    fs::create_directory(missed / "10.13.20pm · 1 new, 1 heard");
    const auto numbered = explain(missed / "10.13.20pm missed" / "full clip.flac", fixture.services);
    ASSERT_TRUE(numbered);
    EXPECT_EQ(numbered->folder.filename(), "10.13.20pm · 1 new, 1 heard (2)");
    EXPECT_TRUE(fs::is_empty(missed / "10.13.20pm · 1 new, 1 heard"));

    // The backfill explains only records older than the present version.
    const fs::path sidecar = CaptureLayout::metadataURL(numbered->folder / "full clip.flac");
    const auto explainAllNow = [&] {
        return explainAll(CaptureLayout::defaultClipsRoot(), [](int, int) {}, [] { return false; }, fixture.services);
    };
    const auto current = explainAllNow();
    EXPECT_EQ(current.explained + current.failed, 0);
    auto stored = nlohmann::json::parse(test::readFile(sidecar));
    stored["missed"]["explained"] = 4;
    test::writeFile(sidecar, stored.dump());
    int progressCalls = 0;
    const auto older = explainAll(
        CaptureLayout::defaultClipsRoot(),
        [&](int index, int total) {
            EXPECT_EQ(index, 0);
            EXPECT_EQ(total, 1);
            ++progressCalls;
        },
        [] { return false; }, fixture.services);
    EXPECT_EQ(older.explained, 1);
    EXPECT_EQ(older.failed, 0);
    EXPECT_EQ(progressCalls, 1);
}

// A disk that takes no data (full, another program taking each freed byte) while a save's
// candidates are written, as after a save from the spool's reserve: what it refuses for a cause
// that passes is tried again, on the held captures' waits, until room comes back, and then all of
// it is written, the explanation too; what it refuses for good is said lost, never dropped
// without a word.
TEST(MissedCallClips, WhatAFullDiskRefusesIsWrittenOnceRoomReturnsAndWhatFailsForGoodIsSaidLost) {
    struct Case {
        const char* what;
        int refusal;
        bool roomReturns;  // at the second wait
    };
    test::LocalZone zone("UTC0");
    test::InstalledClipLocks locks;
    fs::create_directories(CaptureLayout::defaultClipsRoot());
    test::requireUserXattrs(CaptureLayout::defaultClipsRoot());
    for (const Case& c : {Case{"a full disk", ENOSPC, true}, Case{"a refusal that stays", EACCES, false}}) {
        SCOPED_TRACE(c.what);
        const auto fixture = makeMissedCall(CaptureLayout::defaultClipsRoot());
        const fs::path folder = fixture.fullClip.parent_path();
        Log::Capture log;
        std::optional<SystemCallOverride> calls;
        test::refuseWrites(calls, c.refusal, folder.native() + "/");
        auto services = fixture.services;
        std::vector<double> waits;
        services.sleep = [&](double seconds) {
            waits.push_back(seconds);
            if (waits.size() == 2 && c.roomReturns) calls.reset();
        };
        const auto written = writeCandidates(fixture.saved, services);
        calls.reset();
        ASSERT_TRUE(written);
        std::vector<std::string> said;
        for (const std::string& line : log.lines()) {
            if (line.starts_with("[Burlix] Missed call")) said.push_back(line);
        }
        if (!c.roomReturns) {
            EXPECT_TRUE(waits.empty());
            EXPECT_TRUE(written->candidates.empty());
            EXPECT_EQ(written->folder, folder);
            EXPECT_EQ(said, (std::vector<std::string>{
                                "[Burlix] Missed call candidates lost: " + folder.string() + ": 2 of 2 could not be written",
                                "[Burlix] Missed call explanation lost: " + folder.string() +
                                    ": the full clip's sidecar could not be written; 0 candidate clips stay unexplained"}));
            continue;
        }
        EXPECT_EQ(waits, (std::vector<double>{2, 4}));
        EXPECT_EQ(said, (std::vector<std::string>{"[Burlix] Missed call waits (disk-full): " + folder.string() +
                                                  ": 2 of 2 candidates not written yet, tried again until the disk takes it"}));
        ASSERT_EQ(written->candidates.size(), 2u);
        EXPECT_TRUE(written->folder.filename().string().starts_with("10.13.20pm \u00b7 ")) << "explained: " << written->folder;
        std::vector<std::string> clips;
        for (const auto& entry : fs::directory_iterator(written->folder)) clips.push_back(entry.path().filename().string());
        std::ranges::sort(clips);
        std::vector<std::string> expected{".metadata", "full clip.flac"};
        for (const Candidate& candidate : written->candidates) {
            ASSERT_TRUE(candidate.file);
            EXPECT_TRUE(test::flacAccepts(*candidate.file)) << *candidate.file;
            EXPECT_EQ(jq(".missed.fullClip", CaptureLayout::metadataURL(*candidate.file)), "full clip.flac");
            expected.push_back(candidate.file->filename().string());
        }
        std::ranges::sort(expected);
        EXPECT_EQ(clips, expected) << "each candidate once, nothing left of the refused tries";
        EXPECT_EQ(jq(".missed.explained", written->folder / ".metadata" / "full clip.json"), 5);
    }
}

TEST(MissedCallClips, LeavesEverythingAloneWhenNothingCanBeRead) {
    test::TempDir home("missed");
    const auto fixture = makeMissedCall(home.path());
    const auto sidecar = CaptureLayout::metadataURL(fixture.fullClip);
    const std::string before = test::readFile(sidecar);
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"no sidecar record", [] {}},
        {"a record without candidates", [&] { test::writeFile(sidecar, R"({"missed": {"model": "standard"}})"); }},
        {"candidates that are not objects", [&] { test::writeFile(sidecar, R"({"missed": {"candidates": [1]}})"); }},
        {"a sidecar that is not JSON", [&] { test::writeFile(sidecar, "{"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const std::string arranged = test::readFile(sidecar);
        EXPECT_FALSE(explain(fixture.fullClip, fixture.services));
        EXPECT_EQ(test::readFile(sidecar), arranged);
        EXPECT_TRUE(fs::exists(fixture.fullClip));
    }
    auto noModel = fixture.services;
    noModel.loadModel = [] { return std::optional<PopExplainer::LoadedModel>(); };
    test::writeFile(sidecar, before);
    EXPECT_FALSE(writeCandidates(fixture.saved, noModel));
    EXPECT_EQ(test::readFile(sidecar), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(fixture.fullClip.parent_path()), fs::directory_iterator()), 2);

    // Every candidate refused: none is recorded, and the explanation still names the folder.
    FLACWriter::isProtected = [](const fs::path& path) { return path.filename() != "full clip.flac"; };
    const auto refused = writeCandidates(fixture.saved, fixture.services);
    FLACWriter::isProtected = [](const fs::path&) { return false; };
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->candidates.empty());
    EXPECT_EQ(refused->folder.filename(), "10.13.20pm · no candidates");
    const auto record = nlohmann::json::parse(test::readFile(CaptureLayout::metadataURL(refused->folder / "full clip.flac")));
    EXPECT_EQ(record["missed"]["candidates"], nlohmann::json::array());
    EXPECT_EQ(record["missed"]["explained"], 5);
    EXPECT_EQ(std::distance(fs::directory_iterator(refused->folder), fs::directory_iterator()), 2);

    // Asked to stop before the first clip: nothing explained, no progress.
    const auto stopped = explainAll(home.path(), [](int, int) { ADD_FAILURE(); }, [] { return true; }, fixture.services);
    EXPECT_EQ(stopped.explained + stopped.failed, 0);
}


// The helper that explains a missed call and stops at one step of its folder move: the clips
// root, the full clip and the step.
const bool explainRegistered =
    test::HelperProcess::add("missed-folder-move", [](const std::vector<std::string>& arguments) {
        test::LocalZone zone("UTC0");
        test::InstalledClipLocks locks;
        JournalClipReference::setFolderOverride(fs::path(arguments.at(0)));
        const std::string step = arguments.at(2);
        folderMoveTestPoint = [step](std::string_view reached) {
            if (reached == step) test::HelperProcess::signalParentAndWait();
        };
        test::installConstantModel("quiet", {"silence", "background", "speech", "pop", "cluck"},
                                   {0.96f, 0.01f, 0.01f, 0.01f, 0.01f});
        auto services = Services::standard();
        services.loadModel = [] { return PopExplainer::load("library:quiet", true); };
        (void)explain(fs::path(arguments.at(1)), services);
        return 4;  // the step was never reached
    });

// A fresh process that resolves references (day and path identifier pairs after the clips
// root): 0 when each names a clip that exists, else 10 + the first one that does not.
const bool resolveRegistered = test::HelperProcess::add("missed-resolve", [](const std::vector<std::string>& arguments) {
    JournalClipReference::setFolderOverride(fs::path(arguments.at(0)));
    for (std::size_t index = 1; index + 1 < arguments.size(); index += 2) {
        const JournalClipReference reference{arguments[index], arguments[index + 1]};
        const auto found = reference.resolution().url;
        if (!found || !fs::exists(*found)) return 10 + static_cast<int>(index / 2);
    }
    return 0;
});

class MissedFolderMoveCrash : public ::testing::TestWithParam<std::string> {};

TEST_P(MissedFolderMoveCrash, EveryClipIsFoundByItsAddressAfterAKill) {
    ASSERT_TRUE(explainRegistered && resolveRegistered);
    test::LocalZone zone("UTC0");
    test::InstalledClipLocks locks;
    const fs::path root = CaptureLayout::defaultClipsRoot();
    // The program's clips folder: earlier tests in this process (the other steps among them) may
    // have left a missed call's folders in it.
    std::error_code ignored;
    fs::remove_all(root, ignored);
    fs::create_directories(root);
    test::requireUserXattrs(root);
    JournalClipReference::setFolderOverride(root);
    const auto fixture = makeMissedCall(root);
    const auto written = writeCandidates(fixture.saved, fixture.services);
    JournalClipReference::setFolderOverride(std::nullopt);
    ASSERT_TRUE(written);
    ASSERT_EQ(written->candidates.size(), 2u);
    // A call heard at the later burst, so that the explanation marks a clip and renames the folder.
    const double heardAt = pressSeconds - 8.35 + written->candidates[0].offset;
    const fs::path heardClip =
        fixture.day / (CaptureNaming::clipName("cluck", *dateFromUnixSeconds(heardAt), 0.98f, false) + ".flac");
    fs::create_directories(fixture.day / ".metadata");
    test::writeFile(heardClip, "");
    test::writeFile(CaptureLayout::metadataURL(heardClip),
                    nlohmann::json{{"detectedAtSeconds", heardAt}, {"sound", "cluck"}}.dump());

    std::vector<std::string> resolveArguments{root.string()};
    for (const fs::path& clip : {written->folder / "full clip.flac", *written->candidates[0].file,
                                 *written->candidates[1].file}) {
        const auto reference = JournalClipReference::make(clip);
        ASSERT_TRUE(reference) << clip;
        resolveArguments.push_back(reference->day);
        resolveArguments.push_back(reference->pathID);
    }

    test::HelperProcess helper("missed-folder-move",
                               {root.string(), (written->folder / "full clip.flac").string(), GetParam()});
    ASSERT_TRUE(helper.waitForSignal()) << "the helper ended with " << helper.wait();
    ASSERT_TRUE(helper.kill());
    const bool moved = GetParam() != "addresses";
    EXPECT_EQ(fs::exists(written->folder), !moved);
    EXPECT_EQ(fs::exists(fixture.day / "Missed" / "10.13.20pm · 1 new, 1 heard"), moved);

    test::HelperProcess resolver("missed-resolve", resolveArguments);
    EXPECT_EQ(resolver.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, MissedFolderMoveCrash, ::testing::Values("addresses", "moved", "synced"));

}  // namespace
}  // namespace missed_call_clips_tests
}  // namespace burlix
