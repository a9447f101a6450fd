#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "Burlix/clips/PopAudioPipeline.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Clock.h"
#include "Platform/Text.h"

namespace burlix {
namespace pop_audio_pipeline_naming_tests {
namespace {

namespace fs = std::filesystem;
using Capture = PopAudioPipeline::PendingCapture;

// Stand-ins for the naming services that show each input in the name: the detection time in
// Unix seconds, the sound, then the confidence in whole per cent or the template mark.
std::string testClipName(std::string_view sound, Clock::Date date, std::optional<float> confidence, bool korvath) {
    std::string name = std::to_string(static_cast<long long>(unixSeconds(date))) + " " + std::string(sound);
    if (confidence && std::isfinite(*confidence)) {
        name += " " + std::to_string(static_cast<int>(std::lround(*confidence * 100))) + "%";
    } else if (korvath) {
        name += " korvath";
    }
    return name;
}

struct NamingFixture {
    fs::path root = TestRun::home() / "Documents" / "Roviro Clips";
    fs::path warehouse = TestRun::home() / "Documents" / "Roviro Warehouse";
    Clock::Date detectedAt = *dateFromUnixSeconds(1'767'366'245);  // 2026-01-02 15:04:05 UTC
    std::string day = text::dayString(detectedAt, text::Zone::local);
    std::map<fs::path, fs::path> moved;  // recorded clip → where locate finds it now
    PopAudioPipeline::NamingServices services;

    NamingFixture() {
        fs::create_directories(root);
        services.clipName = testClipName;
        services.shadowSoundFolder = [](std::string_view name) {
            return name.empty() ? std::string("%empty") : "[" + std::string(name) + "]";
        };
        services.locate = [this](const fs::path& clip, std::optional<Uuid>) {
            auto found = moved.find(clip);
            return found == moved.end() ? clip : found->second;
        };
        services.missedLookbackSeconds = [] { return 6.0; };
    }
    Capture capture(std::optional<std::string> sound) const {
        Capture capture;
        capture.source = PopEventSource::roviro;
        capture.detectedAt = detectedAt;
        capture.sound = std::move(sound);
        return capture;
    }
    static void touch(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }
};

TEST(PopAudioPipelineNaming, FolderAndNameRules) {
    NamingFixture f;
    const std::string t = "1767366245";
    struct Case {
        const char* name;
        std::function<void(Capture&)> adjust;
        std::optional<std::string> sound;
        std::optional<bool> korvathAgrees;
        fs::path expected;  // relative to the root, or to the warehouse when `inWarehouse`
        bool inWarehouse = false;
    };
    auto none = [](Capture&) {};
    const Case cases[] = {
        {"a pop with a paired Roviro result is routine",
         [](Capture& c) {
             c.pairedRoviro = PairedRoviroInfo{};
             c.confidence = 0.87f;
         },
         std::nullopt, std::nullopt, fs::path(f.day) / "Routine" / (t + " pop 87%.flac")},
        {"a pop the template recogniser agrees with is routine", none, std::nullopt, true,
         fs::path(f.day) / "Routine" / (t + " pop.flac")},
        {"a pop it disagrees with stays in the day folder", none, std::nullopt, false, fs::path(f.day) / (t + " pop.flac")},
        {"a named sound confirmed by pairing is routine", [](Capture& c) { c.pairedRoviro = PairedRoviroInfo{}; },
         "cluck", std::nullopt, fs::path(f.day) / "Routine" / (t + " cluck.flac")},
        {"the recognition confidence names a capture without its own",
         [](Capture& c) {
             c.recognition = PopRecognitionDiagnostics{};
             c.recognition->confidence = 0.5f;
         },
         "cluck", std::nullopt, fs::path(f.day) / (t + " cluck 50%.flac")},
        {"a template pop without confidence is marked", [](Capture& c) { c.source = PopEventSource::native; },
         std::nullopt, std::nullopt, fs::path(f.day) / (t + " pop korvath.flac")},
        {"rejected", none, "cluck-rejected", std::nullopt, fs::path(f.day) / "Rejected" / (t + " cluck.flac")},
        {"blocked", none, "hiss-blocked", std::nullopt, fs::path(f.day) / "Blocked" / (t + " hiss.flac")},
        {"shadow double", none, "pop-shadowdouble", std::nullopt, fs::path(f.day) / "Shadow Doubles" / (t + " pop.flac")},
        {"a speech dropout stays under the root", none, "speech-dropout", std::nullopt,
         fs::path(f.day) / "Speech Dropouts" / (t + " speech dropout.flac")},
        {"a shadow sound named background stays under the root",
         [](Capture& c) { c.shadowSound = ShadowSoundCapture{"m", "d", false}; }, "background", std::nullopt,
         fs::path(f.day) / "Shadow Sounds" / "[background]" / (t + " [background].flac")},
        {"a shadow sound without a sound is a pop", [](Capture& c) { c.shadowSound = ShadowSoundCapture{"m", "d", false}; },
         std::nullopt, std::nullopt, fs::path(f.day) / "Shadow Sounds" / "[pop]" / (t + " [pop].flac")},
        {"a speech sample waits in the warehouse", none, "speech-sample", std::nullopt,
         fs::path(f.day) / "Speech Samples" / ".pending" / (t + " speech sample.flac"), true},
        {"background goes to the warehouse", none, "background", std::nullopt,
         fs::path(f.day) / "Background" / (t + " background.flac"), true},
        {"quiet goes to the warehouse", none, "quiet", std::nullopt, fs::path(f.day) / "Quiet" / (t + " quiet.flac"), true},
        {"a warehouse sample is named after its trigger label",
         [](Capture& c) {
             c.harvest = HarvestInfo{};
             c.harvest->trigger = "pop";
             c.harvest->confidence = 0.25f;
             c.harvest->top = {{"hiss", 0.75f}};
         },
         "background", std::nullopt, fs::path(f.day) / "Background" / (t + " [pop] 25%.flac"), true},
        {"or after its first top label that is a sound name",
         [](Capture& c) {
             c.harvest = HarvestInfo{};
             c.harvest->trigger = "Not A Sound";
             c.harvest->top = {{"Speech!", 0.9f}, {"hiss", 0.75f}};
         },
         "background", std::nullopt, fs::path(f.day) / "Background" / (t + " [hiss] 75%.flac"), true},
        {"a missed call without a press time is named after the lookback", none, "missed", std::nullopt,
         fs::path(f.day) / "Missed" / "1767366251 missed" / "full clip.flac"},
        {"a missed call with a press time is named after it",
         [](Capture& c) { c.missedPressedAt = *dateFromUnixSeconds(1'767'366'300); }, "missed", std::nullopt,
         fs::path(f.day) / "Missed" / "1767366300 missed" / "full clip.flac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture = f.capture(c.sound);
        c.adjust(capture);
        const auto place = PopAudioPipeline::placeClip(capture, c.korvathAgrees, f.root, f.services);
        ASSERT_TRUE(place.has_value());
        const fs::path base = c.inWarehouse ? f.warehouse : f.root;
        EXPECT_EQ(place->clip, base / c.expected);
        EXPECT_EQ(place->sidecar, place->clip.parent_path() / ".metadata" / place->clip.filename().replace_extension(".json"));
        if (capture.harvest) {
            EXPECT_FALSE(capture.destination.has_value());
        } else if (!c.inWarehouse) {
            EXPECT_EQ(capture.destination, c.expected.string());
        }
    }
}

TEST(PopAudioPipelineNaming, CollisionsTakeTheNextFreeNumber) {
    NamingFixture f;
    const std::string t = "1767366245";
    const fs::path routine = f.root / f.day / "Routine";
    std::vector<fs::path> places;
    for (int index = 0; index < 3; ++index) {
        Capture capture = f.capture(std::nullopt);
        capture.pairedRoviro = PairedRoviroInfo{};
        capture.confidence = 0.87f;
        const auto place = PopAudioPipeline::placeClip(capture, std::nullopt, f.root, f.services);
        ASSERT_TRUE(place.has_value());
        places.push_back(place->clip);
        NamingFixture::touch(place->clip);
    }
    EXPECT_EQ(places, (std::vector<fs::path>{routine / (t + " pop 87%.flac"), routine / (t + " pop 87% (2).flac"),
                                             routine / (t + " pop 87% (3).flac")}));

    // A folder in the way counts, and so does a sidecar alone: another capture's save under way
    // or cut short, or a clip removed without it; a save there would be refused.
    fs::create_directories(f.root / f.day / "Rejected" / (t + " cluck.flac"));
    NamingFixture::touch(f.root / f.day / "Rejected" / ".metadata" / (t + " cluck (2).json"));
    Capture rejected = f.capture("cluck-rejected");
    EXPECT_EQ(PopAudioPipeline::placeClip(rejected, std::nullopt, f.root, f.services)->clip,
              f.root / f.day / "Rejected" / (t + " cluck (3).flac"));

    // Missed calls number their folders, without an extension.
    for (const char* expected : {"1767366251 missed", "1767366251 missed (2)"}) {
        Capture missed = f.capture("missed");
        const auto place = PopAudioPipeline::placeClip(missed, std::nullopt, f.root, f.services);
        ASSERT_TRUE(place.has_value());
        EXPECT_EQ(place->clip, f.root / f.day / "Missed" / expected / "full clip.flac");
        NamingFixture::touch(place->clip);
    }
}

TEST(PopAudioPipelineNaming, ARecordedDestinationIsKeptFollowedOrRefused) {
    NamingFixture f;
    const std::string t = "1767366245";
    const std::string recorded = f.day + "/" + t + " pop.flac";
    // The same capture saved again goes to its own clip even though that name is now taken.
    NamingFixture::touch(f.root / recorded);
    Capture again = f.capture(std::nullopt);
    again.destination = recorded;
    auto place = PopAudioPipeline::placeClip(again, std::nullopt, f.root, f.services);
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->clip, f.root / recorded);
    EXPECT_EQ(again.destination, recorded);

    // A clip moved into Routine since is followed, and the destination updated.
    const std::string movedTo = f.day + "/Routine/" + t + " pop.flac";
    f.moved[f.root / recorded] = f.root / movedTo;
    Capture moved = f.capture(std::nullopt);
    moved.destination = recorded;
    place = PopAudioPipeline::placeClip(moved, std::nullopt, f.root, f.services);
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->clip, f.root / movedTo);
    EXPECT_EQ(moved.destination, movedTo);

    // Destinations that leave the root fail before anything is written.
    fs::create_directories(TestRun::home() / "elsewhere");
    fs::create_symlink(TestRun::home() / "elsewhere", f.root / "link");
    for (const char* escaping : {"../outside.flac", "2026-01-02/../../outside.flac", "..", ".", "", "link/clip.flac"}) {
        SCOPED_TRACE(escaping);
        Capture capture = f.capture(std::nullopt);
        capture.destination = escaping;
        const auto refused = PopAudioPipeline::placeClip(capture, std::nullopt, f.root, f.services);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), ClipFileError::file(ClipFileError::fileReadCorruptFile));
        EXPECT_EQ(capture.destination, escaping);
    }
    EXPECT_FALSE(fs::exists(f.root.parent_path() / "outside.flac"));
}

}  // namespace
}  // namespace pop_audio_pipeline_naming_tests
}  // namespace burlix
