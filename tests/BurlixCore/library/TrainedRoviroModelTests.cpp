#include "BurlixCore/library/TrainedRoviroModel.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/library/BundledRoviroModel.h"
#include "BurlixCore/library/ModelCard.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/library/ModelSlot.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/support/TestRun.h"
#include "BurlixCore/library/ModelSlotFixture.h"
#include "Platform/Log.h"
#include "Platform/Text.h"
#include "support/CheckoutPaths.h"

namespace burlix {
namespace trained_roviro_model_tests {
namespace {

using test::tagOfLoad;

std::vector<std::string> rawValues(const std::vector<RoviroSound>& sounds) {
    std::vector<std::string> values;
    for (const auto& sound : sounds) values.push_back(sound.rawValue());
    return values;
}

class TrainedRoviroModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove_all(TrainedRoviroModel::directory());
        TrainedRoviroModel::summaryClock = &clock;
        TrainedRoviroModel::invalidateCache();
        if (const char* zone = std::getenv("TZ")) previousZone = zone;
        setenv("TZ", "UTC0", 1);
    }
    void TearDown() override {
        std::filesystem::remove_all(TrainedRoviroModel::directory());
        TrainedRoviroModel::summaryClock = &Clock::system();
        TrainedRoviroModel::invalidateCache();
        if (previousZone) setenv("TZ", previousZone->c_str(), 1);
        else unsetenv("TZ");
    }

    // Writes a manifest where the slot keeps a model of an older version (no state yet), which is
    // what the summary reads then; its modification time is set to `modified` seconds.
    void writeManifest(const nlohmann::json& manifest, time_t modified = 1'000'000) {
        const auto folder = TrainedRoviroModel::directory();
        std::filesystem::create_directories(folder);
        const auto path = folder / "RoviroTrainedModelManifest.json";
        test::writeFile(path, manifest.dump());
        const timespec times[2] = {{modified, 0}, {modified, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    FakeClock clock{1000, 1000, *text::parseISO8601("2026-06-01T12:00:00Z")};
    std::optional<std::string> previousZone;
};

TEST_F(TrainedRoviroModelTest, WithoutATrainedModelEverythingIsEmpty) {
    EXPECT_EQ(TrainedRoviroModel::directory(), TestRun::applicationSupport() / "Burlix/Models/Trained");
    EXPECT_EQ(TrainedRoviroModel::summary().has_value(), false);
    EXPECT_TRUE(TrainedRoviroModel::labels().empty());
    EXPECT_TRUE(TrainedRoviroModel::blockers().empty());
    EXPECT_EQ(TrainedRoviroModel::name(), std::nullopt);
    EXPECT_EQ(TrainedRoviroModel::title(clock), "Trained \u00B7 nothing exported yet");
    EXPECT_EQ(TrainedRoviroModel::specificName("trained"), std::nullopt);
    EXPECT_FALSE(TrainedRoviroModel::hasInvalidName());
    test::expectFailure(loadBundled(RoviroModelChoice::trained), PosixError::fromErrno(ENOENT));
    // The vocabulary sees the same through its hook.
    EXPECT_TRUE(ModelChoice::labels(RoviroModelChoice::trained).empty());
    EXPECT_EQ(ModelChoice::title(RoviroModelChoice::trained), "Trained \u00B7 nothing exported yet");
}

TEST_F(TrainedRoviroModelTest, TitlesFromNameAndTrainingTime) {
    const std::string hidden = CaptureNameAdmission::modelOutput("my_pops");
    const struct {
        std::optional<std::string> name;
        std::optional<std::string> trained;
        std::string title;
    } cases[] = {
        {"my_pops", "2024-03-03T10:00:00Z", hidden + " \u00B7 Mar 3, 2024"},
        {"roviro", "2026-03-03T10:00:00Z", "roviro \u00B7 Mar 3"},
        {"roviro", std::nullopt, "Trained \u00B7 roviro"},
        {std::nullopt, std::nullopt, "Trained \u00B7 on disk"},
        {std::nullopt, "2024-03-03T10:00:00Z", "Trained \u00B7 Mar 3, 2024"},
        {"roviro", "2024-03-03T10:00:00.250Z", "Trained \u00B7 roviro"},  // fractional seconds
        {"roviro", "2024-03-03", "Trained \u00B7 roviro"},                // a date only
    };
    time_t modified = 1'000'000;
    for (const auto& c : cases) {
        nlohmann::json manifest = {{"labels", {"silence", "pop"}}};
        if (c.name) manifest["name"] = *c.name;
        if (c.trained) manifest["trained"] = *c.trained;
        writeManifest(manifest, modified++);
        TrainedRoviroModel::invalidateCache();
        EXPECT_EQ(TrainedRoviroModel::title(clock), c.title) << manifest.dump();
    }
    // "trained" stands for the model's own name; other names are shown in their output form.
    EXPECT_EQ(TrainedRoviroModel::specificName("trained"), "roviro");
    EXPECT_EQ(TrainedRoviroModel::specificName("standard"), "standard");
    EXPECT_EQ(TrainedRoviroModel::specificName("my_pops"), hidden);
    EXPECT_EQ(TrainedRoviroModel::specificName(std::nullopt), std::nullopt);
}

TEST_F(TrainedRoviroModelTest, AdmittedLabelsBecomeSoundsAndBlockers) {
    Log::Capture capture;
    writeManifest({{"labels", {"pop", "cluck", "silence", "background", "Pop_Loud", "speech", "tongue_click"}},
                   {"name", nullptr},
                   {"networks", "ignored"}});
    const auto summary = TrainedRoviroModel::summary();
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->labels.size(), 7U);
    EXPECT_EQ(summary->name, std::nullopt);
    EXPECT_EQ(TrainedRoviroModel::labels(),
              (std::vector<std::string>{"pop", "cluck", "silence", "background", "speech", "tongue_click"}));
    EXPECT_EQ(rawValues(TrainedRoviroModel::blockers()),
              (std::vector<std::string>{"pop", "cluck", "speech", "tongue_click"}));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] Ignored 1 unsafe sound names"});
    // A trained label is a sound as soon as the summary is known, also through the trained choice.
    EXPECT_TRUE(RoviroSound::fromRawValue("tongue_click").has_value());
    EXPECT_FALSE(RoviroSound::fromRawValue("Pop_Loud").has_value());
    EXPECT_EQ(ModelChoice::labels(RoviroModelChoice::trained), TrainedRoviroModel::labels());
}

TEST_F(TrainedRoviroModelTest, TheFileSystemIsLookedAtOncePerSecondAndTheFileReadOncePerChange) {
    writeManifest({{"labels", {"one"}}}, 1'000'000);
    EXPECT_EQ(TrainedRoviroModel::labels(), std::vector<std::string>{"one"});

    // Replaced within the second: the first result stands.
    writeManifest({{"labels", {"two"}}}, 2'000'000);
    clock.advance(0.5);
    EXPECT_EQ(TrainedRoviroModel::labels(), std::vector<std::string>{"one"});
    clock.advance(0.5);
    EXPECT_EQ(TrainedRoviroModel::labels(), std::vector<std::string>{"two"});

    // Replaced with the same modification time: not read again.
    writeManifest({{"labels", {"three"}}}, 2'000'000);
    clock.advance(1.0);
    EXPECT_EQ(TrainedRoviroModel::labels(), std::vector<std::string>{"two"});
    // Emptying the cache reads at once; a vanished manifest is no model.
    TrainedRoviroModel::invalidateCache();
    EXPECT_EQ(TrainedRoviroModel::labels(), std::vector<std::string>{"three"});
    std::filesystem::remove(TrainedRoviroModel::directory() / "RoviroTrainedModelManifest.json");
    clock.advance(1.0);
    EXPECT_EQ(TrainedRoviroModel::summary().has_value(), false);
}

TEST_F(TrainedRoviroModelTest, ANewGenerationIsANewLocation) {
    test::ManifestWriter writer;
    test::TempDir sources("sources");
    const ModelSlot slot(TrainedRoviroModel::directory());
    test::writeModelFolder(sources / "first", "first");
    ASSERT_TRUE(slot.install(sources / "first").has_value());
    EXPECT_EQ(TrainedRoviroModel::labels(), (std::vector<std::string>{"silence", "first"}));
    EXPECT_EQ(TrainedRoviroModel::manifestURL(), *slot.selectedDirectory() / "RoviroTrainedModelManifest.json");
    EXPECT_EQ(TrainedRoviroModel::weightsURL(), *slot.selectedDirectory() / "RoviroTrainedModelWeights.bin");

    test::writeModelFolder(sources / "second", "second");
    ASSERT_TRUE(slot.install(sources / "second").has_value());
    clock.advance(1.0);
    EXPECT_EQ(TrainedRoviroModel::labels(), (std::vector<std::string>{"silence", "second"}));
    EXPECT_EQ(tagOfLoad(loadBundled(RoviroModelChoice::trained)), "second");

    // An invalid state sends every read to a folder that does not exist.
    test::writeFile(TrainedRoviroModel::directory() / "slot.json", R"({"current": "../.."})");
    clock.advance(1.0);
    EXPECT_EQ(TrainedRoviroModel::manifestURL(),
              TrainedRoviroModel::directory() / "invalid-generation" / "RoviroTrainedModelManifest.json");
    EXPECT_TRUE(TrainedRoviroModel::labels().empty());
}

TEST_F(TrainedRoviroModelTest, AnUnsafeNameMeansNoSummaryAndIsReportedAtEveryFreshRead) {
    Log::Capture capture;
    writeManifest({{"labels", {"pop"}}, {"name", "../x"}});
    EXPECT_EQ(TrainedRoviroModel::summary().has_value(), false);
    EXPECT_EQ(TrainedRoviroModel::title(clock), "Trained \u00B7 nothing exported yet");
    TrainedRoviroModel::invalidateCache();
    EXPECT_EQ(TrainedRoviroModel::summary().has_value(), false);
    EXPECT_TRUE(TrainedRoviroModel::hasInvalidName());
    EXPECT_EQ(capture.lines(), std::vector<std::string>(3, "[Burlix] Ignored 1 invalid raw model references"));

    capture.clear();
    for (const auto& manifest : {nlohmann::json{{"labels", {"pop"}}, {"name", 5}}, nlohmann::json{{"labels", {"pop"}}}}) {
        writeManifest(manifest);
        EXPECT_FALSE(TrainedRoviroModel::hasInvalidName()) << manifest.dump();
    }
    EXPECT_TRUE(capture.lines().empty());
}

// --- built-in models ------------------------------------------------------------------------

const std::filesystem::path kFixtures = test::fixturesFolder();

TEST(BundledRoviroModel, EachShippedChoiceLoadsWithItsOwnLabels) {
    const std::vector<std::filesystem::path> folders{kFixtures};
    for (auto choice : allCases<RoviroModelChoice>()) {
        if (choice == RoviroModelChoice::trained) continue;
        const auto model = loadBundled(choice, folders);
        ASSERT_TRUE(model.has_value()) << rawValue(choice) << ": " << describe(model.error());
        EXPECT_EQ((*model)->labels(), ModelChoice::labels(choice));
        EXPECT_EQ((*model)->recoveryWarning(), std::nullopt);
    }
}

TEST(BundledRoviroModel, TheFirstFolderAndSubfolderWithTheManifestDecideWhereTheWeightsMustBe) {
    test::TempDir application("application");
    test::TempDir library("library");
    const std::vector<std::filesystem::path> folders{application.path(), library.path()};
    const auto copyModel = [](const std::filesystem::path& to, bool manifest, bool weights) {
        std::filesystem::create_directories(to);
        if (manifest) std::filesystem::copy_file(kFixtures / "models/RoviroModelManifest.json", to / "RoviroModelManifest.json");
        if (weights) std::filesystem::copy_file(kFixtures / "models/RoviroModelWeights.bin", to / "RoviroModelWeights.bin");
    };
    const auto standard = RoviroModelChoice::standard;

    test::expectFailure(loadBundled(standard, folders), RoviroModelError::missingBundledResource("RoviroModelManifest.json"));

    // Found only in the "Roviro" subfolder of the second folder, with its weights beside it.
    copyModel(library / "Roviro", true, true);
    EXPECT_TRUE(loadBundled(standard, folders).has_value());

    // A manifest found earlier wins, and its weights must sit beside it.
    copyModel(library / "models", true, false);
    copyModel(library.path(), false, true);
    test::expectFailure(loadBundled(standard, folders), RoviroModelError::missingBundledResource("RoviroModelWeights.bin"));

    // The application's folder comes first: there the labels are in another order.
    auto manifest = nlohmann::json::parse(test::readFile(kFixtures / "models/RoviroModelManifest.json"));
    std::swap(manifest["labels"][3], manifest["labels"][4]);
    test::writeFile(application / "RoviroModelManifest.json", manifest.dump());
    copyModel(application.path(), false, true);
    test::expectFailure(loadBundled(standard, folders),
                        RoviroModelError::invalidManifest("labels do not match " + ModelChoice::title(standard)));
}

TEST(BundledRoviroModel, TheCardBesideTheManifestCarriesTheRecommendedSettings) {
    test::TempDir library("library");
    const std::vector<std::filesystem::path> folders{library.path()};
    const auto standard = RoviroModelChoice::standard;
    std::filesystem::create_directories(library / "Roviro");
    std::filesystem::copy_file(kFixtures / "models/RoviroModelManifest.json", library / "Roviro/RoviroModelManifest.json");
    EXPECT_EQ(bundledManifestURL(standard, folders), library / "Roviro/RoviroModelManifest.json");
    EXPECT_EQ(bundledManifestURL(RoviroModelChoice::expanded, folders), std::nullopt);
    EXPECT_EQ(bundledManifestURL(RoviroModelChoice::trained, folders), std::nullopt);

    const nlohmann::json settings{{"pop", {{"confidence", 0.95}, {"power", 300}}},
                                  {"cluck", {{"confidence", 0.9}, {"power", 50}}},
                                  {"Pop_Loud", {{"confidence", 0.5}}}};
    struct Case {
        const char* what;
        std::filesystem::path file;  // below the library folder
        std::string text;
        bool found;
    };
    const Case cases[] = {
        {"no card", "Roviro/none.json", "{}", false},
        {"a card in another subfolder than the manifest", "models/RoviroModelCard.json",
         nlohmann::json{{"name", "standard"}, {"settings", settings}}.dump(), false},
        {"a card without a name", "Roviro/RoviroModelCard.json", nlohmann::json{{"settings", settings}}.dump(), false},
        {"not JSON", "Roviro/RoviroModelCard.json", "{\"name\":", false},
        {"the card beside the manifest", "Roviro/RoviroModelCard.json",
         nlohmann::json{{"name", "standard"}, {"settings", settings}}.dump(), true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(library / "Roviro/RoviroModelCard.json");
        std::filesystem::create_directories((library / c.file).parent_path());
        test::writeFile(library / c.file, c.text);
        const auto card = bundledCard(standard, folders);
        ASSERT_EQ(card.has_value(), c.found) << c.what;
        if (!card) continue;
        EXPECT_EQ(card->name, "standard");
        // A sound name that may not be used is cleaned away; the others keep their values.
        ASSERT_TRUE(card->settings);
        EXPECT_FALSE(card->settings->contains("Pop_Loud"));
        EXPECT_EQ(card->settings->at("pop").at("confidence"), ModelSettingValue{0.95});
        EXPECT_EQ(card->settings->at("cluck").at("power"), ModelSettingValue{50.0});
    }
    EXPECT_EQ(bundledCard(RoviroModelChoice::trained, folders), std::nullopt);
}

}  // namespace
}  // namespace trained_roviro_model_tests
}  // namespace burlix
