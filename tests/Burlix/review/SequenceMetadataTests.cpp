#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/CaptureReplay.h"
#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/HorseSingles.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/persistence/SidecarStore.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Platform/Base64.h"
#include "Platform/Log.h"
#include "tests/Burlix/review/ReviewFixture.h"

namespace burlix {
namespace sequence_metadata_tests {
namespace {

namespace fs = std::filesystem;
using Mutation = FalsePositiveLog::DeferredClipMutation;
using Tags = std::vector<FinderTags::Tag>;

constexpr double kNoon = 1772366400.0;  // 2026-03-01T12:00:00Z

json::Value parse(const std::string& text) { return json::Value::parse(text); }

class SequenceMetadata : public test::ReviewTest {
protected:
    void SetUp() override {
        ReviewTest::SetUp();
        fs::create_directories(clipsRoot);
        test::requireUserXattrs(clipsRoot);
        FalsePositiveLog::journalClipsOverride = clipsRoot;
        // The clip store's index answers for the clip saved last, as it does for clips whose
        // sidecar cannot be read.
        FalsePositiveLog::indexLookup = [this](std::string_view sound, Clock::Date, const fs::path&,
                                               const std::optional<std::string>&) -> std::optional<fs::path> {
            if (!indexed_ || sound != indexedSound_ || !fs::exists(*indexed_)) return std::nullopt;
            return indexed_;
        };
    }
    void TearDown() override {
        FalsePositiveLog::journalClipsOverride.reset();
        FalsePositiveLog::horseSinglesMove = {};
        FalsePositiveLog::horseSinglesRefusedForGood = {};
        FalsePositiveLog::indexLookup = {};
        ReviewTest::TearDown();
    }
    fs::path clip(json::Value sidecar, const std::string& sound = "pop", const std::string& folder = "2026-03-01") {
        sidecar["detectedAt"] = "2026-03-01T12:00:00Z";
        sidecar["detectedAtSeconds"] = kNoon;
        sidecar["sound"] = sound;
        std::string spaced = sound;
        std::ranges::replace(spaced, '_', ' ');
        indexed_ = writeClip(folder, "2026-03-01 12-00-00 " + spaced, sidecar);
        indexedSound_ = sound;
        return *indexed_;
    }
    static Mutation fact(const std::string& sound = "pop") {
        Mutation made;
        made.sound = sound;
        made.detectedAt = *dateFromUnixSeconds(kNoon);
        return made;
    }
    static Mutation sequenceFact(const std::string& fields, const std::string& sound = "pop") {
        Mutation made = fact(sound);
        made.sequence = fields;
        return made;
    }
    static std::string payload(const Mutation& made) { return made.toJSON().dump(); }
    static std::string prepared(const Mutation& made) {
        auto result = FalsePositiveLog::prepareMetadataPayload(payload(made));
        EXPECT_TRUE(result.has_value());
        return result.value_or("");
    }
    // As the journal runs it: off the main thread; `conflicts` counts the conflicts heard.
    bool apply(const Uuid& id, const std::string& data, PersistenceJournal& on, int* conflicts = nullptr) {
        bool applied = false;
        std::thread([&] {
            applied = FalsePositiveLog::applyMetadataMutation(id, data, on, [&] {
                if (conflicts) ++*conflicts;
            });
        }).join();
        return applied;
    }
    // A journal on real queues, for the tag adds that settle synchronously.
    PersistenceJournal& tagJournal() {
        if (!tagJournal_) tagJournal_ = std::make_unique<PersistenceJournal>(temp.path() / "TagJournal", PersistenceJournal::sharedMaximumBytes, false);
        return *tagJournal_;
    }
    std::unique_ptr<PersistenceJournal> tagJournal_;
    std::optional<fs::path> indexed_;
    std::string indexedSound_;
};

TEST_F(SequenceMetadata, ALoneCallThatCanNeverBeFiledIsRefusedForGoodWithOneLine) {
    FalsePositiveLog::horseSinglesMove = [](const fs::path& clip, double version) {
        return HorseSingles::move(clip, version);
    };
    FalsePositiveLog::horseSinglesRefusedForGood = [](const fs::path& clip) { return HorseSingles::refusedForGood(clip); };
    // The real move is told to the process's clip index, which keeps following it: a folder of
    // its own keeps later tests' clips of the same name from being taken for this one.
    const fs::path saved = clip({}, "horse_call", "2026-03-02");
    const fs::path taken = saved.parent_path() / "Horse Singles" / saved.filename();
    fs::create_directories(taken.parent_path());
    test::writeFile(taken, "someone else's");

    Log::Capture log;
    EXPECT_FALSE(apply(Uuid::random(), payload(sequenceFact(R"({"outcome":"lone"})", "horse_call")), tagJournal()));
    EXPECT_TRUE(fs::exists(saved));
    EXPECT_EQ(test::readFile(taken), "someone else's");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "[Burlix] clip=" + ClipMetadataSync::clipID(saved) +
                                  " horse-single-refused; sequence fact set aside");

    // Once the name is free the same fact files the clip, and says nothing.
    fs::remove(taken);
    log.clear();
    EXPECT_TRUE(apply(Uuid::random(), payload(sequenceFact(R"({"outcome":"lone"})", "horse_call")), tagJournal()));
    EXPECT_TRUE(fs::exists(taken));
    EXPECT_TRUE(log.lines().empty());
}

TEST(SequenceMetadataVersions, StrictlyIncreaseAndRoundTripThroughThePayload) {
    {
        std::lock_guard guard(FalsePositiveLog::metadataVersionLock);
        FalsePositiveLog::lastMetadataVersion = 4.0e9;  // far past the clock
    }
    const double first = FalsePositiveLog::nextMetadataVersion();
    const double second = FalsePositiveLog::nextMetadataVersion();
    EXPECT_EQ(first, std::nextafter(4.0e9, std::numeric_limits<double>::infinity()));
    EXPECT_EQ(second, std::nextafter(first, std::numeric_limits<double>::infinity())) << "the next double up";
    {
        std::lock_guard guard(FalsePositiveLog::metadataVersionLock);
        FalsePositiveLog::lastMetadataVersion = -std::numeric_limits<double>::infinity();
    }

    Mutation made;
    made.sound = "pop";
    made.detectedAt = *dateFromUnixSeconds(kNoon);
    made.sequence = R"({"calls":2})";
    made.offered = true;
    made.tag = FinderTags::JournalTag{"Canceled speech", 1};
    made.action = "speech_canceled";
    made.beforeImageHashes = std::map<std::string, std::string>{{"card", "ab"}};
    made.beforeImageVersions = std::map<std::string, double>{{"card", 1.5}};
    const json::Value encoded = made.toJSON();
    EXPECT_EQ(encoded["sequence"], base64::encode(std::string_view(R"({"calls":2})")));
    EXPECT_FALSE(encoded.contains("clipReference")) << "absent fields are left out";
    auto decoded = Mutation::fromJSON(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->toJSON(), encoded);
    EXPECT_EQ(FalsePositiveLog::metadataFields(*decoded), (std::vector<std::string>{"card", "sequenceAction", "sequence"}));

    for (const char* bad : {R"({"detectedAt":0,"mutationVersion":1})", R"({"sound":"pop","detectedAt":0})",
                            R"({"sound":"pop","detectedAt":0,"mutationVersion":1,"sequence":"not base64!"})",
                            R"({"sound":"pop","detectedAt":0,"mutationVersion":1,"offered":"yes"})",
                            R"({"sound":"pop","detectedAt":0,"mutationVersion":1,"tag":{"name":"Single"}})"}) {
        EXPECT_FALSE(Mutation::fromJSON(parse(bad))) << bad;
    }
}

// A fact journalled before its clip exists waits, then lands once the clip is saved.
TEST_F(SequenceMetadata, AFactWaitsForItsClipThenLandsVersionedAndStamped) {
    Mutation made = sequenceFact(R"({"calls":[1,2],"outcome":"complete","position":2,"of":2})");
    FalsePositiveLog::enqueueMetadata(made, *journal);
    settle();
    executor->advance(30);
    EXPECT_EQ(journal->status().pending.at(FalsePositiveLog::metadataJournalKind), 1) << "no clip yet: pending";

    FalsePositiveLog::indexLookup = {};  // found by its sidecar
    const fs::path saved = clip({});
    journal->replay();
    executor->advance(300);
    EXPECT_EQ(journal->status().pending.count(FalsePositiveLog::metadataJournalKind), 0u);
    const fs::path sidecar = CaptureLayout::metadataURL(saved);
    EXPECT_EQ(jq(sidecar, ".sequence | del(.journalVersion, .journalIntentID)"),
              R"({"calls":[1,2],"of":2,"outcome":"complete","position":2})");
    EXPECT_EQ(jq(sidecar, ".journalSequenceVersions.sequence == .sequence.journalVersion"), "true");
    EXPECT_EQ(jq(sidecar, ".sequence.journalVersion"), json::Value(made.mutationVersion).dump());
    EXPECT_EQ(jq(sidecar, ".sequence.journalIntentID | test(\"^[0-9A-F-]{36}$\")"), "true");
    const json::Value written = sidecarOf(saved);
    EXPECT_EQ(written["journalSequenceDigests"]["sequence"], *FalsePositiveLog::metadataFieldDigest(&written["sequence"]));
}

TEST_F(SequenceMetadata, TheSidecarChangeKeepsNewerAndForeignValues) {
    struct Case {
        const char* name;
        const char* sidecar;  // the clip's fields before
        Mutation made;
        bool prepareFirst;  // with a before image
        bool applies;
        const char* field;
        const char* after;  // the field without journal stamps; null: as it was, stamps and all
    };
    Mutation offered = fact();
    offered.offered = true;
    Mutation skipped = fact();
    skipped.offered = false;
    Mutation partial = sequenceFact(R"({"calls":[1],"outcome":"partial"})");
    Mutation complete = sequenceFact(R"({"calls":[9],"outcome":"complete","gap":0.4})");
    Mutation stale = sequenceFact(R"({"outcome":"lone"})");
    stale.mutationVersion = 10;
    Mutation action = fact();
    action.action = "speech_canceled";
    const std::vector<Case> cases = {
        {"a stale fact changes nothing and is done", R"({"sequence":{"calls":[1],"journalVersion":20}})", stale, false, true,
         "sequence", nullptr},
        {"a record short of complete leaves a complete sequence", R"({"sequence":{"calls":[1,2],"outcome":"complete"}})",
         partial, true, true, "sequence", nullptr},
        {"a complete record keeps the sidecar's calls", R"({"sequence":{"calls":[1,2],"outcome":"complete"}})", complete,
         true, true, "sequence", R"({"calls":[1,2],"outcome":"complete"})"},
        {"the card placeholder is replaced", R"({"card":{"offered":false,"reason":"awaiting disposition"}})", offered, false,
         true, "card", R"({"offered":true})"},
        {"a card set by hand conflicts", R"({"card":{"offered":true}})", skipped, false, false, "card", nullptr},
        {"a matching card keeps its reason", R"({"card":{"offered":false,"reason":"quiet"}})", skipped, false, true, "card",
         R"({"offered":false,"reason":"quiet"})"},
        {"an action written by hand conflicts", R"({"sequenceAction":{"result":"none"}})", action, false, false,
         "sequenceAction", nullptr},
        {"an action on a clip without one", R"({})", action, true, true, "sequenceAction", R"({"result":"speech_canceled"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(clipsRoot);
        const fs::path saved = clip(parse(c.sidecar));
        const json::Value before = sidecarOf(saved);
        const std::string data = c.prepareFirst ? prepared(c.made) : payload(c.made);
        int conflicts = 0;
        const Uuid id = Uuid::random();
        EXPECT_EQ(apply(id, data, tagJournal(), &conflicts), c.applies);
        EXPECT_EQ(conflicts, c.applies ? 0 : 1);
        const json::Value after = sidecarOf(saved);
        if (!c.after) {
            EXPECT_EQ(after[c.field], before[c.field]);
            continue;
        }
        json::Value field = after[c.field];
        EXPECT_EQ(field["journalIntentID"], id.uuidString());
        EXPECT_EQ(after["journalSequenceVersions"][c.field], c.made.mutationVersion);
        field.erase("journalVersion");
        field.erase("journalIntentID");
        EXPECT_EQ(field, parse(c.after));
        // Applying again after a crash rewrites the same values.
        EXPECT_TRUE(apply(id, data, tagJournal()));
        EXPECT_EQ(sidecarOf(saved), after);
    }
}

TEST_F(SequenceMetadata, AnEditAfterPreparingIsAConflictThatWritesNothingAndStaysPending) {
    const fs::path saved = clip({});
    Mutation made = fact();
    made.action = "speech_canceled";
    const std::string data = prepared(made);
    ASSERT_TRUE(Mutation::fromJSON(parse(data))->clipReference) << "prepared with the clip's address";
    ASSERT_TRUE(SidecarStore::update(CaptureLayout::metadataURL(saved), false,
                                     [](json::Value& sidecar) { sidecar["sequenceAction"] = {{"result", "edited"}}; }));
    const json::Value edited = sidecarOf(saved);

    // Through the registered applier the journal hears why.
    const Uuid id = journal->submitDurably(FalsePositiveLog::metadataJournalKind, data, Uuid::random(),
                                           FalsePositiveLog::journalMetadataApplier(*journal))
                        .value();
    settle();
    EXPECT_EQ(journal->status().failureReasons.at("metadata-conflict"), 1);
    EXPECT_EQ(journal->status().pending.at(FalsePositiveLog::metadataJournalKind), 1);
    EXPECT_EQ(sidecarOf(saved), edited);
    EXPECT_EQ(journal->status().rejected, 0) << id.uuidString();
}

TEST_F(SequenceMetadata, ALoneSequenceIsTaggedSingleAndALoneHorseCallIsFiled) {
    struct Case {
        const char* sound;
        bool filed;
    };
    for (const Case& c : {Case{"pop", false}, Case{"horse_call", true}}) {
        SCOPED_TRACE(c.sound);
        fs::remove_all(clipsRoot);
        const fs::path saved = clip({}, c.sound);
        std::vector<std::pair<fs::path, double>> moves;
        FalsePositiveLog::horseSinglesMove = [&](const fs::path& moved, double version) -> std::optional<fs::path> {
            moves.emplace_back(moved, version);
            return moved.parent_path() / "Horse Singles" / moved.filename();
        };
        const Mutation made = sequenceFact(R"({"outcome":"lone"})", c.sound);
        const Uuid id = Uuid::random();
        ASSERT_TRUE(apply(id, payload(made), tagJournal()));
        EXPECT_EQ(FinderTags::readChecked(saved), (Tags{{"Single", 0}}));
        ASSERT_EQ(moves.size(), c.filed ? 1u : 0u);
        if (c.filed) {
            EXPECT_EQ(moves[0], std::make_pair(saved, made.mutationVersion));
        }

        // Without the clip store's filing the horse call waits.
        FalsePositiveLog::horseSinglesMove = {};
        EXPECT_EQ(apply(id, payload(made), tagJournal()), !c.filed);
        EXPECT_EQ(FinderTags::readChecked(saved), (Tags{{"Single", 0}})) << "tagged once";
    }
}

TEST_F(SequenceMetadata, ACancelledSpeechFactTagsTheClipUnlessTheTagIsRefused) {
    const fs::path saved = clip({});
    Mutation made = fact();
    made.tag = FinderTags::JournalTag{"Canceled speech", 1};
    made.action = "speech_canceled";
    ASSERT_TRUE(apply(Uuid::random(), payload(made), tagJournal()));
    EXPECT_EQ(FinderTags::readChecked(saved), (Tags{{"Canceled speech", 1}}));
    EXPECT_EQ(jq(CaptureLayout::metadataURL(saved), ".sequenceAction.result"), R"("speech_canceled")");

    for (const FinderTags::JournalTag& refused : {FinderTags::JournalTag{"Private name", 1}, FinderTags::JournalTag{"Single", 8}}) {
        Mutation bad = fact();
        bad.tag = refused;
        EXPECT_FALSE(apply(Uuid::random(), payload(bad), tagJournal())) << refused.name << " " << refused.color;
    }
}

// Preparing never fails for ever over what the clip holds; what can never apply is set aside.
TEST_F(SequenceMetadata, PreparingToleratesAnUnreadableSidecarAndBadPayloadsAreSetAside) {
    const fs::path saved = clip({});
    Mutation made = sequenceFact(R"({"calls":[1]})");
    for (const char* sidecar : {"", "{not json", "[1,2]"}) {
        SCOPED_TRACE(sidecar);
        if (*sidecar) {
            test::writeFile(CaptureLayout::metadataURL(saved), sidecar);
        } else {
            fs::remove(CaptureLayout::metadataURL(saved));
        }
        auto result = FalsePositiveLog::prepareMetadataPayload(payload(made));
        ASSERT_TRUE(result) << "prepared without a before image";
        auto decoded = Mutation::fromJSON(parse(*result));
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(decoded->clipReference);
        EXPECT_FALSE(decoded->beforeImageHashes);
    }

    Mutation refused = made;
    refused.sound = "/Users/someone/secret.flac";
    std::vector<std::string> bad = {"not json", R"({"sound":"pop"})", payload(refused)};
    for (const std::string& data : bad) {
        SCOPED_TRACE(data);
        EXPECT_EQ(FalsePositiveLog::prepareMetadataPayload(data), data) << "passed through to be set aside";
    }
    bad.push_back(payload(sequenceFact("[1]")));  // a sequence that is no object
    for (const std::string& data : bad) {
        ASSERT_TRUE(journal->submitDurably(FalsePositiveLog::metadataJournalKind, data, Uuid::random(),
                                           FalsePositiveLog::journalMetadataApplier(*journal)));
    }
    settle();
    EXPECT_EQ(journal->status().pending.count(FalsePositiveLog::metadataJournalKind), 0u);
    EXPECT_EQ(journal->status().rejected, static_cast<std::int64_t>(bad.size()));
}

// A fact whose clip never comes is set aside once it is old enough for its capture to have
// reached the spool and no capture that could still become the clip is waiting; a clip that is
// merely late, in this run or after a restart, still receives it.
TEST_F(SequenceMetadata, AFactWhoseClipCanNoLongerComeIsSetAsideOnce) {
    enum class Run { this_, earlier };
    struct Case {
        const char* name;
        Run detectedIn;
        double waitSeconds;          // fake time before the clip is saved, or before looking
        bool spoolHoldsCapture;      // a capture is in the spool meanwhile (a full disk, say)
        bool listedAfterRestart;     // the launch's spool replay has run
        bool clipSavedAfterWait;
        bool setAside;
    };
    const Case cases[] = {
        {"the clip of this run comes late: the fact lands", Run::this_, 30, false, false, true, false},
        {"held in the spool past the wait, then saved: the fact lands", Run::this_, 900, true, false, true, false},
        {"no clip ever in this run: set aside", Run::this_, 900, false, false, false, true},
        {"not yet past the wait: it still waits", Run::this_, 100, false, false, false, false},
        // A listing stays listed for the process: these come last.
        {"earlier run, spool not yet listed: it waits", Run::earlier, 900, false, false, false, false},
        {"earlier run, its capture replayed into a clip: the fact lands", Run::earlier, 900, true, true, true, false},
        {"earlier run, listed with nothing of it: set aside", Run::earlier, 900, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal.reset();
        fs::remove_all(folder);
        fs::remove_all(clipsRoot);
        fs::create_directories(clipsRoot);
        journal = makeJournal();
        journal->startRetrying();
        indexed_.reset();
        clock->setNow(*dateFromUnixSeconds(kNoon));  // the clip below is dated then
        const Clock::Date detected = clock->now();
        const Clock::Date runStarted =
            c.detectedIn == Run::this_ ? detected - std::chrono::hours(1) : detected + std::chrono::seconds(1);
        CaptureReplay::setEnvironment({executor, temp.path() / "replayed", {}, runStarted});

        const fs::path spool = CaptureSpool::folder(temp.path() / "held");
        const Uuid held = Uuid::random();
        if (c.spoolHoldsCapture) {
            const std::vector<float> samples(8, 0.f);
            CaptureSpool::begin(held, [] { return std::expected<std::string, ClipFileError>("{}"); }, samples, {}, spool);
            ASSERT_EQ(CaptureSpool::checkpoint(), 0);
        }
        Log::Capture log;
        Mutation made = fact();
        made.detectedAt = detected;
        made.offered = true;
        FalsePositiveLog::enqueueMetadata(made, *journal);
        settle();
        if (c.detectedIn == Run::earlier) {  // the process ends; the next launch replays its journal
            journal.reset();
            journal = makeJournal();
            journal->registerHandler(FalsePositiveLog::metadataJournalKind, FalsePositiveLog::journalMetadataApplier(*journal));
            journal->startRetrying();
            journal->replay();
            settle();
        }
        if (c.listedAfterRestart) {
            CaptureReplay::replay();
            settle();
        }
        for (double waited = 0; waited < c.waitSeconds; waited += 10) executor->advance(10);
        const bool pendingAfterWait = journal->status().pending.contains(FalsePositiveLog::metadataJournalKind);
        EXPECT_EQ(pendingAfterWait, !c.setAside);

        fs::path saved;
        if (c.clipSavedAfterWait) {
            saved = clip({});
            if (c.spoolHoldsCapture) {
                ASSERT_TRUE(CaptureSpool::finish(held, {}, spool));
            }
            for (int step = 0; step < 40; ++step) executor->advance(10);  // past the longest backoff
        }
        const PersistenceJournal::Status status = journal->status();
        EXPECT_EQ(status.pending.count(FalsePositiveLog::metadataJournalKind), c.setAside || c.clipSavedAfterWait ? 0u : 1u);
        EXPECT_EQ(status.rejected, c.setAside ? 1 : 0);
        if (c.clipSavedAfterWait) {
            EXPECT_EQ(jq(CaptureLayout::metadataURL(saved), ".card.offered"), "true");
        }
        const auto lines = log.lines();
        EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) {
                      return line.find("journal-intent-rejected") != std::string::npos &&
                             line.find("reference-unresolved") != std::string::npos;
                  }),
                  c.setAside ? 1 : 0)
            << "logged once";
    }
}

}  // namespace
}  // namespace sequence_metadata_tests
}  // namespace burlix
