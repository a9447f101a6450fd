// The real program started where a crash left a lone horse call's extension: a request staged
// but never journaled, or one whose new audio was swapped in before its sidecar said so. The
// launch re-cuts the clip once, judges it for speech, records the follow-ups and empties the
// staging; "journal" shows nothing pending and quit exits 0. The crash is made by the staging and
// the extension themselves in a helper process killed with SIGKILL; flac, metaflac, jq, getfattr
// and socat check what is left, as a user would.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/HorseSingleExtended.h"
#include "Burlix/clips/HorseSingleExtensionStaging.h"
#include "Burlix/clips/HorseSingles.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/Json.h"
#include "Platform/Text.h"
#include "tests/Burlix/app/RunningProgram.h"
#include "tests/Burlix/app/SocatRequests.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace lone_horse_call_program_tests {
namespace {

namespace fs = std::filesystem;
using test::HelperProcess;
using Staging = HorseSingleExtensionStaging;

constexpr std::int64_t rate = Staging::sampleRate;
constexpr const char* clipName = "12.00.00pm horse call.flac";

// Where the program, started with `home` as its home, keeps what the helper leaves behind.
struct Places {
    explicit Places(const fs::path& home) : home(home) {}
    fs::path support() const { return home / ".local" / "share" / "Burlix"; }
    fs::path clips() const { return home / "Documents" / "Roviro Clips"; }
    fs::path staging() const { return support() / "ExtensionStaging"; }
    fs::path day(Clock::Date detectedAt) const { return clips() / FalsePositiveLog::dayName(detectedAt); }

    fs::path home;
};

std::vector<float> tone(std::size_t count, float level) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = i % 40 < 20 ? level : -level;
    return samples;
}

// The helper: arguments are the program's home, the call's time (seconds since 2001) and where
// it is killed: "staged" (the request's files written, the journal refusing it) or "swapped" (the
// request journaled and its new audio swapped in, the sidecar not yet written).
const bool registered = HelperProcess::add("lone-horse-call-crash", [](const std::vector<std::string>& arguments) {
    const Places places(arguments.at(0));
    const Clock::Date detectedAt = *dateFromReferenceSeconds(std::stod(arguments.at(1)));
    const bool staged = arguments.at(2) == "staged";
    test::InstalledClipLocks locks;
    ClipMetadataRecovery::folderOverride = places.support() / "Backfill" / "FLACRecovery";

    // The call's clip as capture saved it in its day folder, filed as a lone call is.
    const fs::path day = places.day(detectedAt);
    fs::create_directories(day / ".metadata");
    if (!FLACWriter::writeMono(tone(41'895, 0.1f), rate, day / clipName)) return 5;
    const json::Value sidecar = {{"sound", "horse_call"},
                                 {"detectedAt", text::iso8601(detectedAt)},
                                 {"preTriggerSeconds", 0.35},
                                 {"postTriggerSeconds", 0.6},
                                 {"sequence", {{"outcome", "lone"}}}};
    if (!DurableIO::write(*json::pretty(sidecar), CaptureLayout::metadataURL(day / clipName))) return 5;
    if (!HorseSingles::move(day / clipName)) return 6;

    // A journal whose folder cannot be made refuses every intent: the request stays staged only.
    const fs::path journalFolder = staged ? places.home / "no-journal" / "Journal" : places.support() / "Journal";
    if (staged) test::writeFile(places.home / "no-journal", "a file where the folder would be");
    PersistenceJournal journal(journalFolder, PersistenceJournal::sharedMaximumBytes, false);
    Staging staging(places.staging(), journal, places.clips());
    const Uuid id = Uuid::random();
    if (!staging.submit("horse_call", detectedAt, tone(88'200, 0.2f), 1.65, id, std::nullopt)) return 7;
    const std::int64_t unjournaled = staging.checkpointSynchronously();
    if (staged) {
        if (unjournaled < 1) return 8;
        HelperProcess::signalParentAndWait();
    }
    if (unjournaled != 0) return 8;
    HorseSingleExtended::testHook = [](HorseSingleExtended::Step step) {
        if (step == HorseSingleExtended::Step::swapped) HelperProcess::signalParentAndWait();
    };
    const auto entry = staging.entryIfPresent(id);
    if (!entry || !*entry) return 9;
    (void)HorseSingleExtended::apply((*entry)->request, staging);
    return 4;  // the state was never reached
});

// Runs `command` until it prints `expected` (the program works at its own pace) or a minute has
// passed; the last output.
std::string untilOutput(const std::string& command, const std::string& expected) {
    std::string got;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         got != expected && std::chrono::steady_clock::now() < deadline;) {
        got = test::runTool(command).output;
    }
    return got;
}

class LoneHorseCallProgram : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        for (const char* tool : {"/usr/bin/socat", "/usr/bin/jq", "/usr/bin/flac", "/usr/bin/metaflac", "/usr/bin/getfattr"}) {
            if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps installs it)";
        }
        test::requireUserXattrs(home.path());
    }

    test::TempDir home{"lone-horse-program"};
};

TEST_P(LoneHorseCallProgram, LaunchFinishesTheExtensionACrashLeft) {
    ASSERT_TRUE(registered);
    const Places places(home.path());
    // A call a minute ago, in whole seconds so that the helper and the test name the same time.
    const double reference = std::floor(referenceDateSeconds(Clock::system().now())) - 60;
    const Clock::Date detectedAt = *dateFromReferenceSeconds(reference);
    {
        HelperProcess helper("lone-horse-call-crash", {home.path().string(), fmt::format("{:.0f}", reference), GetParam()});
        ASSERT_TRUE(helper.started());
        ASSERT_TRUE(helper.waitForSignal()) << "the helper ended with status " << helper.wait();
        ASSERT_TRUE(helper.kill());
    }
    const fs::path filed = places.day(detectedAt) / HorseSingles::folderName / clipName;
    ASSERT_TRUE(fs::exists(filed));
    ASSERT_FALSE(fs::is_empty(places.staging())) << "the crash left the request staged";

    test::RunningProgram program({}, home.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    // The status answers once the launch's recovery has run; from then on the journal has loaded.
    ASSERT_EQ(test::socatAskUntil(program.socketPath(), R"({"cmd":"status"})", ".ok", "true\n"), "true\n") << program.err();
    // The staging journals what the crash left once its own queue has reloaded it, and the
    // journal applies it when its time has come: the sidecar says when the work is done.
    const std::string followups = "jq -c '.extensionFollowups | length' " + test::quoted(CaptureLayout::metadataURL(filed)) +
                                  " " + test::quoted(CaptureLayout::metadataURL(filed.parent_path() / "Speech" / clipName)) +
                                  " 2>/dev/null";
    EXPECT_EQ(untilOutput(followups, "1\n"), "1\n") << program.err();
    const std::string journal = R"({"cmd":"journal"})";
    const std::string pending = R"([.extensions.pending, .extensions.unjournaled, (.pending["clip-extension"] // 0)])";
    EXPECT_EQ(test::socatAskUntil(program.socketPath(), journal, pending, "[0,0,0]\n"), "[0,0,0]\n") << program.err();

    // A vetoed call moves on into "Speech"; either way it was judged.
    const fs::path speech = filed.parent_path() / "Speech" / clipName;
    const fs::path clip = fs::exists(filed) ? filed : speech;
    ASSERT_TRUE(fs::exists(clip)) << program.err();
    EXPECT_TRUE(test::flacAccepts(clip));
    EXPECT_EQ(test::runTool("metaflac --show-total-samples " + test::quoted(clip)).output, "88200\n");
    EXPECT_EQ(test::runTool("jq -c '[.extended.originalPostTriggerSeconds, (.postTriggerSeconds * 100 | round), "
                            "(.speechVeto | type), (.extensionFollowups | length), has(\"pendingSpeechVeto\")]' " +
                            test::quoted(CaptureLayout::metadataURL(clip)))
                  .output,
              "[0.6,165,\"object\",1,false]\n")
        << program.err();
    EXPECT_EQ(test::runTool("getfattr -d -m - --absolute-names " + test::quoted(clip) + " | grep -c extension-intent").output,
              "0\n");
    for (const auto& item : fs::directory_iterator(places.staging())) {
        EXPECT_TRUE(item.is_directory()) << "left staged: " << item.path();
    }

    EXPECT_EQ(test::socatAsk(program.socketPath(), R"({"cmd":"quit"})", ".ok"), "true\n");
    EXPECT_EQ(program.waitForExit(std::chrono::seconds(30)), 0) << program.err();
}

INSTANTIATE_TEST_SUITE_P(Crashes, LoneHorseCallProgram, ::testing::Values("staged", "swapped"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace lone_horse_call_program_tests
}  // namespace burlix
