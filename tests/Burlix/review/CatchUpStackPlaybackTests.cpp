// The front card's clip on a ManualExecutor and a FakeClock, with fake players and recorded
// holds: finding it (the index, retries, the clip-indexed notice), the waveform's peaks read in
// blocks, playing with one hold per playback released once, late answers dropped, and autoplay.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "Burlix/clips/ClipIndex.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/AudioFile.h"
#include "tests/Burlix/review/ReviewStackFixture.h"

namespace burlix {
namespace catch_up_stack_playback_tests {
namespace {

using CatchUpStackItem::Item;
using Action = VerdictCardFace::Action;

class CatchUpStackPlaybackTest : public test::ReviewStackTest {
protected:
    void SetUp() override {
        ReviewStackTest::SetUp();
        FalsePositiveLog::journalClipsOverride = temp.path() / "Clips";
        FalsePositiveLog::indexLookup = [this](std::string_view, Clock::Date detectedAt, const std::filesystem::path&,
                                               const std::optional<std::string>&) -> std::optional<std::filesystem::path> {
            lookups.push_back(std::round((clock->uptime() - startedAt) * 100) / 100);
            auto found = index.find(detectedAt);
            if (found == index.end()) return std::nullopt;
            return found->second;
        };
    }
    void TearDown() override {
        ReviewStackTest::TearDown();
        FalsePositiveLog::indexLookup = nullptr;
        FalsePositiveLog::journalClipsOverride.reset();
    }

    Item offer(double secondsAgo) { return item("cluck", clock->now() - std::chrono::milliseconds(std::int64_t(secondsAgo * 1000))); }
    std::shared_ptr<CatchUpStack> stackOf(const std::vector<Item>& cards) {
        (void)defaults.set("catchUpNewestOnTop", false);
        auto stack = makeStack(&panel);
        for (const Item& card : cards) stack->acceptAdmittedOffer(card, true);
        return stack;
    }
    // A mono WAVE of `frames` frames at 48 kHz; `sample` gives each frame's value.
    std::filesystem::path clip(const std::string& name, std::size_t frames, const std::function<float(std::size_t)>& sample) {
        std::vector<float> samples(frames);
        for (std::size_t index = 0; index < frames; ++index) samples[index] = sample(index);
        const auto path = temp.path() / name;
        EXPECT_TRUE(AudioFile::write(path, samples, 48000, 1, AudioFile::Format::wav16));
        return path;
    }
    void wait(double seconds) {
        for (int step = 0; step < int(std::round(seconds * 10)); ++step) {
            clock->advance(0.1);
            settle();
        }
    }
    std::size_t count(const std::string& entry) const { return std::size_t(std::count(playback.log->begin(), playback.log->end(), entry)); }

    test::RecordingPanel panel;
    std::map<Clock::Date, std::filesystem::path> index;
    std::vector<double> lookups;  // seconds since `startedAt` of each index question
    double startedAt = 0;
};

TEST_F(CatchUpStackPlaybackTest, PeaksAreTheLoudestSampleOfEachRunScaledByTheLoudest) {
    const auto hundred = CatchUpStack::peaks(clip("hundred.wav", 100, [](std::size_t i) { return i == 63 ? 0.5f : i == 80 ? 0.9f : 0.25f; }), 64);
    ASSERT_EQ(hundred.size(), 64u);
    EXPECT_FLOAT_EQ(hundred[63], 1.0f);  // frames 64 to 99 are never looked at
    EXPECT_FLOAT_EQ(hundred[0], 0.5f);
    const auto ten = CatchUpStack::peaks(clip("ten.wav", 10, [](std::size_t) { return -0.5f; }), 64);
    ASSERT_EQ(ten.size(), 64u);
    EXPECT_FLOAT_EQ(ten[9], 1.0f);
    EXPECT_FLOAT_EQ(ten[10], 0.0f);
    const auto silent = CatchUpStack::peaks(clip("silent.wav", 4800, [](std::size_t) { return 0.0f; }), 64);
    EXPECT_EQ(silent, std::vector<float>(64, 0.0f));
    // A long clip read in blocks: the loud frame lands in its bucket.
    const auto tenSeconds = CatchUpStack::peaks(clip("long.wav", 480000, [](std::size_t i) { return i == 470000 ? 0.8f : 0.1f; }), 64);
    ASSERT_EQ(tenSeconds.size(), 64u);
    EXPECT_FLOAT_EQ(tenSeconds[470000 / 7500], 1.0f);
    EXPECT_NEAR(tenSeconds[0], 0.125f, 0.001f);
    test::writeFile(temp.path() / "noise.wav", "not a sound file");
    EXPECT_TRUE(CatchUpStack::peaks(temp.path() / "noise.wav", 64).empty());
    EXPECT_EQ(CatchUpStack::clipSeconds(temp.path() / "noise.wav"), 0.8);
    EXPECT_EQ(CatchUpStack::clipSeconds(temp.path() / "ten.wav"), 10.0 / 48000);
}

TEST_F(CatchUpStackPlaybackTest, AFreshCardLooksItsClipUpEverySecondAndGivesUpAfterTheSixthTry) {
    startedAt = clock->uptime();
    auto stack = stackOf({offer(2)});
    wait(12);
    // The folder search of the sixth try asks the index once more before it reads the folders.
    EXPECT_EQ(lookups, (std::vector<double>{0, 1, 2, 3, 4, 5, 5}));
    EXPECT_TRUE(panel.peaks.empty());
}

TEST_F(CatchUpStackPlaybackTest, AClipIndexedLaterDrawsTheWaveformAtOnce) {
    const Item card = offer(2);
    auto stack = stackOf({card});
    wait(1.5);
    index[card.detectedAt] = clip("later.wav", 9600, [](std::size_t i) { return i % 100 == 0 ? 0.6f : 0.1f; });
    ClipIndex::recorded().post();
    settle();
    ASSERT_EQ(panel.peaks.size(), 64u);
    EXPECT_DOUBLE_EQ(panel.triggerFraction, 0.35 / 0.36);  // a 0.2 s clip
    EXPECT_EQ(std::count(panel.calls.begin(), panel.calls.end(), "waveform 64"), 1);
    wait(6);  // the retries find the same clip: drawn once more at most, never for another card
    EXPECT_LE(std::count(panel.calls.begin(), panel.calls.end(), "waveform 64"), 2);
}

TEST_F(CatchUpStackPlaybackTest, APlaybackHoldsTheGuardForItsLengthAndReleasesOnceWhicheverWayItEnds) {
    struct Case {
        const char* name;
        std::function<void(CatchUpStack&, test::FakePlayback&)> end;
    };
    const Case cases[] = {
        {"the clip ends", [](CatchUpStack&, test::FakePlayback& fake) { fake.current->position = 10; }},
        {"a second press", [](CatchUpStack& stack, test::FakePlayback&) { stack.handle(Action::of(Action::Kind::play)); }},
        {"the panel hides", [](CatchUpStack& stack, test::FakePlayback&) { stack.hidePanel(); }},
        {"the card changes", [](CatchUpStack& stack, test::FakePlayback&) { stack.advance(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        playback = test::FakePlayback();
        panel = test::RecordingPanel();
        const Item first = offer(40), second = offer(30);
        index[first.detectedAt] = temp.path() / "first.flac";
        auto stack = stackOf({first, second});
        stack->handle(Action::of(Action::Kind::play));
        EXPECT_TRUE(stack->isPlaying());
        EXPECT_EQ(*playback.log, (std::vector<std::string>{"prepare first.flac", "hold 2.000000", "play"}));
        clock->advance(0.5);
        playback.current->position = 0.5;
        settle();
        ASSERT_TRUE(panel.playing);
        EXPECT_DOUBLE_EQ(*panel.playing, 0.25);
        c.end(*stack, playback);
        wait(0.2);
        EXPECT_FALSE(stack->isPlaying());
        EXPECT_EQ(playback.holds, 1);
        EXPECT_EQ(playback.releases, 1);
        EXPECT_EQ(panel.playing, std::nullopt);
    }
}

TEST_F(CatchUpStackPlaybackTest, APlayerThatCannotStartOrOpenLeavesNoHold) {
    const Item card = offer(40);
    index[card.detectedAt] = temp.path() / "broken.flac";
    playback.starts = false;
    auto stack = stackOf({card});
    stack->handle(Action::of(Action::Kind::play));
    EXPECT_EQ(playback.holds, 1);
    EXPECT_EQ(playback.releases, 1);
    EXPECT_TRUE(stack->autoplay());  // the press still asks for the next cards
    playback.unplayable.insert(temp.path() / "broken.flac");
    stack->handle(Action::of(Action::Kind::play));
    EXPECT_EQ(playback.holds, 1);
}

// A clip outside the limits clips are read within is never played: the program's own player
// refuses it, and the card says why instead of staying silent.
TEST_F(CatchUpStackPlaybackTest, AClipUnder8kHzIsRefusedWithAMessageOnTheCard) {
    const Item card = offer(40);
    const auto slow = temp.path() / "slow.flac";
    ASSERT_TRUE(FLACWriter::writeMono(std::vector<float>(4'000, 0.25f), 4'000, slow));
    index[card.detectedAt] = slow;
    (void)defaults.set("catchUpNewestOnTop", false);
    auto stack = CatchUpStack::make(defaults, places, &panel, nullptr, PlaybackHooks::standard());
    stack->acceptAdmittedOffer(card, true);
    stack->handle(Action::of(Action::Kind::play));
    settle();
    EXPECT_FALSE(stack->isPlaying());
    EXPECT_EQ(std::count(panel.calls.begin(), panel.calls.end(), "refused Not played: sample rate under 8000 Hz"), 1)
        << testing::PrintToString(panel.calls);
    EXPECT_EQ(panel.playing, std::nullopt);
}

TEST_F(CatchUpStackPlaybackTest, AZeroLengthPlayerShowsProgressOverAMillisecond) {
    const Item card = offer(40);
    index[card.detectedAt] = temp.path() / "zero.flac";
    playback.seconds = 0;
    auto stack = stackOf({card});
    stack->play(temp.path() / "zero.flac");
    EXPECT_EQ(panel.playing, 0.0);
    wait(0.1);
    EXPECT_FALSE(stack->isPlaying());  // a zero-length clip ends at its first tick
    EXPECT_EQ(playback.releases, 1);
}

TEST_F(CatchUpStackPlaybackTest, ALateAnswerToAnEarlierPressIsDropped) {
    const Item card = offer(40);
    auto stack = stackOf({card});
    stack->handle(Action::of(Action::Kind::play));  // not indexed: the folder search runs
    index[card.detectedAt] = temp.path() / "found.flac";
    stack->handle(Action::of(Action::Kind::play));  // indexed now: plays at once
    settle();  // the search finds it too, for a request that is gone
    EXPECT_EQ(count("prepare found.flac"), 1u);
    EXPECT_EQ(playback.holds, 1);
}

TEST_F(CatchUpStackPlaybackTest, AutoplayPlaysTheNextCardAfterItRises) {
    const Item first = offer(40), second = offer(30);
    index[first.detectedAt] = temp.path() / "first.flac";
    index[second.detectedAt] = temp.path() / "second.flac";
    auto stack = stackOf({first, second});
    stack->handle(Action::of(Action::Kind::play));
    stack->advance();
    EXPECT_EQ(panel.calls.back(), "rise");
    EXPECT_EQ(count("prepare second.flac"), 0u);
    wait(0.2);
    EXPECT_EQ(count("prepare second.flac"), 1u);
    EXPECT_TRUE(panel.autoplay);
    // A press while it plays ends autoplay.
    stack->handle(Action::of(Action::Kind::play));
    EXPECT_FALSE(stack->autoplay());
    EXPECT_FALSE(panel.autoplay);
}

TEST_F(CatchUpStackPlaybackTest, AStackReleasedWhilePlayingReleasesItsHoldAndLeavesNothingRunning) {
    const Item card = offer(40);
    index[card.detectedAt] = temp.path() / "a.flac";
    auto stack = stackOf({card});
    stack->handle(Action::of(Action::Kind::play));
    stack->handle(Action::of(Action::Kind::skip));  // the skip's journal answer comes after the stack
    stack.reset();
    EXPECT_EQ(playback.releases, 1);
    wait(1);
    ClipIndex::recorded().post();
    settle();
}

}  // namespace
}  // namespace catch_up_stack_playback_tests
}  // namespace burlix
