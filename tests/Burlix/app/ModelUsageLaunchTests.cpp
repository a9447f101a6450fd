// The program's own services note the live model in the application's usage ledger, which
// journals it in the application's journal.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixAppDelegate.h"
#include "Burlix/models/ModelUsage.h"
#include "Burlix/models/ModelUsageJournal.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Dispatch.h"
#include "tests/Burlix/persistence/JournalTestSupport.h"
#include "tests/support/ExecutorPump.h"

namespace burlix {
namespace model_usage_launch_tests {
namespace {

TEST(ModelUsageLaunch, TheProgramsLaunchNoteReachesTheSharedLedgerThroughTheSharedJournal) {
    auto pump = std::make_shared<test::ExecutorPump>();
    MainActor::install(pump);
    const auto services = BurlixAppDelegate::Services::standard();
    ASSERT_TRUE(services.noteLiveModel);
    ASSERT_TRUE(services.trainedModelName);

    services.noteLiveModel(RoviroModelChoice::guttural, std::nullopt, "launch", Clock::system().now());
    // The ledger loads in the background first, then journals the note and publishes it once
    // it is durable.
    pump->pumpUntil([] { return ModelUsage::shared().events->size() == 1; });

    const auto& event = ModelUsage::shared().events->front();
    EXPECT_EQ(event.identity.value, "builtin:guttural");
    EXPECT_EQ(event.event, "launch");
    int journaled = 0;
    for (const auto& record : test::recordsIn(PersistenceJournal::shared().url())) {
        if (!record.intent || record.intent->kind != ModelUsageJournal::liveKind) continue;
        auto parsed = json::parse(record.intent->payload);
        ASSERT_TRUE(parsed.has_value());
        auto live = ModelUsageJournal::Live::fromJSON(*parsed);
        ASSERT_TRUE(live.has_value());
        EXPECT_EQ(live->eventID, event.journalEventID);
        ++journaled;
    }
    EXPECT_EQ(journaled, 1);
    MainActor::install(nullptr);
}

}  // namespace
}  // namespace model_usage_launch_tests
}  // namespace burlix
