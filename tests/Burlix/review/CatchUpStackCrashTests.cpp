// A process that offers cards is killed after its second offer is durable; the next launch
// restores and replays, and must show exactly the two durable offers, in order, once each,
// without the card that was reviewed before the kill.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>
#include <thread>

#include "tests/Burlix/review/ReviewStackFixture.h"
#include "tests/support/HelperProcess.h"

namespace burlix {
namespace catch_up_stack_crash_tests {
namespace {

namespace fs = std::filesystem;
using CatchUpStackItem::Item;

Item offerAt(int second) {
    Item item;
    item.sound = "cluck";
    item.detectedAt = *text::parseISO8601(fmt::format("2026-03-01T10:00:0{}Z", second));
    item.buttons = {DetectionVerdict::truePositive, DetectionVerdict::falsePositive};
    item.model = "standard";
    return item;
}

// The doomed process: arguments are the journal folder, the stack file, the offers file, the
// journal state folder and the verdict log. Offer 0 is shown and skipped durably; offers 1, 2
// and 3 follow, and the process stops for good once offer 2 and the snapshot showing it are
// durable; offer 3 waits behind offer 2 and never reaches the journal.
const bool registered = test::HelperProcess::add("catch-up-crash", [](const std::vector<std::string>& arguments) {
    VerdictLog::setURLOverride(fs::path(arguments[4]));
    auto main = std::make_shared<ManualExecutor>();
    MainActor::install(main);
    PersistenceJournal journal(arguments[0], PersistenceJournal::sharedMaximumBytes, false);
    const ReviewStackPlaces places{&journal, arguments[1], arguments[2], arguments[3], nullptr};
    test::registerReviewKinds(journal, places);
    UserDefaults defaults;
    auto stack = CatchUpStack::make(defaults, places);
    auto pumpUntil = [&main](const std::function<bool()>& done) {
        while (!done()) {
            if (main->runUntilIdle() == 0) std::this_thread::yield();
        }
    };

    bool reviewedShown = false;
    stack->pushDurably(offerAt(0), [&reviewedShown](bool admitted) { reviewedShown = admitted; });
    pumpUntil([&reviewedShown] { return reviewedShown; });
    VerdictRecord skip;
    skip.sound = "cluck";
    skip.detectedAt = offerAt(0).detectedAt;
    skip.at = Clock::system().now();
    std::promise<bool> skipped;
    VerdictLog::appendDurably(skip, [&skipped](bool durable) { skipped.set_value(durable); }, &journal);
    if (!skipped.get_future().get()) return 3;
    stack->rememberReviewed(stack->items().front());

    stack->pushDurably(offerAt(1), {});
    stack->pushDurably(offerAt(2), [&journal](bool admitted) {
        if (!admitted) return;
        // The snapshot that shows it on top is written too, as it would be a moment later.
        std::async(std::launch::async, [&journal] {
            journal.drain();
            (void)journal.checkpointSynchronously();
        }).get();
        test::HelperProcess::signalParentAndWait();
    });
    stack->pushDurably(offerAt(3), {});
    pumpUntil([] { return false; });
    return 4;
});

class CatchUpStackRestoreCrashTest : public test::ReviewStackTest {};

TEST_F(CatchUpStackRestoreCrashTest, KilledAfterTheSecondDurableOfferRestoresExactlyThoseTwoInOrder) {
    const fs::path folder = temp.path() / "CrashJournal";
    test::HelperProcess child("catch-up-crash", {folder.string(), places.stackFile.string(), places.offersFile.string(),
                                                 places.journalState.string(), VerdictLog::url().string()});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitForSignal()) << "exit " << child.wait();
    ASSERT_TRUE(child.kill());

    // The next launch, with the wall clock where the dead process left it: the journal over its
    // folder, its kinds, the restore, the replay.
    clock->setNow(Clock::system().now());
    journal->drain();
    journal = std::make_unique<PersistenceJournal>(folder, PersistenceJournal::sharedMaximumBytes, false);
    places.journal = journal.get();
    test::registerReviewKinds(*journal, places);
    auto stack = makeStack();
    ASSERT_TRUE(stack->restore());
    journal->replay();
    settle();
    EXPECT_FALSE(stack->isRestoring());

    std::vector<std::string> shown;
    for (const Item& card : stack->items()) shown.push_back(text::iso8601(card.detectedAt));
    EXPECT_EQ(shown, (std::vector<std::string>{"2026-03-01T10:00:02Z", "2026-03-01T10:00:01Z"}));
    // Replaying again changes nothing.
    journal->replay();
    settle();
    EXPECT_EQ(stack->items().size(), 2u);
    EXPECT_EQ(jq(places.stackFile, "[.items[].detectedAt] | length"), "2");
    EXPECT_EQ(jq(VerdictLog::url(), "[.detectedAt, has(\"given\")]"), R"(["2026-03-01T10:00:00Z",false])");
}

}  // namespace
}  // namespace catch_up_stack_crash_tests
}  // namespace burlix
