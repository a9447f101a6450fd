#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/library/ModelSlot.h"
#include "BurlixCore/library/ModelSlotFixture.h"
#include "Platform/Log.h"

namespace burlix {
namespace model_slot_recovery_tests {
namespace {

using test::entriesOf;
using test::stateOf;
using test::tagOfLoad;
using test::writeModelFolder;

constexpr std::string_view kIgnored = "Ignored legacy model files (count=1).";
constexpr std::string_view kImportFailed = "Legacy model import failed (count=1).";
const std::string kRejected =
    "Model rejected: The Roviro model weights are invalid: manifest/weights SHA-256 mismatch.. Restored the previous "
    "model.";

class ModelSlotRecoveryTest : public ::testing::Test {
protected:
    void install(const std::string& tag) {
        const auto source = sources / tag;
        writeModelFolder(source, tag);
        ASSERT_TRUE(slot.install(source).has_value());
    }

    std::filesystem::path generation(const std::string& name) const { return root / "generations" / name; }
    std::filesystem::path currentFolder() const { return generation(stateOf(root).current); }

    std::optional<std::string> recovered(const ModelSlot::Checkpoint& checkpoint = {}) {
        auto result = slot.recover(checkpoint);
        EXPECT_TRUE(result.has_value()) << (result ? "" : describe(result.error()));
        return result ? *result : std::optional<std::string>("recovery failed");
    }

    // The slot's own log lines, in order.
    std::vector<std::string> slotLog() const {
        std::vector<std::string> lines;
        for (const auto& entry : capture.entries()) {
            if (entry.category == "ModelSlot") lines.push_back(entry.text);
        }
        return lines;
    }

    test::ManifestWriter writer;
    Log::Capture capture;
    test::TempDir folder{"slot"};
    test::TempDir sources{"sources"};
    const std::filesystem::path root = folder / "Trained";
    const ModelSlot slot{root};
};

TEST_F(ModelSlotRecoveryTest, AMissingSlotFolderIsLeftMissing) {
    EXPECT_EQ(recovered(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST_F(ModelSlotRecoveryTest, DebrisOfInterruptedInstallsIsRemovedAndEverythingElseStays) {
    install("model");
    std::filesystem::create_directories(root / "generations" / ".staging-ABC" / "inner");
    test::writeFile(root / "generations" / ".staging-ABC" / "RoviroTrainedModelManifest.json", "{");
    test::writeFile(root / ".slot-1234.tmp", "{");
    test::writeFile(root / ".slot-keep.json", "{}");
    test::writeFile(root / "notes.tmp", "mine");
    std::filesystem::create_directories(root / "generations" / "unreferenced");

    EXPECT_EQ(recovered(), std::nullopt);
    EXPECT_EQ(entriesOf(root), (std::vector<std::string>{".slot-keep.json", ".slot-lock", "generations", "notes.tmp",
                                                         "slot.json"}));
    EXPECT_EQ(entriesOf(root / "generations"), (std::vector<std::string>{stateOf(root).current, "unreferenced"}));
    EXPECT_TRUE(slotLog().empty());
}

TEST_F(ModelSlotRecoveryTest, ARejectedCurrentGenerationFallsBackOnceAndTheTextStaysUntilTheNextInstall) {
    install("old");
    install("new");
    const auto before = stateOf(root);
    std::vector<std::string> notices;
    const auto observation = ModelSlot::observeDidRecover(
        [&](const std::filesystem::path& where, const std::string& text) {
            EXPECT_EQ(where, root);
            notices.push_back(text);
        });

    test::corruptOneByte(currentFolder() / "RoviroTrainedModelWeights.bin");
    EXPECT_EQ(recovered(), kRejected);
    EXPECT_EQ(notices, std::vector<std::string>{kRejected});
    EXPECT_EQ(stateOf(root), (ModelSlot::State{*before.previous, std::nullopt, kRejected}));
    EXPECT_EQ(tagOfLoad(slot.load()), "old");

    // The stored text comes back at every recovery with nothing else to do...
    EXPECT_EQ(recovered(), kRejected);
    EXPECT_EQ(notices.size(), 1U);
    // ...until an install clears it.
    install("newest");
    EXPECT_EQ(recovered(), std::nullopt);
    EXPECT_EQ(stateOf(root).warning, std::nullopt);
}

TEST_F(ModelSlotRecoveryTest, ARejectedModelWithoutAPreviousOneFailsTheRecovery) {
    install("only");
    test::corruptOneByte(currentFolder() / "RoviroTrainedModelWeights.bin");
    const std::string before = test::readFile(root / "slot.json");
    const auto result = slot.recover();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(describe(result.error()),
              "The Roviro model weights are invalid: The Roviro model weights are invalid: manifest/weights SHA-256 "
              "mismatch..");
    EXPECT_EQ(test::readFile(root / "slot.json"), before);
}

TEST_F(ModelSlotRecoveryTest, AnInvalidStateFailsTheRecoveryAndNothingIsCleanedUp) {
    std::filesystem::create_directories(root / "generations" / ".staging-X");
    test::writeFile(root / "slot.json", R"({"current": "../elsewhere"})");
    const auto result = slot.recover();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(describe(result.error()),
              describe(RoviroModelFailure{RoviroModelError::invalidManifest("invalid model generation")}));
    EXPECT_TRUE(std::filesystem::exists(root / "generations" / ".staging-X"));
}

TEST_F(ModelSlotRecoveryTest, ABoundModelLeftInTheLegacyRootIsImportedOnce) {
    install("current");
    const auto before = stateOf(root);
    writeModelFolder(root, "legacy", {.bound = true, .card = R"({"name": "legacy"})"});

    EXPECT_EQ(recovered(), std::nullopt);
    const auto after = stateOf(root);
    EXPECT_NE(after.current, before.current);
    EXPECT_EQ(after.previous, before.current);
    EXPECT_EQ(after.acknowledgedLegacyRoot,
              ModelSlot::LegacyIdentity::of(test::readFile(root / "RoviroTrainedModelManifest.json"),
                                            test::readFile(root / "RoviroTrainedModelWeights.bin")));
    EXPECT_EQ(test::readFile(generation(after.current) / "card.json"), R"({"name": "legacy"})");
    EXPECT_EQ(tagOfLoad(slot.load()), "legacy");
    EXPECT_EQ(slotLog(), std::vector<std::string>{"Legacy model import count=1"});

    // The same files again: nothing changes.
    const std::string state = test::readFile(root / "slot.json");
    EXPECT_EQ(recovered(), std::nullopt);
    EXPECT_EQ(test::readFile(root / "slot.json"), state);
    EXPECT_EQ(entriesOf(root / "generations").size(), 2U);
}

TEST_F(ModelSlotRecoveryTest, ALegacyCopyOfTheCurrentModelIsOnlyAcknowledged) {
    install("current");
    for (const char* file : {"RoviroTrainedModelManifest.json", "RoviroTrainedModelWeights.bin"}) {
        std::filesystem::copy_file(currentFolder() / file, root / file);
    }
    // Same members, another layout: still the current model.
    const auto manifest = nlohmann::json::parse(test::readFile(root / "RoviroTrainedModelManifest.json"));
    test::writeFile(root / "RoviroTrainedModelManifest.json", manifest.dump());
    const auto before = stateOf(root);

    EXPECT_EQ(recovered(), std::nullopt);
    auto expected = before;
    expected.acknowledgedLegacyRoot =
        ModelSlot::LegacyIdentity::of(manifest.dump(), test::readFile(root / "RoviroTrainedModelWeights.bin"));
    EXPECT_EQ(stateOf(root), expected);
    EXPECT_EQ(entriesOf(root / "generations").size(), 1U);
}

TEST_F(ModelSlotRecoveryTest, UnusableLegacyFilesAreReportedAtEveryRecovery) {
    install("current");
    writeModelFolder(root, "unbound");  // no "weightsSHA256"
    const auto identity = ModelSlot::LegacyIdentity::of(test::readFile(root / "RoviroTrainedModelManifest.json"),
                                                        test::readFile(root / "RoviroTrainedModelWeights.bin"));
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(recovered(), kIgnored);
        EXPECT_EQ(stateOf(root).acknowledgedLegacyRoot, identity);
    }
    EXPECT_EQ(slotLog(), (std::vector<std::string>{"Ignored legacy model files count=1",
                                                   "Ignored legacy model files count=1"}));
    EXPECT_EQ(entriesOf(root / "generations").size(), 1U);
}

TEST_F(ModelSlotRecoveryTest, ALoneLegacyFileIsIgnoredWithoutWritingTheState) {
    install("current");
    writeModelFolder(sources / "lone", "lone");
    std::filesystem::copy_file(sources / "lone" / "RoviroTrainedModelWeights.bin", root / "RoviroTrainedModelWeights.bin");
    const std::string before = test::readFile(root / "slot.json");
    EXPECT_EQ(recovered(), kIgnored);
    EXPECT_EQ(test::readFile(root / "slot.json"), before);
}

TEST_F(ModelSlotRecoveryTest, WithoutAStateLegacyFilesWaitForTheNextInstall) {
    writeModelFolder(root, "legacy", {.bound = true});
    EXPECT_EQ(recovered(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(root / "slot.json"));
    EXPECT_EQ(entriesOf(root / "generations"), std::vector<std::string>{});
    EXPECT_EQ(tagOfLoad(slot.load()), "legacy");
}

TEST_F(ModelSlotRecoveryTest, ALegacyPairTheLoaderRejectsIsIgnoredAndAFailingDiskIsReported) {
    install("old");
    install("current");
    // Make the stored warning non-empty, so that the texts are seen to be appended to it.
    test::corruptOneByte(currentFolder() / "RoviroTrainedModelWeights.bin");
    ASSERT_EQ(recovered(), kRejected);

    // A bound pair whose manifest the loader refuses.
    writeModelFolder(root, "refused", {.name = "../x", .bound = true});
    EXPECT_EQ(recovered(), kRejected + " " + std::string(kIgnored));

    // A bound pair that cannot be staged because the disk fails: reported, and tried again next time.
    writeModelFolder(root, "later", {.bound = true});
    {
        SystemCallOverride failingSync([](SystemCalls& calls) { calls.fsync = [](int) { errno = EIO; return -1; }; });
        EXPECT_EQ(recovered(), kRejected + " " + std::string(kImportFailed));
    }
    EXPECT_EQ(slotLog().back(), "Legacy model import failed count=1");
    // A checkpoint failure at the commit is a failure of the import, too.
    EXPECT_EQ(recovered([](ModelSlot::Step step) -> std::expected<void, RoviroModelFailure> {
                  if (step == ModelSlot::Step::beforeCommit) return std::unexpected(PosixError::fromErrno(ECANCELED));
                  return {};
              }),
              kRejected + " " + std::string(kImportFailed));
    // Nothing was committed; the next recovery imports the pair and drops the old text.
    EXPECT_EQ(recovered(), std::nullopt);
    EXPECT_EQ(tagOfLoad(slot.load()), "later");
}

TEST_F(ModelSlotRecoveryTest, AnImportReportsTheStageCheckpointsButNotTheInstallOnes) {
    install("current");
    writeModelFolder(root, "legacy", {.bound = true});
    std::vector<ModelSlot::Step> seen;
    EXPECT_EQ(recovered([&](ModelSlot::Step step) -> std::expected<void, RoviroModelFailure> {
                  seen.push_back(step);
                  return {};
              }),
              std::nullopt);
    EXPECT_EQ(seen, (std::vector<ModelSlot::Step>{ModelSlot::Step::manifestWritten, ModelSlot::Step::weightsWritten,
                                                  ModelSlot::Step::cardWritten, ModelSlot::Step::generationSynced,
                                                  ModelSlot::Step::beforeCommit}));
}

}  // namespace
}  // namespace model_slot_recovery_tests
}  // namespace burlix
