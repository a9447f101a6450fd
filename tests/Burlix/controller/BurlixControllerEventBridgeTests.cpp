// Pops announced over the event socket: datagrams sent with socat reach the bridged-pop handler,
// which ignores them during playback, pairs them with the template recogniser's reports, keeps
// them from clicking when the policy, the recorder or the echo guard says so, and asks the
// template worker for a clip of every pop that was not suppressed, whose first record a pop that
// clicks has written before its click.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "Burlix/controller/IntakeFixture.h"
#include "Burlix/controller/ListeningFixture.h"
#include "Burlix/popgate/PopEventSocketServer.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "support/ExecutorPump.h"
#include "support/TestSupport.h"

namespace burlix {
namespace burlix_controller_event_bridge_tests {
namespace {

class EventBridgeTest : public test::ListeningTest {
protected:
    void SetUp() override {
        test::ListeningTest::SetUp();
        MainActor::install(pump);
        services.eventSocket = &socket;
        // Each flag holds back the one next pop that asks, so the sentinel is never held back.
        // Playback is the first thing asked, right after the pop's time was taken: the asking
        // wakes the test, which may then move the clock on.
        services.isPlayingBack = [this](double) {
            const bool held = playing.exchange(false);
            ++asked;
            MainActor::async([] {});
            return held;
        };
        services.echoIgnoresPop = [this](double) { return echo.exchange(false); };
        intake.tickets = tickets;
        intake.timingTracker = tracker;
        intake.journal = &journal;
        services.intake = &intake;
        templateWorker.savesBridgedClips = true;
        build().start();
        pump->manual().runUntilIdle();
        PopEventSocketServer::flush();
        ASSERT_TRUE(socket.isListening());
        (void)log.take();
    }
    void TearDown() override {
        socket.stop();
        PopEventSocketServer::flush();
        controller.reset();
        pump->manual().runUntilIdle();
        test::ListeningTest::TearDown();
    }

    // Sends `word`, then a `sentinel` pop that is always captured, and returns how many clips
    // `word` asked for once the sentinel's was asked for: everything the first datagram caused on
    // the socket's queue has happened by then.
    std::size_t announce(const std::string& word, const std::string& sentinel) {
        const std::size_t before = captures(word);
        const std::size_t sentinelBefore = captures(sentinel);
        const int askedBefore = asked.load();
        send(word);
        pump->pumpUntil([&] { return asked.load() > askedBefore; });
        clock->advance(2.0);  // apart enough for the gate and the runaway window
        send(sentinel);
        pump->pumpUntil([&] { return captures(sentinel) > sentinelBefore; });
        clock->advance(2.0);
        return captures(word) - before;
    }
    void send(const std::string& word) {
        const auto file = scratch / "payload";
        test::writeFile(file, word);
        const std::string command = "socat -u - UNIX-SENDTO:" + path.string() + " < " + file.string();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    std::size_t captures(const std::string& word) { return log.count("template.capture " + word); }

    std::shared_ptr<test::ExecutorPump> pump = std::make_shared<test::ExecutorPump>();
    test::TempDir scratch{"event-bridge"};
    std::filesystem::path path = scratch / "burlix/events.sock";
    PopEventSocketServer socket{path};
    std::shared_ptr<test::RecordedTickets> tickets = std::make_shared<test::RecordedTickets>();
    std::shared_ptr<RecognizerTimingTracker> tracker = std::make_shared<RecognizerTimingTracker>(0.125, 0.05);
    test::RecordedJournal journal;
    CaptureIntake intake;
    std::atomic<bool> playing{false};
    std::atomic<bool> echo{false};
    std::atomic<int> asked{0};
};

TEST_F(EventBridgeTest, AnnouncedPopsAreCapturedUnlessPlaybackEchoOrPolicyHoldThemBack) {
    struct Row {
        const char* what;
        const char* word;
        bool playback;
        bool echoActive;
        bool nativeAllowed;
        std::size_t captured;
    };
    const Row rows[] = {
        {"a Talon pop", "talon", false, false, true, 1},
        {"a Talon pop while a clip plays", "talon", true, false, true, 0},
        {"a Talon pop the computer played itself", "talon", false, true, true, 0},
        {"a template pop the policy refuses", "native", false, false, false, 0},
        {"a Roviro pop", "roviro", false, false, true, 1},
    };
    for (const Row& row : rows) {
        playing = row.playback;
        echo = row.echoActive;
        policy.setNativeEnabled(row.nativeAllowed);
        EXPECT_EQ(announce(row.word, row.word == std::string("talon") ? "roviro" : "talon"), row.captured) << row.what;
        playing = false;
        echo = false;
        policy.setNativeEnabled(true);
    }
}

TEST_F(EventBridgeTest, EachCapturedPopGetsATicketCompletedWithItsClipAndATriggerRecord) {
    ASSERT_EQ(announce("talon", "roviro"), 1u);
    echo = true;
    ASSERT_EQ(announce("talon", "roviro"), 0u);
    // Each trigger record reaches the main actor from the socket's queue after its clip.
    pump->pumpUntil([&] { return journal.triggerRecords.size() >= 3; });
    ASSERT_EQ(tickets->opened.size(), 3u) << "the held-back pop has none";
    const auto& first = *tickets->opened[0];
    EXPECT_EQ(first.ticketModel, std::nullopt);
    EXPECT_EQ(first.ticketModelName, CaptureNameAdmission::modelOutput("talon")) << "the source's word, admitted";
    EXPECT_EQ(first.reasons, std::vector<std::string>{"bridged detection (no verdict card)"});
    EXPECT_EQ(first.completions, 1);
    EXPECT_EQ(first.clip, std::filesystem::path("/clips/bridged.flac"));
    EXPECT_EQ(templateWorker.lastDetectionID, tickets->opened[2]->ticketID) << "the clip is filed under the ticket";
    ASSERT_EQ(journal.triggerRecords.size(), 3u);
    const DetectionRecordFields& record = journal.triggerRecords[0];
    EXPECT_EQ(record.detectionID, first.ticketID);
    EXPECT_EQ(record.sound, "pop");
    EXPECT_EQ(record.model, "talon");
    EXPECT_EQ(record.outcome, "accepted");
    EXPECT_EQ(record.clipPath, "/clips/bridged.flac");
}

TEST_F(EventBridgeTest, APopThatClicksHasItsCapturesFirstRecordWrittenBeforeItsClick) {
    templateWorker.atOnce = [this] { return clicks.load(); };
    ASSERT_EQ(announce("talon", "roviro"), 1u);
    echo = true;
    ASSERT_EQ(announce("talon", "roviro"), 0u);
    // The Talon pop and the two sentinels clicked; the held-back pop neither clicked nor wrote.
    ASSERT_EQ(clicks.load(), 3);
    ASSERT_EQ(tickets->opened.size(), 3u);
    ASSERT_EQ(templateWorker.recordedAtOnce.size(), 3u);
    for (std::size_t index = 0; index < 3; ++index) {
        const auto& [detection, clicksBefore] = templateWorker.recordedAtOnce[index];
        EXPECT_EQ(detection, tickets->opened[index]->ticketID) << "the record names the clip's detection";
        EXPECT_EQ(clicksBefore, static_cast<int>(index)) << "written before its own click";
    }
    EXPECT_EQ(templateWorker.lastSpoolID, tickets->opened[2]->ticketID) << "the capture continues the record";
}

TEST_F(EventBridgeTest, ARoviroPopPairsWithTheTemplateRecognisersOwnReport) {
    // The template intake reports its pops to the shared tracker; the socket must use the same one.
    const double templateAt = clock->uptime();
    ASSERT_FALSE(tracker->submit(PopEventSource::native, templateAt));
    clock->advance(0.08);
    send("roviro");
    pump->pumpUntil([&] { return (*controller->recognizerTimingSummary).pairCount == 1; });
    EXPECT_EQ(templateWorker.pairedAt, std::vector<double>{templateAt});
    EXPECT_NEAR(*controller->recognizerTimingSummary->averageKorvathMinusRoviroMilliseconds, -80.0, 1e-6);
}

TEST_F(EventBridgeTest, ARoviroPopEightyMillisecondsAfterATemplatePopPairsWithIt) {
    policy.setNativeEnabled(true);
    const double templateAt = clock->uptime();
    send("native");
    pump->pumpUntil([&] { return asked.load() == 1; });
    clock->advance(0.08);
    send("roviro");
    pump->pumpUntil([&] { return (*controller->recognizerTimingSummary).pairCount == 1; });
    EXPECT_EQ(captures("native"), 1u);
    const RecognizerTimingSummary summary = *controller->recognizerTimingSummary;
    ASSERT_TRUE(summary.averageKorvathMinusRoviroMilliseconds);
    EXPECT_NEAR(*summary.averageKorvathMinusRoviroMilliseconds, -80.0, 1e-6);
    EXPECT_EQ(templateWorker.pairedAt, std::vector<double>{templateAt});
}

}  // namespace
}  // namespace burlix_controller_event_bridge_tests
}  // namespace burlix
