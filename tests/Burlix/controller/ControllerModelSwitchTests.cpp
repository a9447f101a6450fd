// Live model switching: what a switch quiets before the new model is published, the usage
// ledger's "switch" notes, and the stand-in for a trained model whose name cannot be used.
#include "DetectionFixture.h"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "Burlix/controller/BurlixPreferences.h"
#include "Burlix/models/ModelUsage.h"
#include "Burlix/models/ModelUsageJournal.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "tests/support/TestSupport.h"

namespace burlix::detectiontest {
namespace controller_model_switch_tests {
namespace {

class ControllerModelSwitch : public DetectionFixture {
protected:
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove(TrainedRoviroModel::manifestURL(), ignored);
        TrainedRoviroModel::invalidateCache();
        DetectionFixture::TearDown();
    }

    // A trained model on disk named `name`; none: no trained model.
    static void trainedModelNamed(const std::optional<std::string>& name) {
        const auto manifest = TrainedRoviroModel::manifestURL();
        std::error_code ignored;
        std::filesystem::remove(manifest, ignored);
        if (name) {
            std::filesystem::create_directories(manifest.parent_path());
            test::writeFile(manifest, nlohmann::json{{"labels", {"pop", "cluck"}}, {"name", *name}}.dump());
        }
        TrainedRoviroModel::invalidateCache();
    }

    // Gives the live views something to forget.
    void showLiveViews(double at) {
        RoviroLiveFrame frame;
        frame.power = 100;
        frame.probabilities.insert_or_assign(RoviroSound::speech, 0.9f);
        controller->liveSounds.update(frame, at);
        controller->speechPower.update(frame, at, 0.5f);
    }
};

// The switches reach the usage ledger, which journals them and finds them applied to its file.
TEST_F(ControllerModelSwitch, EverySwitchReachesTheUsageLedgerAndItsEventFile) {
    test::TempDir temp{"model-usage"};
    const std::filesystem::path folder = ModelUsageJournal::defaultDirectory();
    {
        PersistenceJournal journal(temp.path() / "Journal", PersistenceJournal::sharedMaximumBytes, false, *clock, main);
        journal.registerHandler(ModelUsageJournal::liveKind, [&](const Uuid& id, std::string_view payload) {
            return ModelUsageJournal::applyLive(id, payload, folder, &journal);
        });
        auto usage = ModelUsage::make(folder, &journal, false, counters);
        alsoNoteLive = [&usage](RoviroModelChoice choice, std::optional<std::string> name, std::string_view event,
                                Clock::Date at) { usage->noteLive(choice, name, event, at); };
        trainedModelNamed("my_pops");
        build(RoviroModelChoice::standard);
        usage->noteLive(RoviroModelChoice::standard, std::nullopt, "launch", clock->now());
        advance(1);
        controller->setRoviroModel(RoviroModelChoice::expanded, false);
        advance(1);
        controller->setRoviroModel(RoviroModelChoice::trained, true);
        advance(1);
        controller->setRoviroModel(RoviroModelChoice::trained, true);  // the same model reloaded: no new event
        for (int round = 0; round < 20; ++round) advance(0.05);

        std::vector<std::pair<std::string, std::string>> written;
        for (const auto& event : ModelUsageJournal::readEvents(folder / "history.ndjson")) {
            written.emplace_back(event.identity.value, event.event);
        }
        EXPECT_EQ(written, (std::vector<std::pair<std::string, std::string>>{
                               {"builtin:standard", "launch"},
                               {"builtin:expanded", "switch"},
                               {CaptureNameAdmission::modelOutput("my_pops"), "switch"},
                           }));
        EXPECT_EQ(usage->events->size(), 3u);
        alsoNoteLive = nullptr;
        controller.reset();
        main->runUntilIdle();
    }
}

TEST_F(ControllerModelSwitch, TheOldModelsViewsAndStateGoBeforeTheNewModelIsPublishedAndNoted) {
    build(RoviroModelChoice::standard);
    advance(5);
    showLiveViews(clock->uptime());
    ASSERT_TRUE(controller->liveSounds.frame->has_value());
    ASSERT_EQ(controller->speechPower.stats().speech.size(), 1u);
    const Uuid generationBefore = controller->shadowGeneration;

    // What each step shows as it happens: whether the switch is under way, and how many usage
    // notes were made by then.
    std::vector<std::string> steps;
    const auto mark = [&](const std::string& step) {
        steps.push_back(step + (controller->isChangingRoviroModel ? " changing" : " settled") + " notes " +
                        std::to_string(liveNotes.size()));
    };
    controller->liveSounds.frame.subscribe([&](const auto&) { mark("monitor cleared"); });
    controller->speechPower.summary.subscribe([&](const auto&) { mark("meter cleared"); });
    controller->roviroModel.subscribe([&](RoviroModelChoice choice) { mark(std::string("model ") + std::string(rawValue(choice))); });
    controller->nativeRoviroSettings.subscribe([&](const auto&) { mark("recogniser settings"); });
    controller->nativeRoviroStatus.subscribe([&](const std::string& text) { mark("status " + text); });

    controller->setRoviroModel(RoviroModelChoice::expanded, false);

    EXPECT_EQ(steps, (std::vector<std::string>{
                         "monitor cleared changing notes 0",
                         "meter cleared changing notes 0",
                         "model expanded changing notes 0",
                         "recogniser settings changing notes 1",
                         "status Loading personalized Roviro model… changing notes 1",
                     }));
    EXPECT_EQ(liveNotes, (std::vector<LiveNote>{{RoviroModelChoice::expanded, std::nullopt, "switch", clock->now()}}));
    EXPECT_FALSE(controller->isChangingRoviroModel);
    EXPECT_TRUE(controller->speechPower.stats().speech.empty());
    EXPECT_EQ(*controller->speechPower.level, std::nullopt);
    EXPECT_NE(controller->shadowGeneration, generationBefore) << "a new comparison generation";
    EXPECT_EQ(performer().forgottenAll, 1) << "the insert-or-send state is forgotten";
}

TEST_F(ControllerModelSwitch, TheLedgerHearsEveryRealSwitchOnceAndAnUnusableTrainedModelAsStandard) {
    struct Row {
        const char* what;
        RoviroModelChoice live;
        RoviroModelChoice choice;
        bool reload;
        std::optional<std::string> trainedName;  // on disk
        std::optional<RoviroModelChoice> noted;  // none: nothing noted, nothing cleared
        RoviroModelChoice liveAfter;
    };
    using M = RoviroModelChoice;
    const std::vector<Row> rows{
        {"another built-in", M::standard, M::expanded, false, std::nullopt, M::expanded, M::expanded},
        {"the same choice", M::expanded, M::expanded, false, std::nullopt, std::nullopt, M::expanded},
        {"the same choice reloaded", M::expanded, M::expanded, true, std::nullopt, M::expanded, M::expanded},
        {"a usable trained model", M::expanded, M::trained, true, "my_pops", M::trained, M::trained},
        {"a trained model with an unusable name", M::expanded, M::trained, false, "../x", M::standard, M::standard},
        {"the unusable trained model while standard is live", M::standard, M::trained, false, "../x", std::nullopt,
         M::standard},
        {"the unusable trained model reloaded", M::standard, M::trained, true, "../x", M::standard, M::standard},
    };
    for (const Row& row : rows) {
        trainedModelNamed(row.trainedName);
        restart(row.live);
        BurlixPreferences::setRoviroModel(row.live, defaults);
        liveNotes.clear();
        advance(1);
        showLiveViews(clock->uptime());

        controller->setRoviroModel(row.choice, row.reload);

        EXPECT_EQ(*controller->roviroModel, row.liveAfter) << row.what;
        EXPECT_EQ(BurlixPreferences::roviroModel(defaults), row.liveAfter) << row.what;
        if (row.noted) {
            const std::optional<std::string> name = row.trainedName == "my_pops" ? row.trainedName : std::nullopt;
            EXPECT_EQ(liveNotes, (std::vector<LiveNote>{{*row.noted, name, "switch", clock->now()}})) << row.what;
        } else {
            EXPECT_TRUE(liveNotes.empty()) << row.what;
        }
        EXPECT_EQ(controller->liveSounds.frame->has_value(), !row.noted) << row.what;
        EXPECT_EQ(controller->speechPower.stats().speech.empty(), bool(row.noted)) << row.what;
    }
}

}  // namespace
}  // namespace controller_model_switch_tests
}  // namespace burlix::detectiontest
