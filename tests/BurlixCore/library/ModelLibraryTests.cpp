// The model library's installed models, selection and adoption of the slot's model.
#include <gtest/gtest.h>

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/library/ModelLibraryFixture.h"
#include "Platform/UserDefaults.h"

namespace burlix {
namespace model_library_tests {
namespace {

using test::ModelFolderOptions;
using test::writeModelFolder;

class ModelLibraryInstalled : public test::ModelLibraryTest {};

TEST_F(ModelLibraryInstalled, ListsOnlyWholeModelsWhoseManifestAgreesWithTheirFolder) {
    writeModelFolder(root() / "unnamed", "a");
    writeModelFolder(root() / "named", "b", {.name = "named"});
    writeModelFolder(root() / "impostor", "c", {.name = "someone-else"});
    writeModelFolder(root() / "no-weights", "d");
    std::filesystem::remove(root() / "no-weights" / "RoviroTrainedModelWeights.bin");
    writeModelFolder(root() / "foreign-card", "e", {.card = test::cardJSON("other", R"(,"purpose":"x")")});
    writeModelFolder(root() / ".hidden.download", "f");
    writeModelFolder(root() / "Pop Model", "g", {.card = test::cardJSON("Pop Model", R"(,"purpose":"upper")")});
    writeModelFolder(root() / "pop model", "h");
    test::writeFile(root() / "catalog.json", "[]");

    start();
    auto names = installedNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Pop Model", "foreign-card", "named", "pop model", "unnamed"}));
    for (const auto& card : *library().installed) {
        if (card.name == "foreign-card") {
            EXPECT_FALSE(card.purpose.has_value()) << "a card naming another model is not used";
            EXPECT_EQ(card.labels, (std::vector<std::string>{"silence", "e"}));
        }
        if (card.name == "Pop Model") {
            EXPECT_EQ(card.purpose, "upper");
        }
        if (card.name == "pop model") {
            EXPECT_FALSE(card.purpose.has_value()) << "names differing in case are two models";
        }
    }
}

TEST_F(ModelLibraryInstalled, ListsNewestFirstKeepingTheFolderOrderOfEqualDates) {
    const auto dated = [this](const std::string& name, const std::string& trained) {
        writeModelFolder(root() / name, name, {.card = test::cardJSON(name, R"(,"trained":")" + trained + "\"")});
    };
    dated("old", "2023-01-01T00:00:00Z");
    dated("new", "2025-01-01T00:00:00Z");
    writeModelFolder(root() / "undated", "u");
    start();
    EXPECT_EQ(installedNames(), (std::vector<std::string>{"new", "old", "undated"}));
}

TEST_F(ModelLibraryInstalled, LookupResolvesRawNamesAndOutputFormsAndRefusesAmbiguity) {
    const std::string privateName = "My Pops 20240101";
    const std::string opaque = CaptureNameAdmission::modelOutput(privateName);
    ASSERT_NE(opaque, privateName);
    const std::vector<ModelCard> cards = {{.name = "pops"}, {.name = privateName}, {.name = "pops"}};
    struct Case {
        std::string requested;
        std::optional<std::string> resolved;  // nullopt: ambiguous
    };
    const Case cases[] = {
        {"nothing-like-it", "nothing-like-it"},
        {"pops", "pops"},
        {opaque, privateName},
        {privateName, privateName},
    };
    for (const auto& c : cases) {
        auto result = ModelLibrary::lookupName(c.requested, cards);
        ASSERT_TRUE(result.has_value()) << c.requested;
        EXPECT_EQ(*result, *c.resolved);
    }
    // Two different models answering to one request: the opaque form of a name, and a model
    // literally called by that form's text is unsafe, so use two names with one output form.
    const std::vector<ModelCard> twins = {{.name = privateName}, {.name = opaque}};
    EXPECT_EQ(ModelLibrary::lookupName(opaque, twins).error(), ModelLibrary::IdentityError::ambiguous);
}

TEST_F(ModelLibraryInstalled, InstallRefusesUnsafeNamesAndManifestsWithoutTouchingTheSlot) {
    writeModelFolder(root() / "impostor", "c", {.name = "someone-else"});
    start();
    int calibrations = 0;
    ModelLibrary::invalidateCalibration = [&] { ++calibrations; };
    for (const std::string name : {"a/b", ".hidden", "..", ""}) {
        auto result = library().install(name);
        ASSERT_FALSE(result.has_value()) << name;
        ASSERT_TRUE(std::holds_alternative<ModelLibrary::NameError>(result.error()));
        EXPECT_EQ(describe(result.error()), "\"" + CaptureNameAdmission::modelOutput(name) + "\" isn't a valid model name");
    }
    for (const std::string name : {"impostor", "missing"}) {
        auto result = library().install(name);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(std::get<ModelLibrary::IdentityError>(result.error()), ModelLibrary::IdentityError::invalidManifest);
    }
    EXPECT_EQ(calibrations, 0);
    EXPECT_FALSE(std::filesystem::exists(trained()));
}

TEST_F(ModelLibraryInstalled, UsingAnInstalledModelInstallsItWithoutTheNetwork) {
    writeModelFolder(root() / "pops", "p", {.name = "pops", .card = test::cardJSON("pops")});
    start();
    int calibrations = 0;
    int notices = 0;
    ModelLibrary::invalidateCalibration = [&] { ++calibrations; };
    library().changed.subscribe([&] { ++notices; });
    library().error.set("stale");

    EXPECT_TRUE(run(&ModelLibrary::use, "pops"));
    EXPECT_EQ(library().activeName(), "pops");
    EXPECT_EQ(test::tagOfLoad(ModelSlot(trained()).load()), "p");
    EXPECT_EQ(*library().error, std::nullopt);
    EXPECT_EQ(calibrations, 1);
    EXPECT_EQ(notices, 2) << "install and use each send the change notice";
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ModelLibraryInstalled, UsingAModelNoCatalogueOffersFailsWithItsOutputForm) {
    start();
    const std::string name = "Secret 20240101";
    EXPECT_FALSE(run(&ModelLibrary::use, name));
    EXPECT_EQ(*library().error, "Couldn't use " + CaptureNameAdmission::modelOutput(name));
    EXPECT_EQ(*library().downloading, std::nullopt);
    EXPECT_FALSE(server_.requests().empty()) << "the download was tried";
}

TEST_F(ModelLibraryInstalled, StartUpAdoptsTheSlotModelWhoseFolderWasDeleted) {
    writeModelFolder(root() / "pops", "p", {.name = "pops", .card = test::cardJSON("pops", R"(,"purpose":"mine")")});
    start();
    ASSERT_TRUE(library().install("pops"));
    library_.reset();
    std::filesystem::remove_all(root() / "pops");

    start();
    EXPECT_EQ(installedNames(), (std::vector<std::string>{"pops"}));
    EXPECT_EQ(library().installed->front().purpose, "mine");
    EXPECT_EQ(test::entriesOf(root() / "pops"),
              (std::vector<std::string>{"RoviroTrainedModelManifest.json", "RoviroTrainedModelWeights.bin", "card.json"}));
    EXPECT_FALSE(std::filesystem::exists(root() / ".pops.download")) << "the staging folder is gone after adoption";
}

TEST_F(ModelLibraryInstalled, RecoveryNoticesOnlyForThisSlotChangeTheLibrary) {
    writeModelFolder(root() / "p", "p", {.name = "p"});
    writeModelFolder(root() / "q", "q", {.name = "q"});
    start();
    ASSERT_TRUE(library().install("p"));
    ASSERT_TRUE(library().install("q"));
    const auto rejectCurrent = [](const ModelSlot& slot) {
        auto current = slot.selectedDirectory();
        ASSERT_TRUE(current.has_value());
        test::corruptOneByte(*current / "RoviroTrainedModelWeights.bin");
    };
    int calibrations = 0;
    ModelLibrary::invalidateCalibration = [&] { ++calibrations; };
    library().error.set("old text");

    const ModelSlot other(folder_ / "other");
    ASSERT_TRUE(other.install(root() / "p"));
    ASSERT_TRUE(other.install(root() / "q"));
    rejectCurrent(other);
    ASSERT_TRUE(other.recover());
    main_->manual().runUntilIdle();
    EXPECT_EQ(*library().error, "old text");
    EXPECT_EQ(calibrations, 0);

    const ModelSlot mine(trained());
    rejectCurrent(mine);
    auto warning = mine.recover();
    ASSERT_TRUE(warning.has_value() && warning->has_value());
    EXPECT_EQ(*library().error, "old text") << "the notice is handled on the main actor, not the restoring thread";
    main_->manual().runUntilIdle();
    EXPECT_EQ(*library().error, **warning);
    EXPECT_EQ(calibrations, 1);
    EXPECT_EQ(library().activeName(), "p");
}

TEST(ModelLibraryCatalogURL, TheUsersAddressReplacesTheBuiltInOneOnlyWhenItIsAURL) {
    struct Case {
        std::optional<std::string> stored;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, ModelLibrary::defaultCatalogURL()},
        {"", ModelLibrary::defaultCatalogURL()},
        {"not a url", ModelLibrary::defaultCatalogURL()},
        {"http://127.0.0.1:9/models/", "http://127.0.0.1:9/models/"},
    };
    for (const auto& c : cases) {
        UserDefaults defaults;
        if (c.stored) {
            ASSERT_TRUE(defaults.set("modelCatalogURL", *c.stored));
        }
        EXPECT_EQ(ModelLibrary::configuredCatalogURL(defaults), c.expected);
    }
    UserDefaults wrongType;
    ASSERT_TRUE(wrongType.set("modelCatalogURL", 5));
    EXPECT_EQ(ModelLibrary::configuredCatalogURL(wrongType), ModelLibrary::defaultCatalogURL());
}

}  // namespace
}  // namespace model_library_tests
}  // namespace burlix
