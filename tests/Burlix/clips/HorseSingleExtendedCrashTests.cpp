// A lone call's extension killed in each of its durable states: the clip stays a whole FLAC file,
// and the next run of the same request finishes it exactly once (the new audio, the sidecar's
// "extended" and "extensionFollowups", no intent attribute, the old audio retained, the staging
// empty). Checked with flac, jq and getfattr.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/HorseSingleExtended.h"
#include "Burlix/clips/HorseSingleExtensionStaging.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/Text.h"
#include "Platform/UserDefaults.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace horse_single_extended_crash_tests {
namespace {

namespace fs = std::filesystem;
using test::HelperProcess;
using Staging = HorseSingleExtensionStaging;
using Step = HorseSingleExtended::Step;

const Clock::Date detectedAt = *dateFromReferenceSeconds(799'999'990);

// Everything under one root, so that the helper and the test see the same clip, staging, journal
// and recovery copies.
struct Launch {
    explicit Launch(const fs::path& root) : root(root) {
        ClipMetadataRecovery::folderOverride = root / "Recovery";
        (void)UserDefaults::standard().set("horseSpeechVeto", UserDefaults::Value(false));
        FalsePositiveLog::indexLookup = [clip = clip()](std::string_view, Clock::Date, const fs::path&,
                                                        const std::optional<std::string>&) -> std::optional<fs::path> {
            return clip;
        };
        journal = std::make_unique<PersistenceJournal>(root / "Journal", PersistenceJournal::sharedMaximumBytes, false);
        staging = std::make_unique<Staging>(root / "Staging", *journal, root / "Clips");
    }
    ~Launch() {
        staging.reset();
        journal.reset();
        FalsePositiveLog::indexLookup = nullptr;
        ClipMetadataRecovery::folderOverride.reset();
        HorseSingleExtended::testHook = nullptr;
    }
    fs::path clip() const {
        return root / "Clips" / FalsePositiveLog::dayName(detectedAt) / "Horse Singles" / "12.00.00pm horse call.flac";
    }
    // The one staged request.
    Staging::Request request() const {
        for (const auto& item : fs::directory_iterator(root / "Staging")) {
            if (item.path().extension() != ".json") continue;
            return Staging::Entry::fromJSON(nlohmann::json::parse(test::readFile(item.path())))->request;
        }
        ADD_FAILURE() << "nothing staged";
        return {};
    }

    fs::path root;
    test::InstalledClipLocks locks;
    std::unique_ptr<PersistenceJournal> journal;
    std::unique_ptr<Staging> staging;
};

const std::vector<std::pair<std::string, Step>>& steps() {
    static const std::vector<std::pair<std::string, Step>> named = {
        {"temporaryWritten", Step::temporaryWritten}, {"anchored", Step::anchored},
        {"swapped", Step::swapped},                   {"sidecarWritten", Step::sidecarWritten},
        {"attributeRemoved", Step::attributeRemoved},
    };
    return named;
}

// The helper: arguments are the root and the state in which it waits to be killed.
const bool registered = HelperProcess::add("horse-extension-crash", [](const std::vector<std::string>& arguments) {
    Step stopAt{};
    for (const auto& [name, step] : steps()) {
        if (name == arguments.at(1)) stopAt = step;
    }
    Launch launch(arguments.at(0));
    HorseSingleExtended::testHook = [stopAt](Step step) {
        if (step == stopAt) HelperProcess::signalParentAndWait();
    };
    (void)HorseSingleExtended::apply(launch.request(), *launch.staging);
    return 4;  // the state was never reached
});

std::string decodedAudioDigest(const fs::path& clip) {
    return test::runTool("flac -s -d -c --force-raw-format --endian=little --sign=signed " + test::quoted(clip) +
                         " | sha256sum")
        .output;
}

std::vector<float> tone(std::size_t count, float level) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = (i % 40 < 20 ? level : -level);
    return samples;
}

class HorseExtensionCrash : public ::testing::TestWithParam<std::string> {};

TEST_P(HorseExtensionCrash, TheNextRunFinishesTheExtensionOnce) {
    ASSERT_TRUE(registered);
    test::TempDir temp("horse-extension-crash");
    test::requireUserXattrs(temp.path());
    std::string oldAudio, newAudio;
    {
        Launch launch(temp.path());
        const fs::path clip = launch.clip();
        fs::create_directories(CaptureLayout::metadataURL(clip).parent_path());
        ASSERT_TRUE(FLACWriter::writeMono(tone(41'895, 0.1f), 44'100, clip));
        test::writeFile(CaptureLayout::metadataURL(clip),
                        nlohmann::json{{"sound", "horse_call"},
                                       {"detectedAt", text::iso8601(detectedAt)},
                                       {"postTriggerSeconds", 0.6}}
                            .dump());
        oldAudio = decodedAudioDigest(clip);
        const fs::path newer = temp.path() / "newer.flac";
        ASSERT_TRUE(FLACWriter::writeMono(tone(88'200, 0.2f), 44'100, newer));
        newAudio = decodedAudioDigest(newer);
        ASSERT_TRUE(launch.staging->submit("horse_call", detectedAt, tone(88'200, 0.2f), 1.5, Uuid::random(), std::nullopt));
        ASSERT_EQ(launch.staging->checkpointSynchronously(), 0);
    }
    {
        HelperProcess helper("horse-extension-crash", {temp.path().string(), GetParam()});
        ASSERT_TRUE(helper.started());
        ASSERT_TRUE(helper.waitForSignal()) << "the helper ended with status " << helper.wait();
        ASSERT_TRUE(helper.kill());
    }

    Launch launch(temp.path());
    const fs::path clip = launch.clip();
    const fs::path sidecar = CaptureLayout::metadataURL(clip);
    EXPECT_TRUE(test::flacAccepts(clip));
    const std::string killed = decodedAudioDigest(clip);
    EXPECT_TRUE(killed == oldAudio || killed == newAudio) << "the old audio or the new, nothing in between";

    const Staging::Request request = launch.request();
    ASSERT_TRUE(HorseSingleExtended::apply(request, *launch.staging));
    EXPECT_TRUE(test::flacAccepts(clip));
    EXPECT_EQ(decodedAudioDigest(clip), newAudio);
    EXPECT_EQ(test::runTool("jq -r '.extended.intentID' " + test::quoted(sidecar)).output, request.spool.uuidString() + "\n");
    EXPECT_EQ(test::runTool("jq -c '[(.postTriggerSeconds * 100 | round), .extended.originalPostTriggerSeconds, .extensionFollowups]' " +
                            test::quoted(sidecar))
                  .output,
              "[165,0.6,[\"" + request.spool.uuidString() + "\"]]\n");
    EXPECT_EQ(test::runTool("getfattr -d -m - --absolute-names " + test::quoted(clip) + " | grep -c extension-intent").output,
              "0\n");
    EXPECT_TRUE(fs::is_empty(temp.path() / "Staging"));
    for (const auto& item : fs::directory_iterator(clip.parent_path())) {
        EXPECT_FALSE(item.path().filename().string().starts_with(".extending-")) << item.path();
    }
    bool oldRetained = false;
    for (const auto& item : fs::directory_iterator(temp.path() / "Recovery")) {
        if (item.path().extension() == ".flac" && decodedAudioDigest(item.path()) == oldAudio) oldRetained = true;
    }
    EXPECT_TRUE(oldRetained) << "the old audio is kept in the recovery folder";
}

INSTANTIATE_TEST_SUITE_P(States, HorseExtensionCrash,
                         ::testing::Values("temporaryWritten", "anchored", "swapped", "sidecarWritten", "attributeRemoved"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace horse_single_extended_crash_tests
}  // namespace burlix
