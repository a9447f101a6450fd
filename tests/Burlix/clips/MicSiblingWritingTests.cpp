// Sibling clips from spool checkpoints, judged by the outside tools (flac, metaflac, jq,
// getfattr and plistutil), their replay after crashes at the steps that matter (a helper process
// killed there), a clip that moves under the write, and checkpoints that are not what they claim.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Burlix/audio/InputGateOffset.h"
#include "Burlix/clips/MicSiblingRecorder.h"
#include "Burlix/clips/MicSiblings.h"
#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/AudioHash.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Files.h"
#include "Platform/XAttr.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace mic_sibling_writing_tests {
namespace {

namespace fs = std::filesystem;
using test::HelperProcess;
using test::quoted;

constexpr double clipRate = 44'100;
constexpr std::size_t margin = 13'230;
const Uuid detection = *Uuid::parse("0B5E1D6A-2F4C-4E8B-9A37-5C1D2E3F4A5B");
const Uuid captureID = *Uuid::parse("7C0A4F2E-9D1B-4C3A-8E5F-6A7B8C9D0E1F");

std::string toolOutput(const std::string& command) {
    const test::ToolResult result = test::runTool(command);
    return result.exitCode == 0 ? result.output : std::string();
}
std::string jq(const std::string& filter, const fs::path& file) {
    std::string out = toolOutput("jq -c " + quoted(fs::path(filter)) + " " + quoted(file));
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A clip of broadband clicks (decaying noise bursts) over faint noise, as mouth noises are.
std::vector<float> clicks(std::size_t count) {
    std::vector<float> samples(count);
    std::uint32_t state = 7;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        samples[i] = (float(state >> 8) / 16777216.0f - 0.5f) * (0.05f + std::exp(-float(i % 11025) / 400.0f));
    }
    return samples;
}

InputDevice mic(const std::string& name, const std::string& uid) {
    InputDevice device;
    device.name = name;
    device.uid = uid;
    device.transport = "usb";
    return device;
}

// A saved clip with tags, its metadata, and the services a sibling write uses (the clip index
// answers from `moves`).
struct Writing {
    fs::path root = TestRun::home() / ("clips-" + Uuid::random().uuidString());
    fs::path spool = CaptureSpool::folder(root);
    fs::path clip = root / "2025-01-02" / "pop 12.flac";
    std::vector<float> samples = clicks(44'100);
    SavedPopMetadata metadata;
    std::map<fs::path, fs::path> moves;
    std::vector<fs::path> observed;
    MicSiblingWriteServices services;
    test::InstalledClipLocks locks{[this](const fs::path& at) { return current(at); }};

    // A new clip, or (for a helper) the clip a parent made under `existingRoot`.
    explicit Writing(std::optional<fs::path> existingRoot = std::nullopt) {
        metadata.detectionID = detection;
        metadata.preTriggerSeconds = 0.35;
        metadata.inputDevice = mic("MacBook Microphone", "builtin-mic");
        if (existingRoot) {
            root = *existingRoot;
            spool = CaptureSpool::folder(root);
            clip = root / "2025-01-02" / "pop 12.flac";
        } else {
            fs::create_directories(clip.parent_path());
            test::requireUserXattrs(root);
            EXPECT_TRUE(FLACWriter::writeMono(samples, 44'100, clip));
            fs::create_directories(CaptureLayout::metadataURL(clip).parent_path());
            test::writeFile(CaptureLayout::metadataURL(clip), json::Value{{"detectionID", detection.uuidString()}}.dump());
            setClipTags({{"Red", 6}, {"Korvath", 1}, {"Followup", 0}});
        }
        services = MicSiblingWriteServices::standard();
        services.current = [this](const fs::path& at) { return current(at); };
        services.save.observeTags = [this](const fs::path& at) { observed.push_back(at); };
    }

    fs::path current(const fs::path& at) const {
        auto moved = moves.find(at);
        return moved == moves.end() ? at : moved->second;
    }
    void setClipTags(const std::vector<FinderTags::Tag>& tags) {
        ASSERT_TRUE(XAttr::set(clip, FinderTags::attributeName, *FinderTags::encode(tags)));
    }
    MicSiblingRequest request() const { return {clip, metadata, samples, clipRate, 100.0}; }

    // The sibling window at 44.1 kHz: the clip heard `delay` samples later, with margins.
    std::vector<float> window(std::size_t delay) const {
        std::vector<float> heard(samples.size() + 2 * margin, 0.0f);
        for (std::size_t i = 0; i < samples.size() && margin + delay + i < heard.size(); ++i) heard[margin + delay + i] = samples[i];
        return heard;
    }
    fs::path siblings() const { return clip.parent_path() / "Siblings"; }
};

TEST(MicSiblingWriting, SiblingClipsAreAlignedTaggedAndDescribedForTheTools) {
    Writing w;
    std::vector<MicSiblingSnapshot> snapshots{
        // A 48 kHz microphone that opened late: zeros at first, marked incomplete.
        {mic("Studio Mic", "usb-1"), 48'000, std::vector<float>(76'800, 0.0f), true},
        // A second microphone of the same name, 44.1 kHz, hearing the clip 5 ms later.
        {mic("Studio Mic", "usb-2"), 44'100, w.window(221), false},
    };
    for (std::size_t i = 40'000; i < 76'800; ++i) snapshots[0].samples[i] = w.samples[(i * 44'100 / 48'000) % w.samples.size()] * 0.5f;

    auto checkpoints = MicSiblingRecorder::checkpoint(snapshots, captureID, w.spool);
    ASSERT_TRUE(checkpoints);
    ASSERT_EQ(checkpoints->size(), 2u);
    const MicSiblingCheckpoint& late = (*checkpoints)[0];
    EXPECT_EQ(late.pcm, captureID.uuidString() + "-sibling-" + late.id.uuidString() + ".pcm");
    EXPECT_EQ(fs::file_size(w.spool / late.pcm), 76'800u * 4);
    EXPECT_TRUE(late.incomplete);
    EXPECT_EQ(late.sampleRate, 48'000);

    ASSERT_TRUE(MicSiblingRecorder::writeCheckpoints(*checkpoints, w.request(), w.spool, w.services));
    const fs::path first = w.siblings() / "pop 12 \u00B7 Studio Mic.flac";
    const fs::path second = w.siblings() / "pop 12 \u00B7 Studio Mic (2).flac";
    EXPECT_EQ(MicSiblings::siblings(w.clip), (std::vector<fs::path>{second, first}));
    EXPECT_EQ(w.observed, (std::vector<fs::path>{first, second}));

    for (const fs::path& sibling : {first, second}) {
        SCOPED_TRACE(sibling.filename().string());
        EXPECT_TRUE(test::flacAccepts(sibling));
        EXPECT_EQ(toolOutput("metaflac --show-sample-rate " + quoted(sibling)), "44100\n");
        EXPECT_EQ(toolOutput("metaflac --show-total-samples " + quoted(sibling)), "44100\n");
        // The starting comments pass the privacy gate (the device's and the clip's names stay
        // out of the file), followed by the composed metadata.
        const std::vector<std::string> comments = test::metaflacTags(sibling);
        ASSERT_EQ(comments.size(), 8u) << ::testing::PrintToString(comments);
        EXPECT_EQ(comments[0], "ENCODER=Burlix");
        EXPECT_EQ(comments[1], "BURLIX_INPUT_TRANSPORT=usb");
        EXPECT_EQ(comments[2], sibling == first ? "BURLIX_INPUT_SAMPLE_RATE=48000" : "BURLIX_INPUT_SAMPLE_RATE=44100");
        EXPECT_TRUE(comments[3].starts_with("BURLIX_METADATA_JSON={")) << comments[3];
        EXPECT_EQ(comments[4], "BURLIX_EMBED_VERSION=1");
        EXPECT_EQ(comments[5], "BURLIX_INPUT_DEVICE_KEY=" + InputGateOffset::nameIdentity("Studio Mic"));
        EXPECT_EQ(comments[6], "BURLIX_VERDICT_TAGS=Followup,Red");
        EXPECT_EQ(comments[7], "BURLIX_SPEECH_DETECTED=no");
        EXPECT_EQ(toolOutput("metaflac --show-tag=BURLIX_METADATA_JSON " + quoted(sibling) +
                             " | sed 's/^BURLIX_METADATA_JSON=//' | jq -c '.primary.verdictTags'"),
                  "[\"Followup\",\"Korvath\",\"Red\"]\n")
            << "the primary's labels: all its approved tags";
        EXPECT_EQ(test::readFile(sibling).find("Studio Mic"), std::string::npos);

        // The clip's verdict tags, then its personal tags; never its other tags.
        const std::string tags = toolOutput("getfattr --absolute-names --only-values -n "
                                            "'user.com.apple.metadata:_kMDItemUserTags' " +
                                            quoted(sibling) + " | plistutil -i - -f xml");
        const auto red = tags.find("<string>Red\n6</string>");
        const auto followup = tags.find("<string>Followup</string>");
        EXPECT_NE(red, std::string::npos) << tags;
        EXPECT_NE(followup, std::string::npos) << tags;
        EXPECT_LT(red, followup);
        EXPECT_EQ(tags.find("Korvath"), std::string::npos);
    }

    const fs::path firstSidecar = CaptureLayout::metadataURL(first);
    const fs::path secondSidecar = CaptureLayout::metadataURL(second);
    EXPECT_EQ(jq(".siblingOf", firstSidecar),
              R"({"clip":"pop 12.flac","detectionID":")" + detection.uuidString() +
                  R"(","inputDevice":{"name":"MacBook Microphone","transport":"usb","uid":"builtin-mic"}})");
    EXPECT_EQ(jq(".captureJournalID", firstSidecar), "\"" + late.id.uuidString() + "\"");
    EXPECT_EQ(jq(".captureCheckpointIncomplete", firstSidecar), "true");
    EXPECT_EQ(jq(".inputSampleRate", firstSidecar), "48000");
    EXPECT_EQ(jq(".inputDevice.uid", firstSidecar), "\"usb-1\"");
    EXPECT_EQ(jq(".captureCheckpointIncomplete", secondSidecar), "null");
    EXPECT_EQ(jq(".alignment | [.method, .offsetSeconds == 0.00501, .correlation == 1]", secondSidecar),
              R"(["xcorr",true,true])");
    EXPECT_EQ(jq(".audioSHA256 | length", secondSidecar), "64");
    EXPECT_EQ(jq(".tagHistory[0].source", secondSidecar), "\"scan\"");

    // Aligned: the clip's sound lies on the same samples in both files.
    EXPECT_EQ(*AudioHash::decode24(second), *AudioHash::decode24(w.clip));
    // Nothing is left in staging.
    EXPECT_TRUE(fs::is_empty(w.siblings() / ".capture-staging"));
}

TEST(MicSiblingWriting, ASilentSiblingIsAlignedByTheClock) {
    Writing w;
    const std::vector<MicSiblingSnapshot> snapshots{{mic("Desk", "desk"), 44'100, std::vector<float>(70'560, 0.0f), false}};
    auto checkpoints = MicSiblingRecorder::checkpoint(snapshots, captureID, w.spool);
    ASSERT_TRUE(checkpoints);
    ASSERT_TRUE(MicSiblingRecorder::writeCheckpoints(*checkpoints, w.request(), w.spool, w.services));
    const fs::path sidecar = CaptureLayout::metadataURL(w.siblings() / "pop 12 \u00B7 Desk.flac");
    EXPECT_EQ(jq(".alignment | [.method, .offsetSeconds == 0, .correlation == 0]", sidecar), R"(["clock",true,true])");
}

TEST(MicSiblingWriting, AReplayWritesNothingTwiceAndCompletesAMissingClip) {
    Writing w;
    const std::vector<MicSiblingSnapshot> snapshots{{mic("Desk", "desk"), 44'100, w.window(0), false}};
    auto checkpoints = MicSiblingRecorder::checkpoint(snapshots, captureID, w.spool);
    ASSERT_TRUE(checkpoints);
    // A sidecar past 8 MiB is never read, even when it names this checkpoint.
    const fs::path huge = w.siblings() / ".metadata" / "huge.json";
    fs::create_directories(huge.parent_path());
    test::writeFile(huge, R"({"captureJournalID":")" + (*checkpoints)[0].id.uuidString() + "\"" +
                              std::string(8 * 1024 * 1024, ' ') + "}");
    ASSERT_TRUE(MicSiblingRecorder::writeCheckpoints(*checkpoints, w.request(), w.spool, w.services));
    const fs::path sibling = w.siblings() / "pop 12 \u00B7 Desk.flac";
    EXPECT_FALSE(fs::exists(w.siblings() / "huge.flac"));
    const std::string sidecar = test::readFile(CaptureLayout::metadataURL(sibling));

    ASSERT_TRUE(MicSiblingRecorder::writeCheckpoints(*checkpoints, w.request(), w.spool, w.services));
    EXPECT_EQ(MicSiblings::siblings(w.clip), std::vector<fs::path>{sibling}) << "no second sibling";

    // The sidecar without its clip: the clip comes back under the sidecar's name.
    fs::remove(sibling);
    ASSERT_TRUE(MicSiblingRecorder::writeCheckpoints(*checkpoints, w.request(), w.spool, w.services));
    EXPECT_TRUE(test::flacAccepts(sibling));
    EXPECT_EQ(test::readFile(CaptureLayout::metadataURL(sibling)), sidecar) << "the sidecar is not rewritten";
}

TEST(MicSiblingWriting, AClipMovedAfterItWasLocatedFailsAndWritesNothing) {
    Writing w;
    const std::vector<MicSiblingSnapshot> snapshots{{mic("Desk", "desk"), 44'100, w.window(0), false}};
    auto checkpoints = MicSiblingRecorder::checkpoint(snapshots, captureID, w.spool);
    ASSERT_TRUE(checkpoints);
    // The index learns of the move only once the write holds the old folder's lock.
    const fs::path elsewhere = w.clip.parent_path() / "Rejected" / w.clip.filename();
    fs::create_directories(elsewhere.parent_path());
    w.services.current = [](const fs::path& at) { return at; };
    w.moves[w.clip] = elsewhere;
    auto written = MicSiblingRecorder::writeCheckpoints(*checkpoints, w.request(), w.spool, w.services);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), ClipFileError::file(ClipFileError::fileWriteUnknown));
    EXPECT_FALSE(fs::exists(w.siblings() / "pop 12 \u00B7 Desk.flac"));
    EXPECT_FALSE(fs::exists(w.siblings() / ".metadata" / "pop 12 \u00B7 Desk.json"));
}

TEST(MicSiblingWriting, CheckpointsThatAreNotWhatTheyClaimAreRefusedBeforeReading) {
    Writing w;
    const std::vector<MicSiblingSnapshot> snapshots{{mic("Desk", "desk"), 44'100, w.window(0), false}};
    auto made = MicSiblingRecorder::checkpoint(snapshots, captureID, w.spool);
    ASSERT_TRUE(made);
    const MicSiblingCheckpoint good = made->front();
    const ClipFileError corrupt = ClipFileError::file(ClipFileError::fileReadCorruptFile);

    struct Case {
        const char* name;
        std::function<void(MicSiblingCheckpoint&)> spoil;
        ClipFileError error;
    };
    const fs::path outside = w.root / "outside.pcm";
    test::writeFile(outside, std::string(400, '\0'));
    const Case cases[] = {
        {"empty name", [](MicSiblingCheckpoint& c) { c.pcm = ""; }, corrupt},
        {"dot", [](MicSiblingCheckpoint& c) { c.pcm = "."; }, corrupt},
        {"dot dot", [](MicSiblingCheckpoint& c) { c.pcm = ".."; }, corrupt},
        {"a path", [](MicSiblingCheckpoint& c) { c.pcm = "../outside.pcm"; }, corrupt},
        {"root", [](MicSiblingCheckpoint& c) { c.pcm = "/"; }, corrupt},
        {"NUL", [](MicSiblingCheckpoint& c) { c.pcm = std::string("a\0b", 3); }, corrupt},
        {"rate NaN", [](MicSiblingCheckpoint& c) { c.sampleRate = std::nan(""); }, corrupt},
        {"rate zero", [](MicSiblingCheckpoint& c) { c.sampleRate = 0; }, corrupt},
        {"rate infinite", [](MicSiblingCheckpoint& c) { c.sampleRate = INFINITY; }, corrupt},
        {"missing", [](MicSiblingCheckpoint& c) { c.pcm = "gone.pcm"; }, ClipFileError::posix(ENOENT)},
        // Longer than the window (1.6 s) plus 1 s at its claimed rate: not read at all.
        {"too long for its rate", [](MicSiblingCheckpoint& c) { c.sampleRate = 20'000; }, ClipFileError::posix(EFBIG)},
        {"a link", [&](MicSiblingCheckpoint& c) {
             c.pcm = "link.pcm";
             fs::create_symlink(outside, w.spool / c.pcm);
         }, ClipFileError::posix(ELOOP)},
    };
    MicSiblingRequest noRate = w.request();
    noRate.sampleRate = std::nan("");
    EXPECT_EQ(MicSiblingRecorder::writeCheckpoints(*made, noRate, w.spool, w.services).error(), corrupt) << "a clip rate of NaN";

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicSiblingCheckpoint spoiled = good;
        c.spoil(spoiled);
        // A spoiled checkpoint stops the ones after it.
        const std::vector<MicSiblingCheckpoint> list{spoiled, good};
        auto written = MicSiblingRecorder::writeCheckpoints(list, w.request(), w.spool, w.services);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), c.error);
        EXPECT_FALSE(fs::exists(w.siblings()));
    }
}

// --- crashes -----------------------------------------------------------------------------------

// Stops this helper (tells the parent, then waits to be killed) right after the sidecar of a
// sibling is in place, or right after the sibling is linked.
SystemCallOverride stoppingAt(const std::string& point) {
    return SystemCallOverride([point](SystemCalls& calls) {
        if (point == "after-sidecar") {
            calls.rename = [real = calls.rename](const char* from, const char* to) {
                const int result = real(from, to);
                if (std::string_view(to).find("/Siblings/.metadata/") != std::string_view::npos) {
                    HelperProcess::signalParentAndWait();
                }
                return result;
            };
        } else {
            calls.fsyncDirectory = [real = calls.fsyncDirectory](int fd) {
                const int result = real(fd);
                std::error_code error;
                const fs::path link = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
                if (!error && link.filename() == "Siblings") HelperProcess::signalParentAndWait();
                return result;
            };
        }
    });
}

// The helper writes the siblings of a clip the parent prepared: arguments are the clip root, the
// checkpoint list as JSON and the stop point.
const bool registered = HelperProcess::add("mic-sibling-crash", [](const std::vector<std::string>& arguments) {
    Writing w{fs::path(arguments.at(0))};
    std::vector<MicSiblingCheckpoint> checkpoints;
    const json::Value list = *json::parse(arguments.at(1));
    for (const json::Value& item : list) checkpoints.push_back(*MicSiblingCheckpoint::fromJSON(item));
    const auto stop = stoppingAt(arguments.at(2));
    (void)MicSiblingRecorder::writeCheckpoints(checkpoints, w.request(), w.spool, w.services);
    return 4;  // the stop point was never reached
});

TEST(MicSiblingWriting, AReplayAfterACrashCompletesWhatTheCrashLeft) {
    ASSERT_TRUE(registered);
    for (const std::string point : {"after-sidecar", "after-link"}) {
        SCOPED_TRACE(point);
        Writing w;
        const std::vector<MicSiblingSnapshot> snapshots{{mic("Desk", "desk"), 44'100, w.window(0), false}};
        auto checkpoints = MicSiblingRecorder::checkpoint(snapshots, captureID, w.spool);
        ASSERT_TRUE(checkpoints);
        json::Value list = json::Value::array();
        for (const MicSiblingCheckpoint& checkpoint : *checkpoints) list.push_back(checkpoint.toJSON());

        HelperProcess helper("mic-sibling-crash", {w.root.string(), list.dump(), point});
        ASSERT_TRUE(helper.started());
        ASSERT_TRUE(helper.waitForSignal()) << "the helper ended with status " << helper.wait();
        ASSERT_TRUE(helper.kill());

        const fs::path sibling = w.siblings() / "pop 12 \u00B7 Desk.flac";
        const fs::path sidecar = CaptureLayout::metadataURL(sibling);
        ASSERT_TRUE(fs::exists(sidecar));
        EXPECT_EQ(fs::exists(sibling), point == "after-link");
        const std::string sidecarBefore = test::readFile(sidecar);

        ASSERT_TRUE(MicSiblingRecorder::writeCheckpoints(*checkpoints, w.request(), w.spool, w.services));
        EXPECT_TRUE(test::flacAccepts(sibling));
        EXPECT_EQ(test::readFile(sidecar), sidecarBefore) << "the sidecar stays as the crash left it";
        EXPECT_EQ(MicSiblings::siblings(w.clip), std::vector<fs::path>{sibling});
        EXPECT_EQ(w.observed, std::vector<fs::path>{sibling}) << "the tag history is recorded";
        EXPECT_FALSE(fs::exists(w.siblings() / ".capture-staging" / ((*checkpoints)[0].id.uuidString() + ".flac")))
            << "staging leftovers are removed";
    }
}

}  // namespace
}  // namespace mic_sibling_writing_tests
}  // namespace burlix
