// Detection over sets of candidate clips (no files needed), the eligibility of groups with marks,
// and the family snapshot's conflicts over real clips with tags.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/DuplicateDoublesInternal.h"
#include "tests/Burlix/clips/DuplicateDoublesFixture.h"
#include "tests/support/TestSupport.h"

namespace burlix::test {
namespace duplicate_doubles_detect_tests {
namespace {

namespace fs = std::filesystem;
using namespace duplicate_doubles_fixture;
using DuplicateDoubles::Clip;

const fs::path day = "/clips/2024-01-05";
constexpr const char* thirdCall = "33333333-3333-4333-8333-333333333333";

Clip clip(const std::string& name, const json::Value& sidecar) {
    return Clip{day / name, sidecar, sidecar["detectedAtSeconds"].get<double>(), sidecar["preTriggerSeconds"].get<double>(),
                sidecar["postTriggerSeconds"].get<double>()};
}

// A kept double's clip "a" and the separate capture "b" of its second call.
std::vector<Clip> pair() { return {clip("a.flac", doubleClip()), clip("b.flac", single(secondCall, 101.0, 0.5, 1.0))}; }

// A double split over two clips: "p1" (first call, 100.0 s) and "p2" (second call, gap 1.0 s).
std::vector<Clip> split() {
    json::Value first = single(firstCall, 100.0, 0.5, 2.0);
    first["sequence"] = {{"position", 1}, {"of", 2}, {"outcome", "completed"}};
    json::Value second = single(secondCall, 101.0, 1.5, 1.0);
    return {clip("p1.flac", first), clip("p2.flac", second)};
}

// A capture of the second call that no double claims is a split double's second half without
// a partner, which counts one more ambiguous case.
TEST(DuplicateDoublesDetect, ClipSetsGiveTheirGroupsAndAmbiguities) {
    const struct {
        const char* name;
        std::function<std::vector<Clip>()> clips;
        std::vector<std::string> groups;  // "keeper>retired,retired"
        std::int64_t ambiguous;
    } cases[] = {
        {"a double and a capture of its call", pair, {"a.flac>b.flac"}, 0},
        {"calls stored in reverse order",
         [] {
             auto clips = pair();
             auto calls = clips[0].json["sequence"]["calls"];
             clips[0].json["sequence"]["calls"] = json::Value::array({calls[1], calls[0]});
             return clips;
         },
         {"a.flac>b.flac"}, 0},
        {"positions 1 and 3",
         [] {
             auto clips = pair();
             clips[0].json["sequence"]["calls"][1]["position"] = 3;
             return clips;
         },
         {}, 2},
        {"a gap of exactly 2.0 s",
         [] {
             auto clips = pair();
             clips[0].post = 3.0;
             clips[0].json["sequence"]["calls"][1]["detectedAtSeconds"] = 102.0;
             clips[1].at = 102.0;
             clips[1].json["detectedAtSeconds"] = 102.0;
             return clips;
         },
         {"a.flac>b.flac"}, 0},
        {"a gap over 2.0 s",
         [] {
             auto clips = pair();
             clips[0].post = 3.0;
             clips[0].json["sequence"]["calls"][1]["detectedAtSeconds"] = 102.01;
             return clips;
         },
         {}, 2},
        {"an outcome other than completed", [] {
             auto clips = pair();
             clips[0].json["sequence"]["outcome"] = "abandoned";
             return clips;
         },
         {}, 1},
        {"no other capture of the calls", [] { return std::vector<Clip>{pair()[0]}; }, {}, 0},
        {"the capture in another folder",
         [] {
             auto clips = pair();
             clips[1].url = day / "Routine" / "b.flac";
             return clips;
         },
         {}, 1},
        {"another input device",
         [] {
             auto clips = pair();
             clips[1].json["inputDevice"] = {{"uid", "mic-2"}};
             return clips;
         },
         {}, 1},
        {"a model on one side only",
         [] {
             auto clips = pair();
             clips[1].json["modelName"] = "other";
             return clips;
         },
         {}, 1},
        {"two doubles claiming one capture",
         [] {
             auto clips = pair();
             Clip twin = clips[0];
             twin.url = day / "a2.flac";
             clips.push_back(twin);
             return clips;
         },
         {}, 2},
        {"a double split over two clips", split, {"p1.flac>p2.flac"}, 0},
        {"two first-call partners within 0.005 s",
         [] {
             auto clips = split();
             Clip twin = clips[0];
             twin.url = day / "p0.flac";
             twin.json["detectionID"] = thirdCall;
             twin.at = 100.004;
             clips.push_back(twin);
             return clips;
         },
         {}, 1},
        {"a first-call capture joins the double's group, and its split pass is skipped",
         [] {
             auto clips = pair();
             clips.push_back(split()[0]);
             clips.back().url = day / "p1.flac";
             return clips;
         },
         {"a.flac>b.flac,p1.flac"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto detection = DuplicateDoubles::detect(c.clips());
        std::vector<std::string> groups;
        for (const auto& group : detection.groups) {
            std::string text = group.keeper.url.filename().string() + ">";
            for (std::size_t i = 0; i < group.retired.size(); ++i) {
                text += (i ? "," : "") + group.retired[i].url.filename().string();
            }
            groups.push_back(text);
        }
        EXPECT_EQ(groups, c.groups);
        EXPECT_EQ(detection.ambiguous, c.ambiguous);
    }
}

TEST(DuplicateDoublesDetect, AGroupOfTheDoubleCarriesItsCallsAndIDs) {
    const auto detection = DuplicateDoubles::detect(pair());
    ASSERT_EQ(detection.groups.size(), 1u);
    const auto& group = detection.groups.front();
    EXPECT_EQ(group.times, (std::pair{100.0, 101.0}));
    EXPECT_EQ(group.ids, (std::pair<std::string, std::string>{firstCall, secondCall}));
    // A clip without a valid detection ID is named by its path's hash.
    Clip unnamed = pair()[1];
    unnamed.json.erase("detectionID");
    EXPECT_EQ(unnamed.id(), "h:" + DuplicateDoubles::hash(unnamed.url.string()));
}

TEST(DuplicateDoublesDetect, MarksAlreadyPresentDecideEligibility) {
    const auto group = DuplicateDoubles::detect(pair()).groups.front();
    const struct {
        const char* name;
        std::function<void(DuplicateDoubles::Group&)> change;
        bool eligible;
    } cases[] = {
        {"no marks", [](auto&) {}, true},
        {"retired marked for this keeper",
         [](DuplicateDoubles::Group& g) {
             g.retired[0].json["duplicateOf"] = firstCall;
             g.retired[0].json["duplicateRuleVersion"] = "horse-double-v1";
         },
         true},
        {"retired marked for another clip",
         [](DuplicateDoubles::Group& g) {
             g.retired[0].json["duplicateOf"] = thirdCall;
             g.retired[0].json["duplicateRuleVersion"] = "horse-double-v1";
         },
         false},
        {"retired marked under another rule",
         [](DuplicateDoubles::Group& g) {
             g.retired[0].json["duplicateOf"] = firstCall;
             g.retired[0].json["duplicateRuleVersion"] = "other";
         },
         false},
        {"keeper itself retired", [](DuplicateDoubles::Group& g) { g.keeper.json["duplicateOf"] = thirdCall; }, false},
    };
    for (const auto& c : cases) {
        DuplicateDoubles::Group changed = group;
        c.change(changed);
        EXPECT_EQ(DuplicateDoubles::eligible(changed), c.eligible) << c.name;
    }
}

TEST(DuplicateDoublesDetect, CandidatesComeOnlyFromTheirFoldersAndWholeSidecars) {
    TempDir temp{"candidates"};
    const DoubleDay d = writeDoubleDay(temp / "clips");
    writeClip(d.day / "Siblings", keptName, doubleClip(), {{"detectionID", firstCall}}, 2.5);
    json::Value noPost = single(thirdCall, 50.0, 0.5, 0.0);
    writeClip(d.day / "Routine", "horse_call-20240105-101503-000-0A1B2C40.flac", noPost, json::Value(), 0.5);
    json::Value pop = single("44444444-4444-4444-8444-444444444444", 60.0, 0.5, 0.5);
    pop["sound"] = "pop";
    writeClip(d.day / "Horse Singles", "horse_call-20240105-101504-000-0A1B2C41.flac", pop, json::Value(), 1.0);
    const auto scan = DuplicateDoubles::scan(d.day);
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->evidence.size(), 5u);
    const auto clips = scan->clips();
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].url, d.kept);
    EXPECT_EQ(clips[1].url, d.retired);
}

class DuplicateDoublesFamily : public ::testing::Test {
protected:
    void SetUp() override { requireUserXattrs(temp.path()); }
    TempDir temp{"family"};
    DoubleDay d = writeDoubleDay(temp / "clips");

    DuplicateDoubles::FamilySnapshot take() {
        auto scan = DuplicateDoubles::scan(d.day);
        EXPECT_TRUE(scan.has_value());
        const auto group = DuplicateDoubles::detect(scan->clips()).groups.at(0);
        auto snapshot = DuplicateDoubles::snapshot(group, *scan);
        EXPECT_TRUE(snapshot.has_value());
        return *snapshot;
    }
};

TEST_F(DuplicateDoublesFamily, DisagreeingVerdictTagsAreAConflict) {
    EXPECT_FALSE(take().conflict());
    setTags(d.retired, {{"Speech", 2}});
    EXPECT_FALSE(take().conflict()) << "a tag outside the verdicts never counts";
    setTags(d.kept, {{"Green", 2}});
    const auto snapshot = take();
    EXPECT_TRUE(snapshot.conflict());
    EXPECT_EQ(snapshot.tags.at(d.kept.string()), (std::vector<DuplicateDoubles::Tag>{{"Green", 2}}));
    setTags(d.retired, {{"Green", 2}, {"Speech", 2}});
    EXPECT_FALSE(take().conflict());
}

TEST_F(DuplicateDoublesFamily, ASiblingCopyJoinsThroughItsDetectionID) {
    json::Value sibling = single(secondCall, 101.0, 0.5, 1.0);
    sibling.erase("detectionID");
    sibling["siblingOf"] = {{"detectionID", firstCall}};
    sibling["detectionID"] = firstCall;
    writeClip(d.day / "Siblings", "horse_call-20240105-101500-000-0A1B2C3D \u00b7 mic.flac", sibling, json::Value(), 2.5);
    const auto snapshot = take();
    ASSERT_EQ(snapshot.urls.size(), 3u);
    ASSERT_EQ(snapshot.observations.size(), 3u);
    EXPECT_EQ(snapshot.observations[0].role, DuplicateDoubles::ObservationRole::micSibling);
    EXPECT_EQ(snapshot.observations[1].role, DuplicateDoubles::ObservationRole::primary);
    EXPECT_FALSE(snapshot.conflict());
    setTags(d.day / "Siblings" / "horse_call-20240105-101500-000-0A1B2C3D \u00b7 mic.flac", {{"Red", 6}});
    EXPECT_TRUE(take().conflict());
}

}  // namespace
}  // namespace duplicate_doubles_detect_tests
}  // namespace burlix::test
