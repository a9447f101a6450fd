#pragma once
// A fixture for the verdict log and the catch-up stack: a real journal (its own threads) over a
// temporary folder with the review kinds registered, the main actor on a ManualExecutor with a
// FakeClock (the restore's background read runs there too), the standard files of the test
// home, a panel that records what the stack asks of it, and `jq` over the stored files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "Burlix/persistence/PersistenceFlush.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/CaptureTicket.h"
#include "Burlix/review/CatchUpStack.h"
#include "Burlix/review/CatchUpStackPersistence.h"
#include "Burlix/review/RecoveredReviewOffers.h"
#include "Burlix/review/VerdictLog.h"
#include "Platform/Dispatch.h"
#include "Platform/Text.h"
#include "Platform/UserDefaults.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/TestSupport.h"

namespace burlix::test {

// Registers the kinds the stack and the verdict log use on `journal`, with `places`.
inline void registerReviewKinds(PersistenceJournal& journal, const ReviewStackPlaces& places) {
    journal.registerHandler(VerdictLog::journalKind, [&journal](const Uuid& id, std::string_view data) {
        return VerdictLog::applyJournalRecord(id, data, &journal);
    });
    journal.registerHandler(CatchUpStackPersistence::journalKind, [places](const Uuid& id, std::string_view data) {
        return CatchUpStackPersistence::applyJournalStack(id, data, places);
    });
    journal.registerHandler(RecoveredReviewOffers::journalKind, [places](const Uuid& id, std::string_view data) {
        return RecoveredReviewOffers::applyJournalOffer(id, data, places);
    });
    journal.registerHandler(DetectionHistory::CaptureTicket::cardKind, [places, &journal](const Uuid& id, std::string_view data) {
        return DetectionHistory::CaptureTicket::applyJournalCard(id, data, places.journalState, &journal);
    });
}

// What the stack asked of the panel, in order ("show cluck more=1", "arrive", "edges 2 animated", …).
// The screen is 1440 × 900 without a dock; the pointer rests on the card while `pointerOver`.
class RecordingPanel final : public CatchUpStackPanel {
public:
    bool panelUp = false, pill = false, pointerOver = false;
    std::optional<Rect> screen = Rect{0, 0, 1440, 900};
    std::optional<ScreenPoint> pointerAt;  // overrides `pointerOver`
    std::optional<Rect> frame;             // where the panel or pill stands
    std::optional<double> playing;
    std::vector<float> peaks;
    double triggerFraction = 0;
    bool autoplay = false;
    std::weak_ptr<CatchUpStack> attached;
    std::vector<std::string> calls;

    void attach(std::weak_ptr<CatchUpStack> stack) override { attached = std::move(stack); }
    std::optional<Rect> visibleFrame() const override { return screen; }
    ScreenPoint pointer() const override {
        if (pointerAt) return *pointerAt;
        if (!pointerOver) return {-1000, -1000};
        auto stack = attached.lock();
        const Rect card = stack ? stack->cardFrame() : Rect{};
        return {card.midX(), card.midY()};
    }
    bool hasPanel() const override { return panelUp; }
    bool hasCard() const override { return panelUp && !pill; }
    bool hasPill() const override { return panelUp && pill; }
    void present(bool collapsed, const CatchUpStackItem::Item& front, std::size_t cards, Rect at) override {
        panelUp = true;
        pill = collapsed;
        frame = at;
        calls.push_back(std::string(collapsed ? "present pill " : "present card ") + front.sound + " " + std::to_string(cards));
    }
    void moveTo(Rect at, bool animated) override {
        frame = at;
        calls.push_back(std::string("move") + (animated ? " animated" : ""));
    }
    void hide() override {
        panelUp = false;
        frame.reset();
        calls.push_back("hide");
    }
    void show(const CatchUpStackItem::Item& item, std::size_t more) override {
        peaks.clear();
        calls.push_back("show " + item.sound + "@" + text::iso8601(item.detectedAt) + " more=" + std::to_string(more) +
                        (item.note ? " note=" + *item.note : ""));
    }
    void updateEdges(std::size_t cards, bool animated) override {
        calls.push_back("edges " + std::to_string(cards) + (animated ? " animated" : ""));
    }
    void setPillCount(std::size_t cards) override { calls.push_back("pill " + std::to_string(cards)); }
    void arrive() override { calls.push_back("arrive"); }
    void hop() override { calls.push_back("hop"); }
    void bump() override { calls.push_back("bump"); }
    void setPlaying(std::optional<double> fraction) override { playing = fraction; }
    void setWaveform(std::vector<float> values, double trigger) override {
        peaks = std::move(values);
        triggerFraction = trigger;
        calls.push_back("waveform " + std::to_string(peaks.size()));
    }
    void setAutoplay(bool on) override { autoplay = on; }
    void setPlaybackRefused(const std::string& message) override { calls.push_back("refused " + message); }
    // The card leaves at once, as the window's toss does.
    void toss(std::optional<DetectionVerdict> chosen, std::function<void()> gone) override {
        calls.push_back("toss " + (chosen ? std::string(rawValue(*chosen)) : std::string("skip")));
        gone();
    }
    void rise() override { calls.push_back("rise"); }
    void close() override {
        panelUp = false;
        frame.reset();
        calls.push_back("close");
    }
};

// A clip player whose time the test moves; `log` hears "play", "stop" and the holds.
class FakeClipPlayer final : public ClipPlayback {
public:
    FakeClipPlayer(double seconds, bool starts, std::shared_ptr<std::vector<std::string>> log)
        : seconds_(seconds), starts_(starts), log_(std::move(log)) {}
    ~FakeClipPlayer() override { log_->push_back("player gone"); }
    double duration() const override { return seconds_; }
    double currentTime() const override { return position; }
    bool isPlaying() const override { return playing_ && position < seconds_; }
    bool play() override {
        log_->push_back("play");
        playing_ = starts_;
        return starts_;
    }
    void stop() override {
        if (playing_) log_->push_back("stop");
        playing_ = false;
    }
    double position = 0;

private:
    double seconds_;
    bool starts_;
    bool playing_ = false;
    std::shared_ptr<std::vector<std::string>> log_;
};

// Playback hooks over fake players: every clip plays `seconds` unless named in `unplayable`; the
// holds are counted open and closed.
struct FakePlayback {
    double seconds = 2;
    bool starts = true;
    std::set<std::filesystem::path> unplayable;
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    FakeClipPlayer* current = nullptr;
    int holds = 0, releases = 0;
    std::set<Uuid> open;

    PlaybackHooks hooks() {
        PlaybackHooks made;
        made.preparePlayback = [this](const std::filesystem::path& clip) -> PlaybackHooks::Prepared {
            if (unplayable.contains(clip)) return std::unexpected(std::string());
            log->push_back("prepare " + clip.filename().string());
            auto player = std::make_unique<FakeClipPlayer>(seconds, starts, log);
            current = player.get();
            return std::unique_ptr<ClipPlayback>(std::move(player));
        };
        made.holdPlayback = [this](double duration) {
            ++holds;
            const Uuid hold = Uuid::random();
            open.insert(hold);
            log->push_back("hold " + std::to_string(duration));
            return hold;
        };
        made.releasePlayback = [this](const Uuid& hold) {
            ++releases;
            EXPECT_EQ(open.erase(hold), 1u) << "a hold released twice or never taken";
            log->push_back("release");
        };
        return made;
    }
};

// The test's fake clock, one millisecond later at every reading of the wall date, so that the
// stack's snapshots, saved one after another, are ordered as they were made.
class TickingClock final : public Clock {
public:
    explicit TickingClock(const FakeClock& base) : base_(base) {}
    double uptime() const override { return base_.uptime(); }
    double continuous() const override { return base_.continuous(); }
    Date now() const override { return base_.now() + std::chrono::milliseconds(++ticks_); }

private:
    const FakeClock& base_;
    mutable std::atomic<std::int64_t> ticks_{0};
};

class ReviewStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock->setNow(*text::parseISO8601("2026-03-01T12:00:00Z"));
        MainActor::install(executor);
        PersistenceFlush::setBackgroundTarget(executor);
        places.clock = &stackClock;
        places.journal = journal.get();
        registerReviewKinds(*journal, places);
    }
    void TearDown() override {
        // Work the stacks left behind (clip searches, retries) runs and finds them gone.
        settle();
        PersistenceFlush::setBackgroundTarget(nullptr);
        MainActor::install(nullptr);
        // The stack's standard files (and what sits beside them, named after them), the offers'
        // change log and the verdict log are in the home every test of the process shares.
        std::error_code ignored;
        for (const std::filesystem::path& file :
             {places.stackFile, places.offersFile, RecoveredReviewOffers::changesFile(places.offersFile)}) {
            for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ignored)) {
                if (entry.path().filename().native().starts_with(file.filename().native())) {
                    std::filesystem::remove_all(entry.path(), ignored);
                }
            }
        }
        std::filesystem::remove_all(places.journalState, ignored);
        std::filesystem::remove_all(VerdictLog::url(), ignored);
    }

    // Lets the journal and the main actor run until neither has anything left.
    void settle() {
        for (int round = 0; round < 50; ++round) {
            journal->drain();
            if (executor->runUntilIdle() == 0) return;
        }
        ADD_FAILURE() << "the stack and the journal never settled";
    }

    static Clock::Date at(const std::string& iso) { return *text::parseISO8601(iso); }
    static Clock::Date at(const std::string& iso, double extraSeconds) {
        return at(iso) + std::chrono::microseconds(std::llround(extraSeconds * 1e6));
    }
    static CatchUpStackItem::Item item(const std::string& sound, Clock::Date detectedAt, std::optional<Uuid> id = std::nullopt) {
        CatchUpStackItem::Item made;
        made.sound = sound;
        made.detectedAt = detectedAt;
        made.buttons = {DetectionVerdict::truePositive, DetectionVerdict::falsePositive};
        made.model = "standard";
        made.detectionID = id;
        return made;
    }
    std::shared_ptr<CatchUpStack> makeStack(CatchUpStackPanel* panel = nullptr) {
        return CatchUpStack::make(defaults, places, panel, nullptr, playback.hooks());
    }
    // Writes `contents` to `file`, making its folders first.
    static void put(const std::filesystem::path& file, const std::string& contents) {
        std::filesystem::create_directories(file.parent_path());
        writeFile(file, contents);
    }
    // The compact result of `jq -c filter file`.
    static std::string jq(const std::filesystem::path& file, const std::string& filter) {
        auto result = runTool("jq -c " + quoted(std::filesystem::path(filter)) + " " + quoted(file));
        EXPECT_EQ(result.exitCode, 0) << result.output;
        std::string text = result.output;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>(clock);
    TickingClock stackClock{*clock};
    TempDir temp{"review-stack"};
    ReviewStackPlaces places = ReviewStackPlaces::standard();
    std::unique_ptr<PersistenceJournal> journal =
        std::make_unique<PersistenceJournal>(temp.path() / "Journal", PersistenceJournal::sharedMaximumBytes, false);
    UserDefaults defaults;  // in memory
    FakePlayback playback;
};

}  // namespace burlix::test
