#include "BurlixCore/library/ModelSlot.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/library/ModelSlotFixture.h"
#include "Platform/Uuid.h"

namespace burlix {
namespace model_slot_tests {
namespace {

using test::entriesOf;
using test::stateJSON;
using test::stateOf;
using test::tagOfLoad;
using test::writeModelFolder;

class ModelSlotTest : public ::testing::Test {
protected:
    // Installs the model `tag` from a fresh source folder.
    std::expected<std::optional<std::string>, RoviroModelFailure> install(const std::string& tag,
                                                                         const test::ModelFolderOptions& options = {},
                                                                         const ModelSlot::Checkpoint& checkpoint = {}) {
        const auto source = sources.path() / tag;
        writeModelFolder(source, tag, options);
        return slot.install(source, checkpoint);
    }

    std::filesystem::path generation(const std::string& name) const { return root / "generations" / name; }

    test::ManifestWriter writer;
    test::TempDir folder{"slot"};
    test::TempDir sources{"sources"};
    const std::filesystem::path root = folder / "Trained";
    const ModelSlot slot{root};
};

TEST_F(ModelSlotTest, FirstInstallIntoAnEmptyFolderCommitsOneGeneration) {
    const std::string sourceManifest = [&] {
        writeModelFolder(sources / "first", "first");
        return test::readFile(sources / "first" / "RoviroTrainedModelManifest.json");
    }();
    const auto installed = slot.install(sources / "first");
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(*installed, std::nullopt);

    const auto state = stateJSON(root);
    ASSERT_EQ(state.size(), 1U) << state.dump();
    const std::string current = state["current"];
    EXPECT_EQ(Uuid::parse(current)->uuidString(), current);  // canonical upper-case form
    EXPECT_EQ(entriesOf(root / "generations"), std::vector<std::string>{current});
    EXPECT_EQ(entriesOf(root), (std::vector<std::string>{".slot-lock", "generations", "slot.json"}));
    EXPECT_EQ(entriesOf(generation(current)),
              (std::vector<std::string>{"RoviroTrainedModelManifest.json", "RoviroTrainedModelWeights.bin"}));
    struct stat lockStatus {};
    ASSERT_EQ(stat((root / ".slot-lock").c_str(), &lockStatus), 0);
    EXPECT_EQ(lockStatus.st_mode & 0777, 0600U);
    EXPECT_EQ(lockStatus.st_size, 0);

    EXPECT_EQ(slot.selectedDirectory(), generation(current));
    EXPECT_EQ(tagOfLoad(slot.load()), "first");
    EXPECT_EQ(slot.warning(), std::nullopt);
    // The source is never changed, even though its manifest was not bound yet.
    EXPECT_EQ(test::readFile(sources / "first" / "RoviroTrainedModelManifest.json"), sourceManifest);
}

TEST_F(ModelSlotTest, TheCommittedManifestIsBoundToTheWeightsAsSha256sumSeesThem) {
    ASSERT_TRUE(install("bound").has_value());
    const auto folder = generation(stateOf(root).current);
    const auto manifest = nlohmann::json::parse(test::readFile(folder / "RoviroTrainedModelManifest.json"));
    ASSERT_TRUE(manifest.contains("weightsSHA256"));

    const std::string command = "sha256sum '" + (folder / "RoviroTrainedModelWeights.bin").string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char digest[65] = {};
    ASSERT_EQ(std::fread(digest, 1, 64, pipe), 64U);
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(manifest["weightsSHA256"], std::string(digest, 64));
}

TEST_F(ModelSlotTest, EachInstallMakesTheFirstLoadableOldGenerationPrevious) {
    ASSERT_TRUE(install("one").has_value());
    const std::string one = stateOf(root).current;
    ASSERT_TRUE(install("two").has_value());
    const std::string two = stateOf(root).current;
    EXPECT_EQ(stateOf(root).previous, one);
    ASSERT_TRUE(install("three").has_value());
    const std::string three = stateOf(root).current;
    EXPECT_EQ(stateOf(root).previous, two);
    EXPECT_EQ(entriesOf(root / "generations").size(), 3U);
    EXPECT_EQ(tagOfLoad(slot.load()), "three");

    // The current generation no longer loads: the old previous stays previous.
    test::corruptOneByte(generation(three) / "RoviroTrainedModelWeights.bin");
    ASSERT_TRUE(install("four").has_value());
    EXPECT_EQ(stateOf(root).previous, two);
    // Neither loads: no previous at all.
    test::corruptOneByte(generation(stateOf(root).current) / "RoviroTrainedModelWeights.bin");
    test::corruptOneByte(generation(two) / "RoviroTrainedModelWeights.bin");
    ASSERT_TRUE(install("five").has_value());
    EXPECT_EQ(stateOf(root).previous, std::nullopt);
}

TEST_F(ModelSlotTest, TheCardIsCopiedByteForByteWhenTheSourceHasOne) {
    const std::string card = "{\"name\" : \"Clicks\",\n  \"purpose\": \"odd \\u00e9 spacing\" }";
    ASSERT_TRUE(install("carded", {.card = card}).has_value());
    EXPECT_EQ(test::readFile(generation(stateOf(root).current) / "card.json"), card);
    ASSERT_TRUE(install("plain").has_value());
    EXPECT_FALSE(std::filesystem::exists(generation(stateOf(root).current) / "card.json"));
}

TEST_F(ModelSlotTest, AFlatLegacyModelIsKeptAsThePreviousGeneration) {
    writeModelFolder(root, "legacy", {.card = R"({"name": "old"})"});
    // Before the first install the flat layout is the selected model; loading it binds it in place.
    EXPECT_EQ(slot.selectedDirectory(), root);
    EXPECT_EQ(tagOfLoad(slot.load()), "legacy");
    const std::string legacyManifest = test::readFile(root / "RoviroTrainedModelManifest.json");
    const std::string legacyWeights = test::readFile(root / "RoviroTrainedModelWeights.bin");
    EXPECT_TRUE(nlohmann::json::parse(legacyManifest).contains("weightsSHA256"));

    ASSERT_TRUE(install("new").has_value());
    const auto state = stateOf(root);
    ASSERT_TRUE(state.previous.has_value());
    EXPECT_EQ(entriesOf(root / "generations").size(), 2U);
    EXPECT_EQ(test::readFile(generation(*state.previous) / "card.json"), R"({"name": "old"})");
    EXPECT_EQ(state.acknowledgedLegacyRoot, ModelSlot::LegacyIdentity::of(legacyManifest, legacyWeights));
    // The legacy files stay where they were.
    EXPECT_EQ(test::readFile(root / "RoviroTrainedModelManifest.json"), legacyManifest);
    EXPECT_EQ(tagOfLoad(slot.load()), "new");
    EXPECT_EQ(tagOfLoad(slot.load(std::string("legacy_name"))), "");  // no name in the legacy manifest
}

TEST_F(ModelSlotTest, AnEmptySlotHasNothingToLoad) {
    EXPECT_EQ(slot.selectedDirectory(), root);
    EXPECT_EQ(slot.warning(), std::nullopt);
    test::expectFailure(slot.load(), PosixError::fromErrno(ENOENT));
    EXPECT_EQ(slot.load(std::string("anything")), std::shared_ptr<RoviroModel>());
}

TEST_F(ModelSlotTest, AHostileOrCorruptStateNeverLeadsOutOfTheSlot) {
    const RoviroModelFailure invalidGeneration = RoviroModelError::invalidManifest("invalid model generation");
    const std::string uuid = Uuid::random().uuidString();
    const struct {
        std::string contents;
        bool invalidGenerationError;  // else a read or decoding error
    } cases[] = {
        {R"({"current": "abc"})", true},
        {R"({"current": "../../outside"})", true},
        {R"({"current": "/etc"})", true},
        {R"({"current": ""})", true},
        {R"({"current": ")" + uuid + R"(/../..", "previous": null})", true},
        {R"({"current": ")" + uuid + R"(", "previous": "../x"})", true},
        {R"({"current": 7})", false},
        {R"({"previous": ")" + uuid + R"("})", false},
        {R"({"current": ")" + uuid + R"(", "acknowledgedLegacyRoot": {"manifestSHA256": "a"}})", false},
        {R"(["current"])", false},
        {"not json", false},
        {std::string(ModelSlotFiles::maximumStateBytes + 1, ' '), false},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(root);
        test::writeFile(root / "slot.json", c.contents);
        const auto selected = slot.selectedDirectory();
        ASSERT_FALSE(selected.has_value()) << c.contents.substr(0, 80);
        if (c.invalidGenerationError) {
            EXPECT_EQ(describe(selected.error()), describe(invalidGeneration));
        }
        EXPECT_EQ(slot.warning(), std::nullopt);
        EXPECT_FALSE(slot.load().has_value());
        EXPECT_FALSE(slot.load(std::string("x")).has_value());
        EXPECT_FALSE(slot.recover().has_value());
    }
    // A lower-case generation name is still a UUID.
    ASSERT_TRUE(install("real").has_value());
    std::string current = stateOf(root).current;
    std::filesystem::rename(generation(current), generation(test::lowercased(current)));
    test::writeFile(root / "slot.json", R"({"current": ")" + test::lowercased(current) + R"("})");
    EXPECT_EQ(tagOfLoad(slot.load()), "real");

    // An install replaces an invalid state, with no previous generation.
    test::writeFile(root / "slot.json", R"({"current": "abc"})");
    ASSERT_TRUE(install("after").has_value());
    EXPECT_EQ(stateOf(root).previous, std::nullopt);
    EXPECT_EQ(tagOfLoad(slot.load()), "after");
}

TEST_F(ModelSlotTest, CheckpointsAreReportedInOrderAndAFailureStopsTheInstallThere) {
    ASSERT_TRUE(install("old").has_value());
    std::vector<ModelSlot::Step> seen;
    ASSERT_TRUE(install("new", {}, [&](ModelSlot::Step step) -> std::expected<void, RoviroModelFailure> {
                    seen.push_back(step);
                    return {};
                }).has_value());
    const auto all = allCases<ModelSlot::Step>();
    EXPECT_EQ(seen, std::vector<ModelSlot::Step>(all.begin(), all.end()));

    const std::string beforeFailure = test::readFile(root / "slot.json");
    const auto failed = install("refused", {}, [](ModelSlot::Step step) -> std::expected<void, RoviroModelFailure> {
        if (step == ModelSlot::Step::beforeCommit) return std::unexpected(PosixError::fromErrno(ECANCELED));
        return {};
    });
    test::expectFailure(failed, PosixError::fromErrno(ECANCELED));
    EXPECT_EQ(test::readFile(root / "slot.json"), beforeFailure);
    EXPECT_EQ(entriesOf(root / "generations").size(), 3U);  // the refused generation stays, unnamed
    EXPECT_EQ(tagOfLoad(slot.load()), "new");
}

TEST_F(ModelSlotTest, ANestedLockedCallFromTheSameThreadFailsInsteadOfHanging) {
    ASSERT_TRUE(install("old").has_value());
    std::optional<RoviroModelFailure> nested;
    ASSERT_TRUE(install("new", {}, [&](ModelSlot::Step step) -> std::expected<void, RoviroModelFailure> {
                    if (step == ModelSlot::Step::previousSaved) {
                        auto inner = ModelSlot(root).load();
                        if (!inner) nested = inner.error();
                    }
                    return {};
                }).has_value());
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(describe(*nested), describe(RoviroModelFailure{PosixError::fromErrno(EDEADLK)}));
}

TEST_F(ModelSlotTest, ALinkPlantedAsTheLockFileIsNeverFollowed) {
    std::filesystem::create_directories(root);
    const auto target = sources.path() / "planted";
    std::filesystem::create_symlink(target, root / ".slot-lock");
    writeModelFolder(sources / "first", "first");
    EXPECT_FALSE(slot.install(sources / "first").has_value());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target))) << "the lock was made through the link";
    EXPECT_FALSE(std::filesystem::exists(root / "slot.json"));
}

TEST_F(ModelSlotTest, ASourceThatDoesNotMakeAModelLeavesTheStateAlone) {
    ASSERT_TRUE(install("old").has_value());
    const std::string before = test::readFile(root / "slot.json");

    const auto missingWeights = sources / "missing";
    writeModelFolder(missingWeights, "missing");
    std::filesystem::remove(missingWeights / "RoviroTrainedModelWeights.bin");
    test::expectFailure(slot.install(missingWeights), PosixError::fromErrno(ENOENT));

    test::expectFailure(install("unsafe", {.name = "../x"}),
                        RoviroModelError::invalidManifest("invalid raw model reference"));

    const auto mismatched = sources / "mismatched";
    writeModelFolder(mismatched, "mismatched", {.bound = true});
    test::corruptOneByte(mismatched / "RoviroTrainedModelWeights.bin");
    test::expectFailure(slot.install(mismatched), RoviroModelError::invalidWeights("manifest/weights SHA-256 mismatch"));

    EXPECT_EQ(test::readFile(root / "slot.json"), before);
    EXPECT_EQ(tagOfLoad(slot.load()), "old");
    // What the failed installs staged stays until the next recovery.
    int staging = 0;
    for (const auto& name : entriesOf(root / "generations")) staging += name.starts_with(".staging-") ? 1 : 0;
    EXPECT_EQ(staging, 3);
}

TEST_F(ModelSlotTest, FileSystemFailuresFailTheInstallBeforeTheCommit) {
    ASSERT_TRUE(install("old").has_value());
    const std::string before = test::readFile(root / "slot.json");
    const auto failing = [](const char* what) {
        return [what](SystemCalls& calls) {
            const std::string entry = what;
            if (entry == "fsync") calls.fsync = [](int) { errno = EIO; return -1; };
            if (entry == "fsyncDirectory") calls.fsyncDirectory = [](int) { errno = EIO; return -1; };
            if (entry == "write") calls.write = [](int, const void*, size_t) -> ssize_t { errno = ENOSPC; return -1; };
            if (entry == "rename") calls.rename = [](const char*, const char*) { errno = EXDEV; return -1; };
            if (entry == "renameat2") {
                calls.renameat2 = [](int, const char*, int, const char*, unsigned) { errno = EIO; return -1; };
            }
        };
    };
    const struct {
        const char* call;
        int error;
    } cases[] = {{"fsync", EIO}, {"fsyncDirectory", EIO}, {"write", ENOSPC}, {"rename", EXDEV}, {"renameat2", EIO}};
    for (const auto& c : cases) {
        {
            SystemCallOverride override(failing(c.call));
            test::expectFailure(install(std::string("refused_") + c.call), PosixError::fromErrno(c.error));
        }
        EXPECT_EQ(test::readFile(root / "slot.json"), before) << c.call;
        // No temporary state file is left behind.
        for (const auto& name : entriesOf(root)) EXPECT_FALSE(name.ends_with(".tmp")) << c.call;
    }
    EXPECT_EQ(tagOfLoad(slot.load()), "old");

    // A slot folder that cannot be made fails before anything else.
    test::writeFile(folder / "blocked", "a file where a folder should be");
    test::expectFailure(ModelSlot(folder / "blocked" / "Trained").load(), PosixError::fromErrno(ENOTDIR));
}

TEST_F(ModelSlotTest, AFolderSyncFailureAfterTheRenameStillCommits) {
    ASSERT_TRUE(install("old").has_value());
    const ModelSlot unsynced(root, [](const std::filesystem::path&) -> std::expected<void, RoviroModelFailure> {
        return std::unexpected(PosixError::fromErrno(EIO));
    });
    writeModelFolder(sources / "new", "new");
    const auto result = unsynced.install(sources / "new");
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, "Model selected, but couldn't sync its directory: " + PosixError::fromErrno(EIO).describe());
    EXPECT_EQ(tagOfLoad(slot.load()), "new");
    EXPECT_EQ(slot.warning(), std::nullopt);  // returned, never stored
}

TEST_F(ModelSlotTest, LoadByNameLooksAtTheCurrentAndThePreviousGenerationOnly) {
    EXPECT_EQ(slot.load(std::string("standard")), std::shared_ptr<RoviroModel>());  // no state yet
    ASSERT_TRUE(install("first", {.name = "roviro"}).has_value());
    ASSERT_TRUE(install("second", {.name = "Bob's 2024-05-01 model"}).has_value());
    ASSERT_TRUE(install("third", {.name = "standard"}).has_value());
    const std::string before = test::readFile(root / "slot.json");

    EXPECT_EQ(tagOfLoad(slot.load(std::string("standard"))), "third");
    // A name that may not be shown answers to its opaque form only.
    EXPECT_EQ(tagOfLoad(slot.load(CaptureNameAdmission::modelOutput("Bob's 2024-05-01 model"))), "second");
    EXPECT_EQ(slot.load(std::string("Bob's 2024-05-01 model")), std::shared_ptr<RoviroModel>());
    // The first generation is neither current nor previous any more.
    EXPECT_EQ(slot.load(std::string("roviro")), std::shared_ptr<RoviroModel>());
    EXPECT_EQ(test::readFile(root / "slot.json"), before);
}

TEST_F(ModelSlotTest, LoadFallsBackToThePreviousGenerationAndSaysSo) {
    ASSERT_TRUE(install("old").has_value());
    ASSERT_TRUE(install("new").has_value());
    const auto first = stateOf(root);
    std::vector<std::pair<std::filesystem::path, std::string>> notices;
    const auto observation = ModelSlot::observeDidRecover(
        [&](const std::filesystem::path& where, const std::string& text) { notices.emplace_back(where, text); });

    test::corruptOneByte(generation(first.current) / "RoviroTrainedModelWeights.bin");
    const auto loaded = slot.load();
    ASSERT_EQ(tagOfLoad(loaded), "old");
    const std::string expected =
        "Model rejected: The Roviro model weights are invalid: manifest/weights SHA-256 mismatch.. Restored the "
        "previous model.";
    EXPECT_EQ((*loaded)->recoveryWarning(), expected);
    EXPECT_EQ(notices, (std::vector<std::pair<std::filesystem::path, std::string>>{{root, expected}}));
    EXPECT_EQ(stateOf(root), (ModelSlot::State{*first.previous, std::nullopt, expected, std::nullopt}));
    EXPECT_EQ(slot.warning(), expected);

    // Without a previous generation the failure comes up as it is.
    test::corruptOneByte(generation(*first.previous) / "RoviroTrainedModelWeights.bin");
    test::expectFailure(slot.load(), RoviroModelError::invalidWeights("manifest/weights SHA-256 mismatch"));
}

TEST(ModelSlotState, CodingWritesOnlyPresentMembers) {
    const ModelSlot::State full{"A", "B", "text", ModelSlot::LegacyIdentity{"m", "w"}};
    EXPECT_EQ(full.toJSON(), nlohmann::json::parse(R"({"current": "A", "previous": "B", "warning": "text",
        "acknowledgedLegacyRoot": {"manifestSHA256": "m", "weightsSHA256": "w"}})"));
    EXPECT_EQ(ModelSlot::State::fromJSON(full.toJSON()), full);
    EXPECT_EQ((ModelSlot::State{"A"}).toJSON(), nlohmann::json::parse(R"({"current": "A"})"));
    EXPECT_EQ(ModelSlot::State::fromJSON(nlohmann::json::parse(R"({"current": "A", "previous": null, "x": 1})")),
              ModelSlot::State{"A"});
    EXPECT_EQ(ModelSlot::LegacyIdentity::of("", "abc").weightsSHA256,
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace model_slot_tests
}  // namespace burlix
