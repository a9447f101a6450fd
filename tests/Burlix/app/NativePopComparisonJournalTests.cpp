// The pop comparison journal over a real journal and real clips under a temporary clips root:
// what the recorder submits and when, how the two handlers write a comparison into its clip
// (once, also when both run), and which payloads can never apply.
#include "Burlix/app/NativePopComparisonJournal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "Burlix/audio/RecognizerTimingTracker.h"
#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/CaptureTicket.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Dispatch.h"
#include "Platform/Text.h"
#include "tests/Burlix/controller/RoviroMissFixture.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace native_pop_comparison_journal_tests {
namespace {

namespace fs = std::filesystem;
namespace Journal = NativePopComparisonJournal;
using Entry = PopEvidenceLog::Entry;
using Tags = std::vector<FinderTags::Tag>;

RoviroMiss::State listening() { return test::listeningState("expanded", 0.93f, 0.125); }

Entry entry(double at, float probability, PopHoldReasons reasons = {}) {
    return Entry{at, PopEvidence{7, probability, 200, reasons}};
}

class PopComparisonJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::requireUserXattrs(temp.path());
        JournalClipReference::setFolderOverride(clipsRoot);
        ClipMetadataRecovery::folderOverride = temp / "Recovery";
        journal = std::make_unique<PersistenceJournal>(temp / "Journal", PersistenceJournal::sharedMaximumBytes, false,
                                                     journalClock);
    }
    void TearDown() override {
        journal.reset();
        JournalClipReference::setFolderOverride(std::nullopt);
        ClipMetadataRecovery::folderOverride.reset();
        FinderTags::testPoint = nullptr;
    }
    // The comparison kinds and "finder-tags", which the comparisons add their tag through: a
    // journal told that every handler is in sets aside an intent of a kind it has none for.
    void registerHandlers() {
        FinderTags::registerJournalHandlers(*journal);
        Journal::registerJournalHandlers(*journal, state, instance);
        journal->markHandlersRegistered();
    }

    // A template pop's clip of the request's detection, its sidecar as the capture writes it
    // (`extra` merged in).
    fs::path clip(const Journal::Request& request, json::Value extra = json::Value::object()) {
        const fs::path url = clipsRoot / FalsePositiveLog::dayName(request.when) / "pop-native.flac";
        fs::create_directories(CaptureLayout::metadataURL(url).parent_path());
        test::writeFile(url, "fLaC");
        json::Value sidecar{{"detectionID", request.detectionID.uuidString()},
                            {"detectedAt", text::iso8601(request.when)},
                            {"detectedAtSeconds", unixSeconds(request.when)},
                            {"sound", "pop"},
                            {"source", "native"}};
        sidecar.update(extra);
        test::writeFile(CaptureLayout::metadataURL(url), *json::compact(sidecar));
        JournalClipReference::changed(url);
        return url;
    }
    static nlohmann::json sidecarOf(const fs::path& url) {
        const auto text = test::runTool("jq -c . " + test::quoted(CaptureLayout::metadataURL(url).string()));
        EXPECT_EQ(text.exitCode, 0) << "the sidecar is JSON";
        return nlohmann::json::parse(text.output);
    }
    static bool tagged(const fs::path& url) {
        const auto tags = FinderTags::readChecked(url);
        return tags && std::ranges::count(*tags, FinderTags::Tag{"Disagree", 3}) == 1;
    }
    Journal::Request request(const Uuid& process, RoviroMiss::State with = listening()) const {
        return Journal::Request{Uuid::random(), process, Uuid::random(), *dateFromReferenceSeconds(800'000'000), 500.0,
                                std::move(with)};
    }
    static std::string payload(const Journal::Request& made) { return *json::compact(made.toJSON()); }
    static std::string payload(const Journal::Result& made) { return *json::compact(made.toJSON()); }
    // Runs the journal until nothing is in flight, then once more after every retry fell due.
    void settle() {
        journal->drain();
        journalClock.advance(600);
        journal->replay();
        journal->drain();
    }

    test::TempDir temp{"pop-comparisons"};
    fs::path clipsRoot = temp / "Roviro Clips";
    fs::path state = temp / "Journal State";
    Uuid instance = Uuid::random();
    FakeClock journalClock;
    test::InstalledClipLocks locks;
    std::unique_ptr<PersistenceJournal> journal;
};

// The recorder journals the request at once and the result 2.4 s later, with the evidence of
// the window less the fired reports the tracker already paired.
TEST_F(PopComparisonJournalTest, TheRecorderJournalsTheRequestThenTheResultAfterTheEvidenceWindow) {
    auto executor = std::make_shared<ManualExecutor>();
    Journal::Recorder recorder(*journal, executor, instance);
    auto log = std::make_shared<PopEvidenceLog>();
    auto tracker = std::make_shared<RecognizerTimingTracker>(0.125, 0.05);
    const double pop = 100;
    ASSERT_FALSE(tracker->submit(PopEventSource::native, pop + 0.05));
    ASSERT_TRUE(tracker->submit(PopEventSource::roviro, pop + 0.1));
    // The tracker paired a Roviro report at pop + 0.1 with a template pop, not this one.
    const std::vector<Entry> recorded{entry(pop - 0.5, 0.2f, PopHoldReasons::confidence), entry(pop + 0.1, 0.97f),
                                      entry(pop + 0.1, 0.6f, PopHoldReasons::cooldown), entry(pop + 0.5000001, 0.9f),
                                      entry(pop + 0.3, 0.8f)};
    for (const Entry& item : recorded) log->record(item.evidence, item.at);

    recorder.beginAdmission();
    EXPECT_EQ(recorder.status(), (json::Value{{"unjournaled", 1}}));
    recorder.record(Uuid::random(), *dateFromReferenceSeconds(800'000'000), pop, listening(), log, tracker);
    recorder.endAdmission();
    EXPECT_EQ(recorder.admitting(), 0);
    std::optional<std::int64_t> checked;
    recorder.checkpoint([&checked](std::int64_t count) { checked = count; });
    executor->runUntilIdle();
    EXPECT_EQ(checked, 0);
    journal->drain();
    const auto requests = journal->pendingPayloads(Journal::requestKind);
    ASSERT_EQ(requests.size(), 1u);
    const auto made = Journal::Request::fromJSON(*json::parse(requests[0].second));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->process, instance);
    EXPECT_EQ(made->state, listening());

    executor->advance(2.39);
    journal->drain();
    EXPECT_TRUE(journal->pendingPayloads(Journal::resultKind).empty()) << "the window is still open";
    executor->advance(0.01);
    journal->drain();
    const auto results = journal->pendingPayloads(Journal::resultKind);
    ASSERT_EQ(results.size(), 1u);
    const auto result = Journal::Result::fromJSON(*json::parse(results[0].second));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->request, *made);
    EXPECT_FALSE(result->matched);
    EXPECT_EQ(result->evidence, (std::vector<Entry>{recorded[0], recorded[2], recorded[4]}))
        << "0.5 s away counts, a paired fired report does not, a held one at its time does";
}

TEST_F(PopComparisonJournalTest, TheRecorderJournalsNothingForARefusedStateAndTellsAPairedPop) {
    auto executor = std::make_shared<ManualExecutor>();
    Journal::Recorder recorder(*journal, executor, instance);
    auto log = std::make_shared<PopEvidenceLog>();
    auto tracker = std::make_shared<RecognizerTimingTracker>(0.125, 0.05);
    ASSERT_FALSE(tracker->submit(PopEventSource::native, 100));
    ASSERT_TRUE(tracker->submit(PopEventSource::roviro, 100.05));

    RoviroMiss::State refused = listening();
    refused.model = "/home/someone/model.bin";
    RoviroMiss::State endless = listening();
    endless.pairingWindow = std::numeric_limits<double>::infinity();
    for (const RoviroMiss::State& bad : {refused, endless}) {
        recorder.record(Uuid::random(), *dateFromReferenceSeconds(800'000'000), 100, bad, log, tracker);
    }
    recorder.record(Uuid::random(), *dateFromReferenceSeconds(800'000'000),
                    std::numeric_limits<double>::quiet_NaN(), listening(), log, tracker);
    executor->advance(3);
    journal->drain();
    EXPECT_TRUE(journal->pendingPayloads(Journal::requestKind).empty());
    EXPECT_TRUE(journal->pendingPayloads(Journal::resultKind).empty());

    recorder.record(Uuid::random(), *dateFromReferenceSeconds(800'000'000), 100, listening(), log, tracker);
    executor->advance(2.4);
    journal->drain();
    const auto results = journal->pendingPayloads(Journal::resultKind);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(Journal::Result::fromJSON(*json::parse(results[0].second))->matched);
}

// What one applied comparison leaves in its clip, by the pop's pairing and the recogniser's state.
TEST_F(PopComparisonJournalTest, AnAppliedComparisonWritesItsReceiptAndWhatTheMissCalls) {
    struct Case {
        const char* name;
        bool matched;
        bool popsRecognized;
        json::Value sidecar;
        std::optional<std::vector<Entry>> evidence;  // none: interrupted
        std::optional<std::string> reason;           // of "roviroMiss"; none: absent
        bool tag;
    };
    const std::vector<Entry> held{entry(500.01, 0.81f, PopHoldReasons::confidence)};
    const json::Value plain = json::Value::object();
    const Case cases[] = {
        {"a missed pop", false, true, plain, held, "belowConfidence", true},
        {"interrupted", false, true, plain, std::nullopt, "unknown", true},
        {"pops not recognised", false, false, plain, held, "popsPaused", false},
        {"a matched pop", true, true, plain, held, std::nullopt, false},
        {"a paired capture", false, true, json::Value{{"pairedRoviro", {{"confidence", 0.9}}}}, held, std::nullopt, false},
        {"a receipt that is no list", false, true, json::Value{{"journalPopComparisons", "x"}}, held, "belowConfidence",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoviroMiss::State recognising = listening();
        recognising.popsRecognized = c.popsRecognized;
        const Journal::Request made = request(instance, recognising);
        const fs::path url = clip(made, c.sidecar);
        ASSERT_EQ(Journal::clip(made), url);
        for (int attempt = 0; attempt < 2; ++attempt) {
            ASSERT_TRUE(Journal::apply(made.id, made, c.matched, c.evidence, *journal, state));
        }
        const auto sidecar = sidecarOf(url);
        EXPECT_EQ(sidecar["journalPopComparisons"], nlohmann::json::array({made.id.uuidString()}));
        if (c.reason) {
            EXPECT_EQ(sidecar["roviroMiss"]["reason"], *c.reason);
            EXPECT_EQ(sidecar["roviroMiss"]["probabilityThreshold"], 0.9300000071525574);
        } else {
            EXPECT_FALSE(sidecar.contains("roviroMiss"));
        }
        EXPECT_EQ(tagged(url), c.tag);
        fs::remove_all(url.parent_path());
    }
}

TEST_F(PopComparisonJournalTest, AnInterruptedComparisonWritesTheShortExplanationAndReadsItsTagWithPlistutil) {
    const Journal::Request made = request(instance);
    const fs::path url = clip(made);
    ASSERT_TRUE(Journal::apply(made.id, made, false, std::nullopt, *journal, state));
    EXPECT_EQ(sidecarOf(url)["roviroMiss"],
              (nlohmann::json{{"reason", "unknown"},
                              {"kind", "unknown"},
                              {"model", "expanded"},
                              {"summary", "Roviro: comparison interrupted"},
                              {"detail", "Comparison interrupted before its evidence window finished"},
                              {"probabilityThreshold", 0.9300000071525574},
                              {"powerThreshold", 150.0},
                              {"popsRecognized", true}}));
    const auto tags = test::runTool("getfattr --absolute-names --only-values -n "
                                    "'user.com.apple.metadata:_kMDItemUserTags' " +
                                    test::quoted(url.string()) + " | plistutil -i - -f xml");
    EXPECT_NE(tags.output.find("<string>Disagree\n3</string>"), std::string::npos) << tags.output;
}

// The usual course: the request waits for its result, the result writes the clip, and the
// request then finds the receipt. A request of an earlier instance applies as interrupted.
TEST_F(PopComparisonJournalTest, TheHandlersApplyEachComparisonOnceWhicheverComesFirst) {
    registerHandlers();
    const Journal::Request own = request(instance);
    const fs::path url = clip(own);
    const Uuid requestIntent = journal->submit(Journal::requestKind, payload(own));
    settle();
    EXPECT_EQ(journal->pendingPayloads(Journal::requestKind).size(), 1u) << "its result is still to come";
    EXPECT_FALSE(sidecarOf(url).contains("journalPopComparisons"));
    EXPECT_FALSE(Journal::applyRequest(requestIntent, payload(own), *journal, state, instance));

    journal->submit(Journal::resultKind, payload(Journal::Result{own, false, {entry(500.2, 0.97f)}}));
    settle();
    EXPECT_TRUE(journal->pendingPayloads(Journal::requestKind).empty());
    EXPECT_TRUE(journal->pendingPayloads(Journal::resultKind).empty());
    const auto sidecar = sidecarOf(url);
    EXPECT_EQ(sidecar["journalPopComparisons"], nlohmann::json::array({own.id.uuidString()}));
    EXPECT_EQ(sidecar["roviroMiss"]["reason"], "outsidePairingWindow");
    EXPECT_EQ(sidecar["roviroMiss"]["peakOffsetMs"], 200);
    EXPECT_TRUE(tagged(url));
    EXPECT_EQ(journal->status().rejected, 0);

    // Left by an earlier instance with no result.
    fs::remove_all(url.parent_path());
    const Journal::Request earlier = request(Uuid::random());
    const fs::path earlierClip = clip(earlier);
    journal->submit(Journal::requestKind, payload(earlier));
    settle();
    EXPECT_TRUE(journal->pendingPayloads(Journal::requestKind).empty());
    EXPECT_EQ(sidecarOf(earlierClip)["roviroMiss"]["summary"], "Roviro: comparison interrupted");
    EXPECT_TRUE(tagged(earlierClip));
}

TEST_F(PopComparisonJournalTest, BothHandlersAtOnceLeaveOneReceiptAndOneTag) {
    const Journal::Request made = request(instance);
    const fs::path url = clip(made);
    const std::string result = payload(Journal::Result{made, false, {entry(500.1, 0.5f, PopHoldReasons::power)}});
    journal->submit(Journal::resultKind, result);
    journal->drain();
    std::thread other([&] { Journal::applyResult(Uuid::random(), result, *journal, state); });
    const bool requestDone = Journal::applyRequest(Uuid::random(), payload(made), *journal, state, instance);
    other.join();
    EXPECT_TRUE(requestDone) << "it applied the durable result itself";
    const auto sidecar = sidecarOf(url);
    EXPECT_EQ(sidecar["journalPopComparisons"], nlohmann::json::array({made.id.uuidString()}));
    EXPECT_EQ(sidecar["roviroMiss"]["reason"], "belowPower");
    EXPECT_TRUE(tagged(url));
}

// The tag's own intent is pending while the comparison adds it, so a journal pass that comes
// then (the retry timer, a replay) finds it: that pass must leave it to its handler, which finds
// the tag added, instead of setting it aside or adding it again.
TEST_F(PopComparisonJournalTest, AJournalPassWhileTheTagIsAddedLeavesItsIntentToItsHandler) {
    registerHandlers();
    const Journal::Request made = request(instance);
    const fs::path url = clip(made);
    std::atomic<int> passes{0};
    FinderTags::testPoint = [this, &passes](std::string_view step) {
        if (step != "copied" || passes.fetch_add(1) != 0) return;
        EXPECT_EQ(journal->pendingPayloads(FinderTags::journalKind).size(), 1u) << "the tag is being added";
        journal->checkpointSynchronously();
    };
    journal->submit(Journal::resultKind, payload(Journal::Result{made, false, {entry(500.2, 0.97f)}}));
    settle();
    FinderTags::testPoint = nullptr;
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(journal->status().rejected, 0);
    EXPECT_EQ(journal->status().count, 0);
    EXPECT_EQ(sidecarOf(url)["journalPopComparisons"], nlohmann::json::array({made.id.uuidString()}));
    EXPECT_TRUE(tagged(url)) << "one Disagree tag";
}

// A detection whose newest card says its capture ended without a clip has nothing to explain.
TEST_F(PopComparisonJournalTest, ACaptureThatEndedWithoutAClipEndsTheComparisonAtOnce) {
    const Journal::Request made = request(Uuid::random());
    DetectionHistory::CaptureTicket::JournalCard card;
    card.detectionID = made.detectionID;
    card.detectedAt = made.when;
    card.version = 10;
    card.captureComplete = false;
    ASSERT_FALSE(Journal::captureKnownAbsent(made, *journal, state));
    // The card file says the capture is still running; a later journal card says it ended.
    const fs::path cardFile = state / "Cards" / (made.detectionID.uuidString() + ".json");
    const auto storeCard = [&] {
        fs::create_directories(state / "Cards");
        test::writeFile(cardFile, *json::compact(HistoryPersistence::Receipt<DetectionHistory::CaptureTicket::JournalCard>{
                            Uuid::random(), card.version, card}
                                                  .toJSON()));
    };
    storeCard();
    EXPECT_FALSE(Journal::captureKnownAbsent(made, *journal, state));
    card.version = 11;
    card.captureComplete = true;
    journal->submit(DetectionHistory::CaptureTicket::cardKind, *json::compact(card.toJSON()));
    journal->drain();
    EXPECT_TRUE(Journal::captureKnownAbsent(made, *journal, state));
    EXPECT_TRUE(Journal::applyRequest(Uuid::random(), payload(made), *journal, state, instance));
    EXPECT_FALSE(fs::exists(clipsRoot)) << "no file changed";

    // Of one instant, the state that knows the capture ended is the later, whichever is listed
    // first: here the file's, behind a journal card of its instant still recording.
    card.version = 12;
    storeCard();
    card.captureComplete = false;
    journal->submit(DetectionHistory::CaptureTicket::cardKind, *json::compact(card.toJSON()));
    journal->drain();
    EXPECT_TRUE(Journal::captureKnownAbsent(made, *journal, state));
}

// Payloads that can never apply are set aside instead of being retried for ever.
TEST_F(PopComparisonJournalTest, PayloadsThatCanNeverApplyAreSetAside) {
    registerHandlers();
    const Journal::Request made = request(instance);
    const fs::path url = clip(made);
    Journal::Request renamed = made;
    renamed.state.model = "/home/someone/model.bin";  // replayed in its admitted output form
    std::vector<Entry> tooMany(257, entry(500, 0.5f, PopHoldReasons::confidence));
    std::vector<Entry> enough(256, entry(500, 0.5f, PopHoldReasons::confidence));

    journal->submit(Journal::requestKind, "{\"id\": 1}");
    journal->submit(Journal::resultKind, "not json");
    journal->submit(Journal::resultKind, payload(Journal::Result{made, false, tooMany}));
    settle();
    EXPECT_EQ(journal->status().rejected, 3);
    EXPECT_FALSE(sidecarOf(url).contains("journalPopComparisons"));

    journal->submit(Journal::resultKind, payload(Journal::Result{renamed, false, enough}));
    settle();
    EXPECT_EQ(journal->status().rejected, 3);
    EXPECT_EQ(sidecarOf(url)["roviroMiss"]["model"], CaptureNameAdmission::modelOutput(renamed.state.model))
        << "256 entries apply";
}

}  // namespace
}  // namespace native_pop_comparison_journal_tests
}  // namespace burlix
