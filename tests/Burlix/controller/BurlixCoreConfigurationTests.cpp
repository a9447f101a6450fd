// The application's hooks in the core library.
#include <gtest/gtest.h>

#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/library/ModelSlotFixture.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"
#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/ClipIndex.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Burlix/controller/BurlixCoreConfiguration.h"
#include "Burlix/controller/RoviroCalibration.h"
#include "Burlix/clips/HorseSingleExtended.h"
#include "tests/Burlix/controller/LeavesNoTrainedModel.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace burlix_core_configuration_tests {
namespace {

TEST(BurlixCoreConfiguration, TheLibrarysCalibrationHookMakesTheTrainedCalibrationBeReadAgain) {
    auto fixture = test::taggedModel("p", "pops");
    const auto calibrated = [&fixture](const std::string& model) {
        auto manifest = fixture.manifest;
        manifest["calibration"] = {{"source", "bench"}, {"model", model}, {"sets", nlohmann::json::array()},
                                   {"hours", 1.0}, {"sounds", nlohmann::json::object()}};
        return manifest.dump();
    };
    const test::LeavesNoTrainedModel noTrainedModelAfter;
    const test::TempDir library("library");
    fixture.write(library.path(), "RoviroTrainedModel");
    test::writeFile(library / "RoviroTrainedModelManifest.json", calibrated("before"));
    ASSERT_TRUE(ModelSlot(TrainedRoviroModel::directory()).install(library.path()));

    configureBurlixCoreForMac();
    ASSERT_TRUE(ModelLibrary::invalidateCalibration);
    const FakeClock clock;
    RoviroCalibration::invalidateCache();
    ASSERT_EQ(RoviroCalibration::load(RoviroModelChoice::trained, clock)->model, "before");

    // The same manifest file changed within the cache's second: only the hook makes it be read.
    test::writeFile(TrainedRoviroModel::manifestURL(), calibrated("after"));
    EXPECT_EQ(RoviroCalibration::load(RoviroModelChoice::trained, clock)->model, "before");
    ModelLibrary::invalidateCalibration();
    EXPECT_EQ(RoviroCalibration::load(RoviroModelChoice::trained, clock)->model, "after");
    ModelLibrary::invalidateCalibration = nullptr;
}

TEST(BurlixCoreConfiguration, ClipWorkRunsUnderTheFolderLockAtTheIndexedPlace) {
    const test::TempDir clips("clips");
    const auto named = clips / "2026-01-02" / "pop.flac";
    const auto moved = clips / "2026-01-02" / "Routine" / "pop.flac";
    std::filesystem::create_directories(moved.parent_path());
    test::writeFile(moved, "audio");
    const auto detectedAt = Clock::Date(std::chrono::seconds(1'700'000'000));
    ClipIndex::shared().record("pop", detectedAt, named, "native");
    ClipIndex::shared().moved(named, moved);

    // Unconfigured, nothing is changed without the lock.
    ClipFileLock::folderLock = nullptr;
    ClipFileLock::currentLocation = nullptr;
    EXPECT_FALSE(ClipFileLock::withCurrent(named, [](const std::filesystem::path&) { return 0; }));

    configureBurlixCoreForMac();
    std::filesystem::path seen;
    const auto ran = ClipFileLock::withCurrent(named, [&](const std::filesystem::path& current) {
        seen = current;
        return 7;
    });
    ASSERT_TRUE(ran);
    EXPECT_EQ(*ran, 7);
    EXPECT_EQ(seen, moved);
    EXPECT_TRUE(std::filesystem::exists(moved.parent_path() / ".metadata")) << "the folder's tag lock was taken";

    ASSERT_TRUE(FalsePositiveLog::indexLookup);
    EXPECT_EQ(FalsePositiveLog::indexLookup("pop", detectedAt, clips.path(), std::nullopt), moved);
    EXPECT_EQ(FalsePositiveLog::indexLookup("pop", detectedAt, clips.path(), std::string("talon")), std::nullopt);
    EXPECT_TRUE(HorseSingleExtended::transcribe) << "a re-cut lone call's words are transcribed again";
    ModelLibrary::invalidateCalibration = nullptr;
}

TEST(BurlixCoreConfiguration, ClipsInsideTheBackupsOfTrimmedClipsAreProtectedOnlyAfterConfiguration) {
    // The hooks are installed once at launch and stay: "before" exists only in a process where
    // no earlier test configured the library.
    test::inAFreshProcess([] {
        const test::TempDir clips("clips");
        std::filesystem::create_directories(clips / ".untrimmed");
        const std::vector<float> samples(100, 0.25f);
        const auto backup = clips / ".untrimmed" / "clip.flac";
        ASSERT_TRUE(FLACWriter::writeMono(samples, 44'100, backup));

        configureBurlixCoreForMac();
        auto refused = FLACWriter::writeMono(samples, 44'100, clips / ".untrimmed" / "other.flac");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), ClipFileError::posix(EPERM));
        EXPECT_FALSE(std::filesystem::exists(clips / ".untrimmed" / "other.flac"));
        EXPECT_TRUE(FLACWriter::writeMono(samples, 44'100, clips / "clip.flac"));
        ModelLibrary::invalidateCalibration = nullptr;
    });
}

TEST(BurlixCoreConfiguration, MissedClipsAreAdmittedAndOnlyRecorderOnlyWindowsAreCounted) {
    const auto before = ClipMetadataPrivacy::additionalSoundNames;
    configureBurlixCoreForMac();
    auto expected = before;
    expected.insert("missed");
    EXPECT_EQ(ClipMetadataPrivacy::additionalSoundNames, expected);
    configureBurlixCoreForMac();  // inserting the name again changes nothing
    EXPECT_EQ(ClipMetadataPrivacy::additionalSoundNames, expected);
    EXPECT_EQ(ClipMetadataPrivacy::soundSuffixes,
              (std::vector<std::string>{"", "-rejected", "-blocked", "-shadowdouble"}));

    const auto windows = CPULedger::shared().warehouseOnlyWindows().load();
    NativeRoviroRecognizer::beginWarehouseWork(true)();
    EXPECT_EQ(CPULedger::shared().warehouseOnlyWindows().load(), windows);
    NativeRoviroRecognizer::beginWarehouseWork(false)();
    NativeRoviroRecognizer::beginQuietWork()();
    EXPECT_EQ(CPULedger::shared().warehouseOnlyWindows().load(), windows + 1);
    ModelLibrary::invalidateCalibration = nullptr;
}

}  // namespace
}  // namespace burlix_core_configuration_tests
}  // namespace burlix
