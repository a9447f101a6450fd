// A process killed after each step of a journaled metadata rewrite of a real tagged clip: the clip
// path always holds a whole FLAC with its audio and either its old or its new comments, the old
// file stays reachable, and the next launch's replay and recovery leave no hidden copy behind.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipJournal.h"
#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/Files.h"
#include "Platform/UserDefaults.h"
#include "Platform/Uuid.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace clip_metadata_rewrite_crash_tests {
namespace {

namespace fs = std::filesystem;
using ClipMetadataSync::RewriteStep;
using test::HelperProcess;

// Everything under one root, so that the helper and the test see the same clip, journal and
// recovery copies; the metadata sync installed as the program installs it at launch.
struct Launch {
    explicit Launch(const fs::path& root) : root(root) {
        JournalClipReference::setFolderOverride(root / "Clips");
        ClipMetadataRecovery::folderOverride = root / "Recovery";
        (void)UserDefaults::standard().set(ClipMetadataSync::enabledKey, UserDefaults::Value(true));
        (void)UserDefaults::standard().remove(ClipMetadataSync::stoppedKey);
        journal = std::make_unique<PersistenceJournal>(root / "Journal", PersistenceJournal::sharedMaximumBytes, false);
        ClipJournal::metadataSyncEnabled = [] { return ClipMetadataSync::isEnabled(); };
        ClipMetadataSync::requestInJournal = [this](const fs::path& clip) {
            return ClipJournal::request(clip, ClipJournal::metadataRewriteKind, "scan", *journal);
        };
        ClipMetadataSync::install();
        ClipJournal::registerJournalHandlers(*journal);
    }
    ~Launch() {
        journal.reset();
        ClipMetadataSync::scheduler = nullptr;
        ClipMetadataSync::requestInJournal = nullptr;
        ClipMetadataSync::testHook = nullptr;
        ClipJournal::metadataSyncEnabled = nullptr;
        ClipJournal::syncDetailed = nullptr;
        JournalClipReference::setFolderOverride(std::nullopt);
        ClipMetadataRecovery::folderOverride.reset();
    }
    fs::path clip() const { return root / "Clips" / "2026-12-12" / "pop 1.flac"; }

    fs::path root;
    test::InstalledClipLocks locks;
    std::unique_ptr<PersistenceJournal> journal;
};

const std::vector<std::pair<std::string, RewriteStep>>& steps() {
    static const std::vector<std::pair<std::string, RewriteStep>> named = {
        {"temporaryCreated", RewriteStep::temporaryCreated}, {"copied", RewriteStep::copied},
        {"copyChecked", RewriteStep::copyChecked},           {"flushed", RewriteStep::flushed},
        {"anchored", RewriteStep::anchored},                 {"swapped", RewriteStep::swapped},
        {"folderFlushed", RewriteStep::folderFlushed},
    };
    return named;
}

// The helper: arguments are the root and the step after which it waits to be killed. A tag
// change asks for the rewrite, which the journal runs.
const bool registered = HelperProcess::add("metadata-rewrite-crash", [](const std::vector<std::string>& arguments) {
    RewriteStep stopAt{};
    for (const auto& [name, step] : steps()) {
        if (name == arguments.at(1)) stopAt = step;
    }
    Launch launch(arguments.at(0));
    ClipMetadataSync::testHook = [stopAt](RewriteStep step, const fs::path&) {
        if (step == stopAt) HelperProcess::signalParentAndWait();
    };
    ClipMetadataSync::schedule(launch.clip(), "tags", false);
    launch.journal->drain();
    return 4;  // the step was never reached
});

std::string decodedAudioDigest(const fs::path& clip) {
    return test::runTool("flac -s -d -c --force-raw-format --endian=little --sign=signed " + test::quoted(clip) +
                         " | sha256sum")
        .output;
}

// Whether a file holding exactly `bytes` is the clip or a listed recovery copy.
bool reachable(const fs::path& root, const fs::path& clip, const std::string& bytes) {
    if (test::readFile(clip) == bytes) return true;
    const auto index = readFileContents(root / "Recovery" / ClipMetadataRecovery::indexFileName, 1 << 20);
    if (!index) return false;
    for (const auto& entry : nlohmann::json::parse(*index)) {
        const fs::path copy = root / "Recovery" / (entry["id"].get<std::string>() + ".flac");
        if (fs::exists(copy) && test::readFile(copy) == bytes) return true;
    }
    return false;
}

std::vector<fs::path> hiddenCopies(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& item : fs::directory_iterator(folder)) {
        if (ClipMetadataSync::isRewriteCopyName(item.path().filename().string())) found.push_back(item.path());
    }
    return found;
}

class MetadataRewriteCrash : public ::testing::TestWithParam<std::string> {};

TEST_P(MetadataRewriteCrash, TheClipStaysWholeAndTheReplayFinishesTheRewrite) {
    ASSERT_TRUE(registered);
    test::TempDir temp("rewrite-crash");
    test::requireUserXattrs(temp.path());
    std::string oldBytes, audio;
    std::vector<std::string> oldTags;
    {
        const fs::path clip = temp.path() / "Clips" / "2026-12-12" / "pop 1.flac";
        fs::create_directories(CaptureLayout::metadataURL(clip).parent_path());
        ASSERT_TRUE(FLACWriter::writeMono(test::clickSamples(22050), 44100, clip));
        test::writeFile(CaptureLayout::metadataURL(clip),
                        nlohmann::json{{"detectionID", "6F9619FF-8B86-4011-B42D-00C04FC964FF"}, {"sound", "pop"}}.dump());
        ASSERT_TRUE(FinderTags::write({{"Red", 6}}, clip));
        oldBytes = test::readFile(clip);
        audio = decodedAudioDigest(clip);
        oldTags = test::metaflacTags(clip);
    }
    {
        HelperProcess helper("metadata-rewrite-crash", {temp.path().string(), GetParam()});
        ASSERT_TRUE(helper.started());
        ASSERT_TRUE(helper.waitForSignal()) << "the helper ended with status " << helper.wait();
        ASSERT_TRUE(helper.kill());
    }

    const fs::path clip = temp.path() / "Clips" / "2026-12-12" / "pop 1.flac";
    EXPECT_TRUE(test::flacAccepts(clip));
    EXPECT_EQ(decodedAudioDigest(clip), audio);
    const std::vector<std::string> killedTags = test::metaflacTags(clip);
    EXPECT_EQ(FinderTags::readChecked(clip), (std::vector<FinderTags::Tag>{{"Red", 6}}));
    EXPECT_TRUE(reachable(temp.path(), clip, oldBytes)) << "the old file is the clip or a recovery copy";

    // The next launch: the journal's pending rewrite replayed, the recovery copies judged.
    Launch launch(temp.path());
    launch.journal->replay();
    launch.journal->drain();
    EXPECT_EQ(launch.journal->status().count, 0) << "nothing pending";
    ClipMetadataRecovery::maintain();

    EXPECT_TRUE(test::flacAccepts(clip));
    EXPECT_EQ(decodedAudioDigest(clip), audio);
    const std::vector<std::string> newTags = test::metaflacTags(clip);
    ASSERT_FALSE(newTags.empty());
    EXPECT_TRUE(newTags.front().starts_with("BURLIX_METADATA_JSON={"));
    EXPECT_TRUE(killedTags == oldTags || killedTags == newTags) << "old or new comments, nothing in between";
    EXPECT_EQ(FinderTags::readChecked(clip), (std::vector<FinderTags::Tag>{{"Red", 6}}));
    EXPECT_TRUE(reachable(temp.path(), clip, oldBytes)) << "retained until maintenance settles it";
    EXPECT_TRUE(*ClipMetadataRecovery::hasRetainedCopy(clip));
    EXPECT_TRUE(hiddenCopies(clip.parent_path()).empty());
    EXPECT_TRUE(ClipMetadataSync::isEnabled()) << UserDefaults::standard().string(ClipMetadataSync::stoppedKey).value_or("");
}

INSTANTIATE_TEST_SUITE_P(Steps, MetadataRewriteCrash, ::testing::Values("temporaryCreated", "copied", "copyChecked", "flushed",
                                                                          "anchored", "swapped", "folderFlushed"),
                         [](const auto& param) { return param.param; });

// Only a leftover that holds nothing the folder lacks goes: anything else may be a file another
// process put at the clip path, and is kept.
TEST(MetadataRewriteLeftovers, OnlyCopiesOfAClipBesideThemGo) {
    test::TempDir temp("rewrite-leftovers");
    test::requireUserXattrs(temp.path());
    ClipMetadataRecovery::folderOverride = temp / "Recovery";
    const fs::path folder = temp / "Clips" / "2026-12-12";
    fs::create_directories(folder);
    const fs::path clip = folder / "pop 1.flac";
    ASSERT_TRUE(FLACWriter::writeMono(test::clickSamples(22050), 44100, clip));
    ASSERT_TRUE(FinderTags::write({{"Red", 6}}, clip));

    struct Case {
        std::string name;
        std::string fileName;
        std::function<void(const fs::path&)> make;
        bool removed;
    };
    const std::string copyName = "." + Uuid::random().uuidString() + ".burlix-metadata.flac";
    const std::vector<Case> cases = {
        {"the clip's audio, no attributes yet", copyName, [&](const fs::path& at) { fs::copy_file(clip, at); }, true},
        {"the clip's audio and attributes", copyName,
         [&](const fs::path& at) {
             fs::copy_file(clip, at);
             ASSERT_TRUE(FinderTags::write({{"Red", 6}}, at));
         },
         true},
        {"the clip's audio with other tags", copyName,
         [&](const fs::path& at) {
             fs::copy_file(clip, at);
             ASSERT_TRUE(FinderTags::write({{"Green", 2}}, at));
         },
         false},
        {"other audio", copyName,
         [](const fs::path& at) { ASSERT_TRUE(FLACWriter::writeMono(test::clickSamples(4410), 44100, at)); }, false},
        {"not FLAC", copyName, [](const fs::path& at) { test::writeFile(at, "someone's notes"); }, false},
        {"not a rewrite's name", ".notes.burlix-metadata.flac", [&](const fs::path& at) { fs::copy_file(clip, at); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path leftover = folder / c.fileName;
        c.make(leftover);
        ClipMetadataSync::removeLeftoverCopies(folder);
        EXPECT_EQ(!fs::exists(leftover), c.removed);
        EXPECT_TRUE(fs::exists(clip));
        fs::remove(leftover);
    }
    ClipMetadataRecovery::folderOverride.reset();
}

}  // namespace
}  // namespace clip_metadata_rewrite_crash_tests
}  // namespace burlix
