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
#include <string>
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
class RecordingPanel final : public CatchUpStackPanel {
public:
    bool panelUp = false, pill = false, pointerOver = false, playing = false;
    std::vector<std::string> calls;

    bool hasPanel() const override { return panelUp; }
    bool hasCard() const override { return panelUp && !pill; }
    bool hasPill() const override { return panelUp && pill; }
    void present(bool collapsed, const CatchUpStackItem::Item& front, std::size_t cards) override {
        panelUp = true;
        pill = collapsed;
        calls.push_back(std::string(collapsed ? "present pill " : "present card ") + front.sound + " " + std::to_string(cards));
    }
    void hide() override {
        panelUp = false;
        calls.push_back("hide");
    }
    void show(const CatchUpStackItem::Item& item, std::size_t more) override {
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
    bool pointerOverCard() const override { return pointerOver; }
    bool isPlaying() const override { return playing; }
    void togglePlay(const CatchUpStackItem::Item& front) override { calls.push_back("play " + front.sound); }
    // The card leaves at once, as the next main-actor turn.
    void toss(std::optional<DetectionVerdict> chosen, std::function<void()> gone) override {
        calls.push_back("toss " + (chosen ? std::string(rawValue(*chosen)) : std::string("skip")));
        MainActor::async([gone = std::move(gone)] { gone(); });
    }
    void rise() override { calls.push_back("rise"); }
    void close() override {
        panelUp = false;
        calls.push_back("close");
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
        journal->drain();
        PersistenceFlush::setBackgroundTarget(nullptr);
        MainActor::install(nullptr);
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
        return CatchUpStack::make(defaults, places, panel);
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
};

}  // namespace burlix::test
