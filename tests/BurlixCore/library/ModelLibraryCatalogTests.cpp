// The model library against a catalogue served on 127.0.0.1: refreshes, fetches, downloads,
// the catalogue views, and processes killed in the middle of a download or an adoption.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/library/ModelLibraryFixture.h"
#include "support/HelperProcess.h"

namespace burlix {
namespace model_library_catalog_tests {
namespace {

using test::cardJSON;
using test::servedModel;
using test::LoopbackHttpServer;

class ModelLibraryCatalog : public test::ModelLibraryTest {
protected:
    // Runs `work` on this library in a helper process (see `runUntilKilled` below) that stops at
    // `step`, the `at`-th time it is reached, and is killed there with SIGKILL.
    void killHelperAt(const std::string& work, ModelLibrary::Step step, int at, const std::string& name = "") {
        test::HelperProcess helper("model-library", {work, root().string(), trained().string(), server_.url(),
                                                     std::to_string(static_cast<int>(step)), std::to_string(at), name});
        ASSERT_TRUE(helper.started());
        ASSERT_TRUE(helper.waitForSignal()) << "the helper ended before the step, exit status " << helper.wait();
        ASSERT_TRUE(helper.kill());
    }
};

std::string dated(const std::string& name, const std::string& trained, const std::string& extra = "") {
    return cardJSON(name, R"(,"trained":")" + trained + "\"" + extra);
}

TEST_F(ModelLibraryCatalog, RefreshOrdersNewestFirstAndKeepsTheBodyAsReceived) {
    const std::string body = "[" + cardJSON("undated") + "," + dated("old", "2023-01-01T00:00:00Z") + "," +
                             cardJSON("bad/name") + "," + dated("new", "2025-01-01T00:00:00Z") + "," +
                             dated("old-twin", "2023-01-01T00:00:00Z") + "]";
    serve("/index.json", {.body = body});
    start();
    library().error.set("Catalog unavailable: before");
    EXPECT_FALSE(library().catalogIsFresh());
    refresh();
    EXPECT_EQ(namesOf(*library().catalog), (std::vector<std::string>{"new", "old", "old-twin", "undated"}));
    EXPECT_TRUE(library().catalogIsFresh());
    EXPECT_EQ(*library().error, std::nullopt);
    EXPECT_EQ(test::readFile(root() / "catalog.json"), body);

    // After a restart the stored body is read in file order, the unsafe card dropped again.
    library_.reset();
    start();
    EXPECT_EQ(namesOf(*library().catalog), (std::vector<std::string>{"undated", "old", "new", "old-twin"}));
    EXPECT_FALSE(library().catalogIsFresh());
}

TEST_F(ModelLibraryCatalog, AFailedRefreshLeavesTheCatalogueAndSaysWhy) {
    serve("/index.json", {.body = "[" + cardJSON("kept") + "]"});
    start();
    refresh();
    struct Case {
        LoopbackHttpServer::Reply reply;
        std::string message;
    };
    const Case cases[] = {
        {{.status = 500, .body = "[]"}, "Catalog unavailable: The server answered with HTTP status 500."},
        {{.status = 304}, "Catalog unavailable: The server answered with HTTP status 304."},
        {{.body = R"({"name":"not a list"})"}, "Catalog unavailable: The data couldn't be read because it isn't in the correct format."},
        {{.body = R"([{"purpose":"no name"}])"}, "Catalog unavailable: The data couldn't be read because it isn't in the correct format."},
        {{.body = "[]", .declaredLength = 40}, "Catalog unavailable: " + Http::Error{Http::Error::Kind::networkConnectionLost, ""}.describe()},
        {{.body = std::string(ModelLibrary::maximumCatalogBytes + 1, ' ')},
         "Catalog unavailable: " + Http::Error{Http::Error::Kind::dataLengthExceedsMaximum, ""}.describe()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        serve("/index.json", c.reply);
        refresh();
        EXPECT_EQ(*library().error, c.message);
        EXPECT_EQ(namesOf(*library().catalog), (std::vector<std::string>{"kept"}));
        EXPECT_EQ(test::readFile(root() / "catalog.json"), "[" + cardJSON("kept") + "]");
    }

    // A server that cannot be reached is named as the client library names it.
    library_ = ModelLibrary::make(root(), trained(), "http://127.0.0.1:9/models", session_);
    refresh();
    const std::optional<std::string> unreachable = *library().error;
    ASSERT_TRUE(unreachable.has_value());
    EXPECT_TRUE(unreachable->starts_with("Catalog unavailable: Failed to connect to 127.0.0.1 port 9")) << *unreachable;
}

TEST_F(ModelLibraryCatalog, FetchDownloadsIntoTheLibraryWithOrWithoutACard) {
    serveModel("with-card", servedModel("w", "with-card", cardJSON("with-card", R"(,"purpose":"served")")));
    serveModel("Pop%20Model", servedModel("u", "Pop Model"));
    serveModel("pop%20model", servedModel("l", "pop model"));
    start();
    std::vector<std::optional<std::string>> downloadingSeen;
    library().downloading.subscribe([&](const std::optional<std::string>& name) { downloadingSeen.push_back(name); });

    EXPECT_TRUE(run(&ModelLibrary::fetch, "with-card"));
    EXPECT_EQ(downloadingSeen, (std::vector<std::optional<std::string>>{"with-card", std::nullopt}));
    EXPECT_TRUE(run(&ModelLibrary::fetch, "Pop Model"));
    EXPECT_TRUE(run(&ModelLibrary::fetch, "pop model"));
    auto names = installedNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Pop Model", "pop model", "with-card"}));
    EXPECT_EQ(library().card("with-card")->purpose, "served");
    EXPECT_FALSE(std::filesystem::exists(root() / "Pop Model" / "card.json"));
    EXPECT_EQ(test::readFile(root() / "pop model" / "RoviroTrainedModelWeights.bin"), servedModel("l", "pop model").weights);
    EXPECT_FALSE(std::filesystem::exists(root() / ".with-card.download")) << "a finished download leaves no staging";

    const auto requestsBefore = server_.requests().size();
    EXPECT_TRUE(run(&ModelLibrary::fetch, "with-card"));
    EXPECT_EQ(server_.requests().size(), requestsBefore) << "an installed model is not downloaded again";
    EXPECT_FALSE(std::filesystem::exists(library().trainedDirectory())) << "fetch leaves the slot alone";
}

TEST_F(ModelLibraryCatalog, AFailedDownloadLeavesItsStagingAndTheNextOneStartsAfresh) {
    const auto model = servedModel("w", "pops");
    serve("/pops/RoviroTrainedModelManifest.json", {.body = model.manifest});
    start();
    EXPECT_FALSE(run(&ModelLibrary::fetch, "pops"));
    EXPECT_EQ(*library().error, "Couldn't download " + CaptureNameAdmission::modelOutput("pops"));
    EXPECT_EQ(*library().downloading, std::nullopt);
    const auto attempts = test::entriesOf(root() / ".pops.download");
    ASSERT_EQ(attempts.size(), 1U) << "the failed attempt's folder, its lock released and removed";
    EXPECT_EQ(test::entriesOf(root() / ".pops.download" / attempts[0]),
              (std::vector<std::string>{"RoviroTrainedModelManifest.json"}));
    EXPECT_TRUE(installedNames().empty());

    serve("/pops/RoviroTrainedModelWeights.bin", {.body = model.weights});
    EXPECT_TRUE(run(&ModelLibrary::fetch, "pops"));
    EXPECT_EQ(installedNames(), (std::vector<std::string>{"pops"}));
    EXPECT_FALSE(std::filesystem::exists(root() / ".pops.download"));
}

TEST_F(ModelLibraryCatalog, DownloadsThatCannotBeUsedNeverCreateOrReplaceTheModelFolder) {
    serveModel("impostor", servedModel("i", "someone-else"));
    serve("/truncated/RoviroTrainedModelManifest.json", {.body = servedModel("t", "truncated").manifest});
    serve("/truncated/RoviroTrainedModelWeights.bin", {.body = "short", .declaredLength = 4096});
    start();
    for (const std::string name : {"impostor", "truncated"}) {
        EXPECT_FALSE(run(&ModelLibrary::fetch, name)) << name;
        EXPECT_FALSE(std::filesystem::exists(root() / name)) << name;
    }
    const auto attempts = test::entriesOf(root() / ".truncated.download");
    ASSERT_EQ(attempts.size(), 1U);
    EXPECT_EQ(test::entriesOf(root() / ".truncated.download" / attempts[0]),
              (std::vector<std::string>{"RoviroTrainedModelManifest.json"}))
        << "a cut-off weights file is not kept";
}

TEST_F(ModelLibraryCatalog, ADownloadSwapsOutABrokenFolderOfTheSameName) {
    std::filesystem::create_directories(root() / "pops");
    test::writeFile(root() / "pops" / "RoviroTrainedModelManifest.json", "not a manifest");
    serveModel("pops", servedModel("n", "pops"));
    start();
    ASSERT_TRUE(installedNames().empty());
    EXPECT_TRUE(run(&ModelLibrary::fetch, "pops"));
    EXPECT_EQ(installedNames(), (std::vector<std::string>{"pops"}));
    EXPECT_EQ(test::readFile(root() / "pops" / "RoviroTrainedModelManifest.json"), servedModel("n", "pops").manifest);
    EXPECT_FALSE(std::filesystem::exists(root() / ".pops.download")) << "the swapped-out folder is removed";
}

TEST_F(ModelLibraryCatalog, TwoDownloadsOfOneNameUseTheirOwnStagingFolders) {
    serveModel("pops", servedModel("p", "pops"));
    start();
    std::vector<bool> results;
    std::vector<std::filesystem::path> stagingFolders;
    ModelLibrary::stepHook = [&](ModelLibrary::Step step, const std::filesystem::path& staging) {
        if (step == ModelLibrary::Step::downloadFileWritten) stagingFolders.push_back(staging);
    };
    library().fetch("pops", [&](bool ok) { results.push_back(ok); });
    library().fetch("pops", [&](bool ok) { results.push_back(ok); });
    main_->pumpUntil([&] { return results.size() == 2; });
    EXPECT_EQ(results, (std::vector<bool>{true, true}));
    std::set<std::filesystem::path> distinct(stagingFolders.begin(), stagingFolders.end());
    EXPECT_EQ(distinct.size(), 2U);
    EXPECT_EQ(installedNames(), (std::vector<std::string>{"pops"}));
    EXPECT_EQ(test::readFile(root() / "pops" / "RoviroTrainedModelWeights.bin"), servedModel("p", "pops").weights);
    EXPECT_FALSE(std::filesystem::exists(root() / ".pops.download"));
}

TEST_F(ModelLibraryCatalog, UsingACatalogueModelDownloadsAndInstallsIt) {
    serve("/index.json", {.body = "[" + cardJSON("pops") + "]"});
    serveModel("pops", servedModel("p", "pops"));
    start();
    refresh();
    EXPECT_TRUE(run(&ModelLibrary::use, "pops"));
    EXPECT_EQ(library().activeName(), "pops");
    EXPECT_EQ(test::tagOfLoad(ModelSlot(trained()).load()), "p");
    EXPECT_EQ(*library().downloading, std::nullopt);
}

// --- views --------------------------------------------------------------------------------------

TEST_F(ModelLibraryCatalog, NewModelsAreUnseenDatedAndNewerThanEverythingHeld) {
    test::writeModelFolder(root() / "mine", "m", {.card = dated("mine", "2030-01-01T00:00:00Z")});
    serve("/index.json",
          {.body = "[" + dated("newest", "2031-06-01T00:00:00Z") + "," + dated("seen-one", "2031-05-01T00:00:00Z") + "," +
                   dated("older", "2029-01-01T00:00:00Z") + "," + cardJSON("undated") + "," +
                   dated("mine", "2032-01-01T00:00:00Z") + "]"});
    test::writeFile(root() / "seen.json", R"(["seen-one"])");
    start();
    refresh();
    EXPECT_EQ(namesOf(library().downloadable()), (std::vector<std::string>{"newest", "seen-one", "older", "undated"}));
    EXPECT_EQ(namesOf(library().newModels()), (std::vector<std::string>{"newest"}));
    library().markNewSeen();
    EXPECT_TRUE(library().newModels().empty());
    EXPECT_EQ(test::readFile(root() / "seen.json"), R"(["newest","seen-one"])");
    library().markNewSeen();
    EXPECT_EQ(test::readFile(root() / "seen.json"), R"(["newest","seen-one"])") << "rewritten with the same set";
}

TEST_F(ModelLibraryCatalog, LatestFollowingSkipsHeldCardsAndListsNewerHeldOnes) {
    const auto held = [](const std::string& name, const std::string& trained) {
        return dated(name, trained, R"(,"hold":"testing")");
    };
    struct Case {
        std::string body;
        std::optional<std::string> latest;
        std::vector<std::string> heldNewer;
    };
    const Case cases[] = {
        {"[" + held("held-new", "2026-01-01T00:00:00Z") + "," + dated("a", "2025-01-01T00:00:00Z") + "," +
             dated("b", "2025-01-01T00:00:00Z") + "," + held("held-old", "2024-01-01T00:00:00Z") + "]",
         "a", {"held-new"}},
        {"[" + held("h1", "2024-01-01T00:00:00Z") + "," + cardJSON("h-undated", R"(,"hold":"x")") + "," +
             held("h2", "2025-01-01T00:00:00Z") + "]",
         std::nullopt, {"h2", "h1"}},
        {"[" + cardJSON("u1") + "," + cardJSON("u2") + "]", "u1", {}},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        serve("/index.json", {.body = c.body});
        refresh();
        const auto latest = library().latestFollowable();
        EXPECT_EQ(latest ? std::optional(latest->name) : std::nullopt, c.latest);
        EXPECT_EQ(namesOf(library().heldNewerThanLatest()), c.heldNewer);
    }
}

TEST_F(ModelLibraryCatalog, TheCardShownMergesLocalSettingsUntilTheCatalogueIsFresh) {
    const std::string settings = R"(,"settings":{"pop":{"threshold":0.5}})";
    test::writeModelFolder(root() / "pops", "p", {.card = cardJSON("pops", R"(,"purpose":"local")" + settings)});
    const std::string served = "[" + cardJSON("pops", R"(,"purpose":"remote")") + "]";
    test::writeFile(root() / "catalog.json", served);
    serve("/index.json", {.body = served});
    start();
    auto merged = library().card("pops");
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->purpose, "remote");
    ASSERT_TRUE(merged->settings.has_value());
    EXPECT_EQ(merged->settings->count("pop"), 1U);
    refresh();
    auto fresh = library().card("pops");
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->purpose, "remote");
    EXPECT_FALSE(fresh->settings.has_value()) << "a fresh catalogue card is shown unchanged";
    EXPECT_EQ(library().card("unknown"), std::nullopt);
}

TEST_F(ModelLibraryCatalog, TheCardOfTheActiveModelComesFromTheSlotWhenItsFolderIsGone) {
    test::writeModelFolder(root() / "pops", "p", {.name = "pops", .card = cardJSON("pops", R"(,"purpose":"slot")")});
    start();
    ASSERT_TRUE(library().install("pops"));
    std::filesystem::remove_all(root() / "pops");
    library().scan();
    ASSERT_TRUE(installedNames().empty());
    auto card = library().card("pops");
    ASSERT_TRUE(card.has_value());
    EXPECT_EQ(card->purpose, "slot");
}

// --- processes killed part-way --------------------------------------------------------------------

// The helper process of the killed cases. Arguments: what to do ("start": start a library;
// "fetch": start one and fetch a model), the library folder, the slot folder, the catalogue
// address, the step to stop at (its number), which time it is reached to stop (1: the first),
// and the model to fetch. There it tells the parent and waits to be killed; it ends with 3 when
// it never gets there.
int runUntilKilled(const std::vector<std::string>& arguments) {
    if (arguments.size() != 7) return 2;
    const auto step = static_cast<ModelLibrary::Step>(std::stoi(arguments[4]));
    const int at = std::stoi(arguments[5]);
    int reached = 0;
    ModelLibrary::stepHook = [&](ModelLibrary::Step reachedStep, const std::filesystem::path&) {
        if (reachedStep == step && ++reached == at) test::HelperProcess::signalParentAndWait();
    };
    auto pump = std::make_shared<test::ExecutorPump>();
    MainActor::install(pump);
    Http::Session session;
    auto library = ModelLibrary::make(arguments[1], arguments[2], arguments[3], session);
    if (arguments[0] == "fetch") {
        bool done = false;
        library->fetch(arguments[6], [&done](bool) { done = true; });
        pump->pumpUntil([&done] { return done; });
    }
    return 3;
}
[[maybe_unused]] const bool helperRegistered = test::HelperProcess::add("model-library", runUntilKilled);

TEST_F(ModelLibraryCatalog, AKilledDownloadLeavesTheOldModelOrTheNewOneWhole) {
    const auto fresh = servedModel("new", "pops");
    serveModel("pops", fresh);
    // A folder of the same name whose weights are missing is replaced by the download.
    test::writeModelFolder(root() / "pops", "old", {.name = "pops"});
    const std::string oldWeights = test::readFile(root() / "pops" / "RoviroTrainedModelWeights.bin");
    std::filesystem::remove(root() / "pops" / "RoviroTrainedModelWeights.bin");
    test::writeFile(root() / "pops" / "RoviroTrainedModelWeights.partial", oldWeights);

    struct Case {
        ModelLibrary::Step step;
        int at;
    };
    const Case cases[] = {
        {ModelLibrary::Step::downloadFileWritten, 1},
        {ModelLibrary::Step::downloadFileWritten, 2},
        {ModelLibrary::Step::downloadStaged, 1},
        {ModelLibrary::Step::downloadSwapped, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.step) << "#" << c.at);
        ASSERT_NO_FATAL_FAILURE(killHelperAt("fetch", c.step, c.at, "pops"));
        library_.reset();
        start();
        for (const auto& card : *library().installed) {
            EXPECT_EQ(card.name, "pops");
            EXPECT_EQ(test::readFile(root() / "pops" / "RoviroTrainedModelWeights.bin"), fresh.weights);
            EXPECT_EQ(test::readFile(root() / "pops" / "RoviroTrainedModelManifest.json"), fresh.manifest);
        }
        const bool swapped = c.step == ModelLibrary::Step::downloadSwapped;
        EXPECT_EQ(installedNames().size(), swapped ? 1U : 0U);
        if (!swapped) {
            EXPECT_EQ(test::readFile(root() / "pops" / "RoviroTrainedModelWeights.partial"), oldWeights)
                << "the folder it would replace is untouched";
            continue;
        }
        // What the next download does with the debris: starts afresh and leaves none.
        std::filesystem::remove_all(root() / "pops");
        EXPECT_TRUE(run(&ModelLibrary::fetch, "pops"));
        EXPECT_FALSE(std::filesystem::exists(root() / ".pops.download"));
    }
}

TEST_F(ModelLibraryCatalog, AKilledAdoptionLeavesNoHalfCopiedModel) {
    test::writeModelFolder(root() / "pops", "p", {.name = "pops"});
    start();
    ASSERT_TRUE(library().install("pops"));
    library_.reset();
    std::filesystem::remove_all(root() / "pops");

    ASSERT_NO_FATAL_FAILURE(killHelperAt("start", ModelLibrary::Step::adoptionStaged, 1));
    EXPECT_FALSE(std::filesystem::exists(root() / "pops"));
    start();
    EXPECT_EQ(installedNames(), (std::vector<std::string>{"pops"})) << "the next start adopts it again";
    EXPECT_EQ(test::entriesOf(root() / ".pops.download"), std::vector<std::string>{})
        << "and the killed attempt's staging is gone";
}

}  // namespace
}  // namespace model_library_catalog_tests
}  // namespace burlix
