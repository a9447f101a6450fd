#pragma once
// A listening controller with a shadow model: its comparator runs on manual queues, library
// models are installed in the test's model library, and their cards come from `cards`.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/controller/BurlixControllerIntake.h"
#include "Burlix/models/ShadowDayLog.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/models/ShadowScoreboardStore.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "tests/Burlix/controller/ListeningFixture.h"
#include "tests/support/TestSupport.h"

namespace burlix::test {

// A library model with its own labels; its card says which of them last.
inline void installLibraryModel(const std::string& name, const std::vector<std::string>& labels) {
    auto ref = ShadowModelRef::fromKey("library:" + name);
    ASSERT_TRUE(ref);
    std::filesystem::create_directories(ref->manifestURL().parent_path());
    writeFile(ref->manifestURL(), nlohmann::json{{"labels", labels}}.dump());
}

inline ModelCard cardWithSounds(const std::string& name, std::map<std::string, std::optional<bool>> continuous) {
    ModelCard card;
    card.name = name;
    std::map<std::string, ModelSoundInfo> sounds;
    for (const auto& [label, flag] : continuous) sounds[label] = ModelSoundInfo{std::nullopt, std::nullopt, flag};
    card.sounds = std::move(sounds);
    return card;
}

// Records the clips the controller asks for and which held captures it ends.
struct RecordedClipRequests final : ClipRequests {
    void capture(ClipRequest request) override { captures.push_back(std::move(request)); }
    bool recordAtOnce(ClipRequest&) override { return false; }
    void pairCapture(PopEventSource, double, PairedRoviroInfo) override {}
    void endHeld(const Uuid& id, double releasedAt) override { ended.emplace_back(id, releasedAt); }
    std::vector<std::pair<Uuid, double>> ended;
    std::vector<ClipRequest> captures;
};

class ShadowFixture : public ListeningTest {
protected:
    BurlixController& buildWithShadow(std::optional<std::string> key) {
        BurlixController& c = build();
        c.shadowComparator = ShadowComparator::make(pairing, delivery);
        c.shadowScoreboards = &scoreboards;
        c.shadowDayLog = &dayLog;
        c.shadowJournal = journal.get();
        c.shadowModelKey.set(std::move(key));
        c.modelCard = [this](const std::string& name) -> std::optional<ModelCard> {
            auto card = cards.find(name);
            if (card == cards.end()) return std::nullopt;
            return card->second;
        };
        return c;
    }
    // Work still queued holds the comparator, and the comparator its queues.
    void TearDown() override {
        runQueues();
        ListeningTest::TearDown();
        pairing->runUntilIdle();
        delivery->runUntilIdle();
    }
    void runQueues() {
        pairing->runUntilIdle();
        delivery->runUntilIdle();
        main->runUntilIdle();
    }
    // No live sound recognised: the native model has nothing to do for them.
    void turnOffLiveSounds(BurlixController& c) {
        c.isRoviroEnabled.set(false);
        for (const RoviroSound& sound : ModelChoice::sounds(*c.roviroModel)) {
            RoviroSoundSettings off = c.settingsFor(sound);
            off.enabled = false;
            c.setRoviroSoundSettings(off, sound, false);
        }
        main->runUntilIdle();
    }

    std::shared_ptr<ManualExecutor> pairing = std::make_shared<ManualExecutor>();
    std::shared_ptr<ManualExecutor> delivery = std::make_shared<ManualExecutor>();
    std::map<std::string, ModelCard> cards;
    // Scoreboards written 0.4 s after a save when the test runs their queue; a day log of its
    // own; a journal whose queues run when the test runs them.
    std::shared_ptr<ManualExecutor> scoreboardQueue = std::make_shared<ManualExecutor>(clock);
    ShadowScoreboardStore scoreboards{scoreboardQueue, ShadowScoreboardStore::defaultDelaySeconds};
    TempDir shadowTemp{"shadow"};
    ShadowDayLog dayLog{shadowTemp.path() / "Shadows"};
    std::shared_ptr<ManualExecutor> journalQueue = std::make_shared<ManualExecutor>(clock);
    std::unique_ptr<PersistenceJournal> journal = std::make_unique<PersistenceJournal>(
        shadowTemp.path() / "Journal", PersistenceJournal::sharedMaximumBytes, false, *clock, journalQueue);
};

}  // namespace burlix::test
