#include "Burlix/clips/ClipComments.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/SidecarStore.h"
#include "Platform/FileComments.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace clip_comments_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string dot = " \xC2\xB7 ";

TEST(ClipComments, TheTextJoinsWhatTheSidecarSaysInItsOrder) {
    struct Case {
        const char* what;
        const char* sidecar;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {"nothing to say", R"({"finderComment":"old","shadow":{"model":"m"}})", std::nullopt},
        {"transcript only", R"({"transcript":"hello there"})", "\xE2\x80\x9Chello there\xE2\x80\x9D"},
        {"empty transcript", R"({"transcript":""})", std::nullopt},
        {"veto, shadow only, model before its first dot",
         R"({"speechVeto":{"vetoed":true},"shadow":{"live":false,"model":"big-2 \u00b7 v3 \u00b7 x"}})",
         "Blocked by speech" + dot + "Shadow only" + dot + "Shadow: big-2"},
        {"both models", R"({"shadow":{"live":true,"liveModel":"a \u00b7 1","model":"b"}})",
         "Live only" + dot + "Live: a" + dot + "Shadow: b"},
        {"shadow without a Boolean live", R"({"shadow":{"live":1,"liveModel":"a","model":"b"},"transcript":"t"})",
         "\xE2\x80\x9Ct\xE2\x80\x9D"},
        {"panns not an array hides valid sounds",
         R"({"panns":{"label":"Dog"},"sounds":[{"label":"Finger_snapping","confidence":0.5}],"transcript":"t"})",
         "\xE2\x80\x9Ct\xE2\x80\x9D"},
        {"sounds, underscores as spaces, half away from zero",
         R"({"sounds":[{"label":"Finger_snapping","confidence":0.125},{"label":"x"},{"label":"Tap","confidence":0.994}]})",
         "Finger snapping 13%, Tap 99%"},
        {"empty summaries still count, explanations in order",
         R"({"missed":{"summary":""},"pairedRoviro":{"summary":"P"},"roviroMiss":{"summary":"R"},"korvathMiss":{"summary":"K"}})",
         dot + "R" + dot + "K" + dot + "P"},
        {"wrong types are absent", R"({"missed":"x","speechVeto":{"vetoed":"yes"},"transcript":5})", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClipComments::commentText(json::parse(c.sidecar)), c.text) << c.what;
    }
}

// Clips that exist on disk, a fake file system that refuses chosen clips, a record of what was
// set and remembered.
struct SendFixture {
    test::TempDir dir;
    std::map<fs::path, std::string> set;
    std::map<fs::path, std::string> remembered;
    std::map<fs::path, int> refuse;  // clip → errno
    std::map<fs::path, fs::path> moves;

    ClipComments::Services services() {
        ClipComments::Services services;
        services.current = [this](const fs::path& clip) {
            const auto moved = moves.find(clip);
            return moved == moves.end() ? clip : moved->second;
        };
        services.setComment = [this](const fs::path& clip, std::string_view text) -> std::expected<void, PosixError> {
            if (const auto code = refuse.find(clip); code != refuse.end()) return std::unexpected(PosixError{code->second});
            set[clip] = std::string(text);
            return {};
        };
        services.remember = [this](const fs::path& sidecar, const std::string& text) {
            remembered[sidecar] = text;
            return true;
        };
        return services;
    }

    ClipComments::Item clip(const std::string& name) {
        fs::create_directories(dir.path() / "2026-01-02" / ".metadata");
        const fs::path audio = dir.path() / "2026-01-02" / (name + ".flac");
        test::writeFile(audio, "fLaC");
        return {audio, dir.path() / "2026-01-02" / ".metadata" / (name + ".json"), "text " + name};
    }
};

TEST(ClipComments, SendSetsEveryClipAndARefusalStopsOnlyThatClip) {
    SendFixture fixture;
    std::vector<ClipComments::Item> items;
    for (int index = 0; index < 41; ++index) items.push_back(fixture.clip("c" + std::to_string(index)));
    fixture.refuse[items[3].audio] = E2BIG;
    fixture.refuse[items[40].audio] = ENOSPC;

    const auto result = ClipComments::send(items, fixture.services());
    EXPECT_EQ(result.written, 39);
    EXPECT_EQ(result.failed, (std::vector<std::size_t>{3, 40}));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, "File comments: " + items[3].audio.filename().string() + ": " + PosixError{E2BIG}.describe())
        << "the clip's name, never its folders";
    EXPECT_EQ(fixture.set.size(), 39u);
    EXPECT_EQ(fixture.remembered.at(items[0].sidecar), "text c0");
    EXPECT_FALSE(fixture.remembered.contains(items[3].sidecar));
}

// A pass over every clip that a quit asks to stop sets no further comment.
TEST(ClipComments, SendAskedToStopSetsNoFurtherClip) {
    SendFixture fixture;
    const std::vector<ClipComments::Item> items{fixture.clip("a"), fixture.clip("b"), fixture.clip("c")};
    std::stop_source quit;
    auto services = fixture.services();
    services.remember = [&](const fs::path& sidecar, const std::string& text) {
        fixture.remembered[sidecar] = text;
        quit.request_stop();
        return true;
    };
    const auto result = ClipComments::send(items, services, quit.get_token());
    EXPECT_EQ(result.written, 1);
    EXPECT_EQ(fixture.set, (std::map<fs::path, std::string>{{items[0].audio, "text a"}}));
}

TEST(ClipComments, MovedProtectedAndMissingClipsAreFollowedOrDropped) {
    SendFixture fixture;
    auto moved = fixture.clip("moved");
    const auto there = fixture.clip("there");
    fixture.moves[moved.audio] = there.audio;
    fs::create_directories(fixture.dir.path() / ".untrimmed");
    test::writeFile(fixture.dir.path() / ".untrimmed" / "p.flac", "fLaC");
    const ClipComments::Item protectedClip{fixture.dir.path() / ".untrimmed" / "p.flac", fixture.dir.path() / "p.json", "p"};
    const ClipComments::Item missing{fixture.dir.path() / "gone.flac", fixture.dir.path() / "gone.json", "g"};

    const auto result = ClipComments::send({moved, protectedClip, missing}, fixture.services());
    EXPECT_EQ(result.written, 1);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(fixture.set, (std::map<fs::path, std::string>{{there.audio, "text moved"}}));
    EXPECT_EQ(fixture.remembered, (std::map<fs::path, std::string>{{there.sidecar, "text moved"}}));
}

TEST(ClipComments, CatchUpSetsChangedCommentsOnDiskAndSkipsUpToDateOnes) {
    test::TempDir dir;
    test::requireUserXattrs(dir.path());
    const fs::path day = dir.path() / "2026-01-02";
    fs::create_directories(day / ".metadata");
    const auto clipWith = [&](const std::string& name, const std::string& sidecar) {
        test::writeFile(day / (name + ".flac"), "fLaC");
        test::writeFile(day / ".metadata" / (name + ".json"), sidecar);
    };
    clipWith("new", R"({"transcript":"hi"})");
    clipWith("same", R"({"transcript":"hi","finderComment":"\u201chi\u201d"})");
    clipWith("damaged", R"({"transcript":)");
    test::writeFile(day / ".metadata" / "orphan.json", R"({"transcript":"x"})");

    auto services = ClipComments::Services::standard();
    services.current = [](const fs::path& clip) { return clip; };
    services.remember = [](const fs::path& sidecar, const std::string& text) {
        return SidecarStore::update(sidecar, false, [&](nlohmann::json& object) { object["finderComment"] = text; });
    };
    const auto first = ClipComments::apply(dir.path(), services);
    EXPECT_EQ(first.written, 1);
    EXPECT_FALSE(first.error);
    EXPECT_EQ(FileComments::get(day / "new.flac").value(), "\xE2\x80\x9Chi\xE2\x80\x9D");
    EXPECT_EQ(FileComments::get(day / "same.flac").value(), std::nullopt);
    EXPECT_EQ(json::parse(test::readFile(day / ".metadata" / "new.json")).value("finderComment", ""),
              "\xE2\x80\x9Chi\xE2\x80\x9D");
    EXPECT_EQ(ClipComments::apply(dir.path(), services).written, 0);  // now remembered: nothing to set
}

TEST(ClipComments, WrittenCommentsFlushTogetherAndRefusedOnesRetryFourTimesAtMost) {
    SendFixture fixture;
    std::vector<ClipComments::Item> items;
    for (int index = 0; index < 3; ++index) {
        items.push_back(fixture.clip("c" + std::to_string(index)));
        test::writeFile(items.back().sidecar, R"({"transcript":"t)" + std::to_string(index) + R"("})");
    }
    test::writeFile(items[2].sidecar, R"({"transcript":"t2","finderComment":"\u201ct2\u201d"})");  // already set
    fixture.refuse[items[1].audio] = ENOSPC;
    auto executor = std::make_shared<ManualExecutor>();
    ClipComments::Writer writer(executor, fixture.services());
    Log::Capture capture;

    writer.write("", items[0].audio, items[0].sidecar);  // nothing to say: nothing queued
    for (const auto& item : items) writer.write("stale text", item.audio, item.sidecar);
    executor->advance(14.9);
    EXPECT_TRUE(fixture.set.empty());
    executor->advance(0.2);
    // The text set is the sidecar's, composed at flush time.
    EXPECT_EQ(fixture.set, (std::map<fs::path, std::string>{{items[0].audio, "\xE2\x80\x9Ct0\xE2\x80\x9D"}}));
    for (int retry = 0; retry < 5; ++retry) executor->advance(60);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].starts_with("[Burlix] Finder comments: 1 not written (File comments: " +
                                     items[1].audio.filename().string() + ": ENOSPC"))
        << lines[0];
    for (const auto& line : lines) EXPECT_EQ(line.find(items[1].audio.parent_path().string()), std::string::npos) << line;
    EXPECT_TRUE(lines[0].ends_with("; retrying 1 in 60 s"));
    EXPECT_TRUE(lines[3].ends_with("; retrying 0 in 60 s"));
    EXPECT_EQ(fixture.set.size(), 1u);
}

// The batch delay a preference asks for: only a shorter one than the usual is taken, and the
// writer's next batch flushes after it.
TEST(ClipComments, APreferredBatchDelayShortensTheNextBatchOnly) {
    struct Case {
        const char* name;
        std::optional<UserDefaults::Value> stored;
        double seconds;
    };
    const Case cases[] = {
        {"none", std::nullopt, ClipComments::flushDelaySeconds},
        {"shorter", UserDefaults::Value(0.5), 0.5},
        {"a whole number", UserDefaults::Value(std::int64_t{2}), 2},
        {"zero", UserDefaults::Value(0.0), ClipComments::flushDelaySeconds},
        {"longer", UserDefaults::Value(60.0), ClipComments::flushDelaySeconds},
        {"text", UserDefaults::Value(std::string("1")), ClipComments::flushDelaySeconds},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserDefaults defaults;
        if (c.stored) {
            ASSERT_TRUE(defaults.set(ClipComments::flushDelayKey, *c.stored));
        }
        EXPECT_EQ(ClipComments::flushDelay(defaults), c.seconds);
    }

    SendFixture fixture;
    const ClipComments::Item item = fixture.clip("soon");
    test::writeFile(item.sidecar, R"({"transcript":"soon"})");
    auto executor = std::make_shared<ManualExecutor>();
    ClipComments::Writer writer(executor, fixture.services());
    writer.setFlushDelay(0.5);
    writer.write("soon", item.audio, item.sidecar);
    executor->advance(0.4);
    EXPECT_TRUE(fixture.set.empty());
    executor->advance(0.2);
    EXPECT_EQ(fixture.set.size(), 1u);
}

}  // namespace
}  // namespace clip_comments_tests
}  // namespace burlix
