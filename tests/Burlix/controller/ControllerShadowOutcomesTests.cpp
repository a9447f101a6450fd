// What each comparison result leaves behind: the pair's scoreboard (published and saved through
// its store), the shadow day log, the journal's disagreement note and the clips the capture
// worker is asked for; and the end of a lasting shadow sound ending its held clip.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipComments.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "Burlix/models/ShadowDisagreementJournal.h"
#include "Burlix/controller/ShadowSoundSettings.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Text.h"
#include "tests/Burlix/controller/ShadowFixture.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/InstalledClipLocks.h"

namespace burlix::test {
namespace controller_shadow_outcomes_tests {
namespace {

using Outcome = ShadowPairing::Outcome;

class ShadowOutcomes : public ShadowFixture {
protected:
    // Live standard, shadow expanded: pop is compared, hiss is the shadow's own sound.
    BurlixController& running() {
        services.intake = &intake;
        BurlixController& c = buildWithShadow("builtin:expanded");
        c.harvestWanted = true;
        c.configureShadow(48'000);
        main->runUntilIdle();
        return c;
    }
    ShadowPairing::Result result(BurlixController& c, Outcome outcome, std::string sound, double offset = 1) {
        ShadowPairing::Result r;
        r.outcome = outcome;
        r.event = {std::move(sound), c.shadowGenerationStartedAt + offset, 0.8f};
        r.generation = c.shadowGeneration;
        return r;
    }
    std::string title() const { return ModelChoice::title(RoviroModelChoice::expanded); }
    std::string live() const { return ModelChoice::title(RoviroModelChoice::standard); }
    std::string pair() const { return live() + " \u2192 " + title(); }
    std::string today() const { return text::dayString(Clock::system().now(), text::Zone::local); }
    std::vector<std::pair<Uuid, std::string>> notes() {
        journalQueue->advance(0.05);
        return journal->pendingPayloads("shadow-disagreement");
    }
    // The boards the store wrote into the defaults.
    nlohmann::json writtenBoards() {
        scoreboardQueue->advance(1);
        auto data = defaults.data(ShadowScoreboardStore::defaultsKey);
        if (!data) return nullptr;
        return nlohmann::json::parse(std::string(data->begin(), data->end()));
    }
    SavedPop clipAt(const std::string& name) {
        return SavedPop{shadowTemp.path() / name, shadowTemp.path() / (name + ".json"), std::nullopt, std::nullopt,
                        std::nullopt};
    }

    // Cards as the stack takes them: a new one, or a note on one already there.
    struct NotingCards final : VerdictCardStack {
        std::vector<VerdictCard> pushed;
        std::vector<std::pair<std::string, std::string>> annotated;  // sound, note
        bool takesNotes = false;
        void pushDurably(VerdictCard card, std::function<void(bool)> didAdmit) override {
            pushed.push_back(std::move(card));
            didAdmit(true);
        }
        bool annotate(const std::string& sound, Clock::Date, const std::string& note) override {
            if (takesNotes) annotated.emplace_back(sound, note);
            return takesNotes;
        }
    };

    NotingCards cards;
    std::shared_ptr<RecordedClipRequests> requests = std::make_shared<RecordedClipRequests>();
    CaptureIntake intake = [this] {
        CaptureIntake made;
        made.clipRequests = requests;
        return made;
    }();
};

TEST_F(ShadowOutcomes, EachOutcomeIsCountedLoggedAndNotedByItsKind) {
    struct Case {
        Outcome outcome;
        const char* sound;
        bool note;       // a "shadow-disagreement" note is journalled
        bool capture;    // the capture worker is asked for a clip
        bool disagreement;  // the day log lists it among the disagreements
    };
    const Case cases[] = {
        {Outcome::both, "pop", false, false, false},
        {Outcome::liveOnly, "pop", true, false, true},
        {Outcome::shadowOnly, "pop", true, true, true},
        {Outcome::shadowSound, "hiss", false, true, false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(std::string(rawValue(each.outcome)));
        (void)defaults.remove(ShadowScoreboardStore::defaultsKey);
        requests->captures.clear();
        BurlixController& c = running();
        const std::size_t notesBefore = notes().size();
        const std::optional<ShadowDay::Day> dayBefore = dayLog.loaded(today(), title());
        const std::size_t disagreementsBefore = dayBefore ? dayBefore->disagreements.size() : 0;
        c.handleShadowOutcome(result(c, each.outcome, each.sound));

        ShadowScoreboard::Tally expected;
        (each.outcome == Outcome::both         ? expected.both
         : each.outcome == Outcome::liveOnly   ? expected.liveOnly
         : each.outcome == Outcome::shadowOnly ? expected.shadowOnly
                                               : expected.shadowSound) = 1;
        // Published at once, and written by the store's next write.
        EXPECT_EQ(c.shadowScoreboard->tallies.at(each.sound), expected);
        const nlohmann::json boards = writtenBoards();
        ASSERT_TRUE(boards.contains(pair())) << boards.dump();
        EXPECT_EQ(boards[pair()]["tallies"][each.sound][std::string(rawValue(each.outcome))], 1);

        const std::optional<ShadowDay::Day> day = dayLog.loaded(today(), title());
        ASSERT_TRUE(day);
        EXPECT_EQ(day->disagreements.size() - disagreementsBefore, each.disagreement ? 1u : 0u);

        const auto journalled = notes();
        ASSERT_EQ(journalled.size() - notesBefore, each.note ? 1u : 0u);
        if (each.note) {
            const nlohmann::json note = nlohmann::json::parse(journalled.back().second);
            EXPECT_TRUE(ShadowDisagreementJournal::Event::decode(journalled.back().second))
                << "the journal's handler reads the note";
            EXPECT_EQ(note["pairID"], JournalClipReference::hash(pair()));
            EXPECT_EQ(note["liveModel"], live());
            EXPECT_EQ(note["shadowModel"], title());
            EXPECT_EQ(note["sound"], each.sound);
            EXPECT_EQ(note["outcome"], std::string(rawValue(each.outcome)));
            EXPECT_EQ(note["uptime"], c.shadowGenerationStartedAt + 1);
            EXPECT_EQ(note.contains("detectionID"), each.outcome == Outcome::shadowOnly)
                << "a live-only result without a ticket has no detection id";
        }
        EXPECT_EQ(requests->captures.size(), each.capture ? 1u : 0u);
    }
}

TEST_F(ShadowOutcomes, StaleOrForeignResultsLeaveNoTrace) {
    struct Case {
        const char* name;
        std::function<ShadowPairing::Result(BurlixController&)> make;
    };
    const Case cases[] = {
        {"an older generation",
         [this](BurlixController& c) {
             auto r = result(c, Outcome::liveOnly, "pop");
             r.generation = Uuid::random();
             return r;
         }},
        {"no generation", [this](BurlixController& c) {
             auto r = result(c, Outcome::both, "pop");
             r.generation.reset();
             return r;
         }},
        {"a shadow sound the shadow does not have",
         [this](BurlixController& c) { return result(c, Outcome::shadowSound, "pop"); }},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        BurlixController& c = running();
        c.handleShadowOutcome(each.make(c));
        EXPECT_EQ(*c.shadowScoreboard, ShadowScoreboard{});
        EXPECT_TRUE(writtenBoards().is_null());
        EXPECT_FALSE(dayLog.loaded(today(), title()));
        EXPECT_TRUE(notes().empty());
        EXPECT_TRUE(requests->captures.empty());
    }

    // The shadow model removed: nothing either.
    BurlixController& c = running();
    const ShadowPairing::Result late = result(c, Outcome::both, "pop");
    c.shadowModelKey.set(std::nullopt);
    c.shadowGeneration = *late.generation;
    c.handleShadowOutcome(late);
    EXPECT_EQ(*c.shadowScoreboard, ShadowScoreboard{});
}

TEST_F(ShadowOutcomes, AShadowOnlyDisagreementCutsAHeldClipAndIsFinishedWithIt) {
    BurlixController& c = running();
    const ShadowPairing::Result r = result(c, Outcome::shadowOnly, "pop");
    c.shadowHolds.began("pop", r.event.at);
    c.handleShadowOutcome(r);
    ASSERT_EQ(requests->captures.size(), 1u);
    ClipRequest& request = requests->captures[0];
    EXPECT_EQ(request.source, PopEventSource::roviro);
    EXPECT_EQ(request.detectorName, "shadow:" + title());
    EXPECT_EQ(request.sound, "pop");
    EXPECT_EQ(request.model, title());
    EXPECT_EQ(request.triggerUptime, r.event.at);
    EXPECT_EQ(request.confidence, 0.8f);
    EXPECT_TRUE(request.held);
    ASSERT_TRUE(request.holdID);
    EXPECT_EQ(request.holdID, c.shadowHolds.holds()[0].id);
    EXPECT_FALSE(request.heldDuration) << "the sound still lasts";
    EXPECT_FALSE(request.shadowSound);
    ASSERT_TRUE(request.detectionID);
    EXPECT_EQ(nlohmann::json::parse(notes().back().second)["detectionID"], request.detectionID->uuidString());

    const SavedPop clip = clipAt("shadow-pop.flac");
    request.onCompletion(&clip);
    main->runUntilIdle();
    EXPECT_TRUE(c.shadowHolds.holds().empty());
    ASSERT_EQ(c.shadowScoreboard->disagreements.size(), 1u);
    EXPECT_EQ(c.shadowScoreboard->disagreements[0].sound, "pop");
    EXPECT_EQ(c.shadowScoreboard->disagreements[0].outcome, Outcome::shadowOnly);
    EXPECT_EQ(c.shadowScoreboard->disagreements[0].clip, clip.audioURL.string());
    EXPECT_EQ(c.shadowScoreboard->tallies.at("pop").shadowOnly, 1);
}

TEST_F(ShadowOutcomes, ALiveOnlyDisagreementWaitsForTheLiveClipWhicheverComesFirst) {
    struct Case {
        const char* name;
        bool clipFirst;
        bool saved;
    };
    const Case cases[] = {
        {"result before the clip", false, true},
        {"clip before the result", true, true},
        {"no clip saved", false, false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        writtenBoards();
        (void)defaults.remove(ShadowScoreboardStore::defaultsKey);
        BurlixController& c = running();
        const ShadowPairing::Result r = result(c, Outcome::liveOnly, "pop");
        const std::optional<SavedPop> clip =
            each.saved ? std::optional(clipAt("live-pop.flac")) : std::nullopt;
        if (each.clipFirst) c.completeLiveShadowCapture("pop", r.event.at, clip);
        main->runUntilIdle();
        c.handleShadowOutcome(r);
        if (!each.clipFirst) {
            EXPECT_TRUE(c.shadowScoreboard->disagreements.empty()) << "not before the clip";
            c.completeLiveShadowCapture("pop", r.event.at, clip);
        }
        main->runUntilIdle();
        EXPECT_TRUE(requests->captures.empty()) << "the live clip is the live detection's own";
        ASSERT_EQ(c.shadowScoreboard->disagreements.size(), each.saved ? 1u : 0u);
        if (each.saved) {
            EXPECT_EQ(c.shadowScoreboard->disagreements[0].outcome, Outcome::liveOnly);
            EXPECT_EQ(c.shadowScoreboard->disagreements[0].clip, clip->audioURL.string());
        }
        EXPECT_EQ(c.shadowScoreboard->tallies.at("pop").liveOnly, 1);
    }
}

TEST_F(ShadowOutcomes, AShadowSoundClipRunsPastItsCompletion) {
    struct Case {
        const char* name;
        std::optional<double> completedAfter;  // seconds after the event
        bool component;
        std::optional<double> postSeconds;
    };
    const Case cases[] = {
        {"no completion", std::nullopt, false, std::nullopt},
        {"a composite that completed later", 0.5, false, 0.95},
        {"a completion before the event", -0.3, true, 0.45},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        requests->captures.clear();
        BurlixController& c = running();
        ShadowPairing::Result r = result(c, Outcome::shadowSound, "hiss");
        if (each.completedAfter) r.completedAt = r.event.at + *each.completedAfter;
        r.component = each.component;
        c.handleShadowOutcome(r);
        ASSERT_EQ(requests->captures.size(), 1u);
        const ClipRequest& request = requests->captures[0];
        EXPECT_EQ(request.detectorName, "shadow:" + title());
        EXPECT_EQ(request.modelName, title());
        EXPECT_TRUE(request.detectionID);
        EXPECT_FALSE(request.held);
        ASSERT_EQ(request.postSeconds.has_value(), each.postSeconds.has_value());
        if (each.postSeconds) {
            EXPECT_NEAR(*request.postSeconds, *each.postSeconds, 1e-9);
        }
        ASSERT_TRUE(request.shadowSound);
        EXPECT_EQ(request.shadowSound->model, title());
        EXPECT_EQ(request.shadowSound->cardDigest, ShadowSoundSettings::digest(std::nullopt));
        EXPECT_EQ(request.shadowSound->component, each.component);
        const std::optional<ShadowDay::Day> day = dayLog.loaded(today(), title());
        ASSERT_TRUE(day);
        ASSERT_TRUE(day->shadowSounds);
        EXPECT_FALSE(day->shadowSounds->empty());
    }
}

TEST_F(ShadowOutcomes, TheEndOfALastingShadowSoundEndsItsHeldClip) {
    struct Case {
        const char* name;
        bool active;
        bool oldGeneration;
        double offset;  // of the activity, from the generation's start
        bool ends;
    };
    const Case cases[] = {
        {"the sound ended", false, false, 2, true},
        {"the sound still lasts", true, false, 2, false},
        {"an older generation", false, true, 2, false},
        {"before the generation began", false, false, -0.5, false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        requests->ended.clear();
        BurlixController& c = running();
        const Uuid old = c.shadowGeneration;
        if (each.oldGeneration) {
            c.shadowGeneration = Uuid::random();
        }
        const double at = c.shadowGenerationStartedAt + 1;
        c.shadowHolds.began("hiss", at - 1);
        c.shadowHolds.began("hiss", at);
        const auto held = c.shadowHolds.capture("hiss", at);  // only this one captures
        ASSERT_TRUE(held);
        c.handleShadowActivity(RoviroSoundActivity{RoviroSound::hiss, 0, each.active},
                               c.shadowGenerationStartedAt + each.offset, each.oldGeneration ? old : c.shadowGeneration);
        if (each.ends) {
            ASSERT_EQ(requests->ended.size(), 1u);
            EXPECT_EQ(requests->ended[0].first, held->id);
            EXPECT_EQ(requests->ended[0].second, c.shadowGenerationStartedAt + each.offset);
            EXPECT_TRUE(c.shadowHolds.holds()[1].releasedAt);
        } else {
            EXPECT_TRUE(requests->ended.empty());
        }
    }
}

TEST_F(ShadowOutcomes, AClipWithoutAJournalAddressGetsItsTagNoteAndCommentWrittenDirectly) {
    test::requireUserXattrs(shadowTemp.path());
    // Tags change under the clip's folder lock, as the program installs it at start-up.
    const test::InstalledClipLocks locks;
    BurlixController& c = running();
    // A clip in a folder of its own outside the day folders, its sidecar where the writer puts it.
    const std::filesystem::path audio = shadowTemp.path() / "Loose" / "loose-pop.flac";
    const SavedPop clip{audio, CaptureLayout::metadataURL(audio), std::nullopt, std::nullopt, std::nullopt};
    std::filesystem::create_directories(clip.metadataURL.parent_path());
    test::writeFile(clip.audioURL, "fLaC");
    test::writeFile(clip.metadataURL, R"({"sound" : "pop", "transcript" : "two pops"})");
    ASSERT_FALSE(JournalClipReference::make(clip.audioURL));

    c.handleShadowOutcome(result(c, Outcome::shadowOnly, "pop"));
    ASSERT_EQ(requests->captures.size(), 1u);
    requests->captures[0].onCompletion(&clip);
    main->runUntilIdle();
    BurlixController::shadowMetadataQueue().sync([] {});

    const std::string tags = test::runTool("getfattr --absolute-names --only-values -n "
                                           "'user.com.apple.metadata:_kMDItemUserTags' " +
                                           test::quoted(clip.audioURL) + " | plistutil -i - -f xml")
                                 .output;
    EXPECT_NE(tags.find("<string>Disagree\n3</string>"), std::string::npos) << tags;
    const std::string note = test::runTool("jq -c .shadow " + test::quoted(clip.metadataURL)).output;
    const nlohmann::json shadow = nlohmann::json::parse(note);
    EXPECT_EQ(shadow["outcome"], "shadowOnly");
    EXPECT_EQ(shadow["sound"], "pop");
    EXPECT_EQ(shadow["model"], title());
    EXPECT_EQ(shadow["liveModel"], live());
    EXPECT_EQ(shadow["flaggedBy"], title());
    EXPECT_EQ(shadow["missedBy"], live());
    EXPECT_EQ(shadow["pair"], pair());
    EXPECT_EQ(shadow["detectors"].size(), 2u);
    // The comment is composed from the sidecar as it now stands and queued for the clip.
    const auto sidecar = nlohmann::json::parse(test::readFile(clip.metadataURL));
    EXPECT_TRUE(ClipComments::commentText(sidecar).has_value());
}

TEST_F(ShadowOutcomes, ALiveOnlyNoteGoesToTheCardAlreadyOnTheStack) {
    for (const bool takesNotes : {true, false}) {
        SCOPED_TRACE(takesNotes ? "a card took the note" : "no card took it");
        cards.pushed.clear();
        cards.annotated.clear();
        cards.takesNotes = takesNotes;
        verdictCards = &cards;
        BurlixController& c = running();
        c.falsePositiveBadgeSeconds.set(30);
        const ShadowPairing::Result r = result(c, Outcome::liveOnly, "pop");
        c.completeLiveShadowCapture("pop", r.event.at, clipAt("live-pop.flac"));
        c.handleShadowOutcome(r);
        main->runUntilIdle();
        EXPECT_EQ(cards.annotated.size(), takesNotes ? 1u : 0u);
        if (takesNotes) {
            EXPECT_EQ(cards.annotated[0], (std::pair<std::string, std::string>{"pop", "live only"}));
        }
        ASSERT_EQ(cards.pushed.size(), takesNotes ? 0u : 1u) << "a new card only when none took the note";
    }
}

TEST_F(ShadowOutcomes, ShutdownFinishesClipCompletionsAlreadyHandedOver) {
    BurlixController& c = running();
    const ShadowPairing::Result r = result(c, Outcome::liveOnly, "pop");
    c.handleShadowOutcome(r);
    // The clip arrives on the capture thread; the main actor has not turned since.
    c.completeLiveShadowCapture("pop", r.event.at, clipAt("live-pop.flac"));
    EXPECT_TRUE(c.shadowScoreboard->disagreements.empty());
    c.finishShutdownCaptures();
    ASSERT_EQ(c.shadowScoreboard->disagreements.size(), 1u);
    main->runUntilIdle();
    EXPECT_EQ(c.shadowScoreboard->disagreements.size(), 1u) << "the scheduled drain finds nothing left";
}

TEST_F(ShadowOutcomes, BoardsAdmittedOffTheMainActorWaitForOneCheckpointPoller) {
    BurlixController& c = running();
    std::vector<std::function<void(std::int64_t)>> asked;
    c.shadowJournalCheckpoint = [&](std::function<void(std::int64_t)> done) { asked.push_back(std::move(done)); };
    for (int index = 0; index < 3; ++index) c.showAdmittedShadowBoardAfterCheckpoint(pair());
    ASSERT_EQ(asked.size(), 1u) << "one wait for every admitted board";

    // The journal still holds intents: asked again a second later, by the same one poller.
    asked.back()(2);
    main->runUntilIdle();
    EXPECT_EQ(asked.size(), 1u);
    main->advance(BurlixController::shadowCheckpointRetrySeconds);
    ASSERT_EQ(asked.size(), 2u);
    c.showAdmittedShadowBoardAfterCheckpoint(pair());
    EXPECT_EQ(asked.size(), 2u);

    asked.back()(0);
    main->runUntilIdle();
    EXPECT_FALSE(c.shadowCheckpointWaiting);
    EXPECT_TRUE(c.shadowBoardsAwaitingCheckpoint.empty());
    // A later admission starts a new wait.
    c.showAdmittedShadowBoardAfterCheckpoint(pair());
    EXPECT_EQ(asked.size(), 3u);
}

}  // namespace
}  // namespace controller_shadow_outcomes_tests
}  // namespace burlix::test
