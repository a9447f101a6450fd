#pragma once
// A real persistence journal with the shadow day kinds registered as the launch registers them.
#include <filesystem>
#include <memory>

#include "Burlix/models/ShadowDayJournal.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "Burlix/models/ScoreboardStore.h"
#include "Platform/Dispatch.h"

namespace burlix::test {

namespace fs = std::filesystem;
using namespace ShadowDay;

// A real journal over `journalFolder` on a manual executor, with the shadow day kinds registered
// the way the launch registers them: through the history services.
struct RegisteredJournal {
    RegisteredJournal(const fs::path& journalFolder, const fs::path& journalState, const fs::path& shadows) {
        MainActor::install(executor);
        setClock(clock.get());
        journal = std::make_unique<PersistenceJournal>(journalFolder, PersistenceJournal::sharedMaximumBytes, false,
                                                       *clock, executor);
        scoreboards = std::make_unique<HistoryPersistence::ScoreboardStore>(*journal, journalState, [] {});
        installJournalServices(*journal);
        HistoryPersistence::registerJournalHandlers(*scoreboards, HistoryPersistence::services(), [=] {
            auto folders = HistoryPersistence::Folders::standard();
            folders.journalState = journalState;
            folders.shadows = shadows;
            return folders;
        });
        journal->markHandlersRegistered();
        settle();
    }
    ~RegisteredJournal() {
        journal.reset();
        scoreboards.reset();
        setClock(nullptr);
        MainActor::install(nullptr);
        HistoryPersistence::services() = {};
    }
    void settle() {
        for (int round = 0; round < 20; ++round) executor->advance(0.05);
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>(clock);
    std::unique_ptr<PersistenceJournal> journal;
    std::unique_ptr<HistoryPersistence::ScoreboardStore> scoreboards;
};

}  // namespace burlix::test
