#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Burlix/review/FalsePositiveLog.h"
#include "tests/Burlix/review/ReviewFixture.h"

namespace burlix {
namespace clip_lookup_tests {
namespace {

namespace fs = std::filesystem;
using FalsePositiveLog::ClipQuery;

constexpr double kNoon = 1772366400.0;  // 2026-03-01T12:00:00Z

Clock::Date at(double unix) { return *dateFromUnixSeconds(unix); }

class ClipLookupTest : public test::ReviewTest {
protected:
    void TearDown() override {
        FalsePositiveLog::indexLookup = {};
        ReviewTest::TearDown();
    }
    // A clip named as the saver names clips (the sound with spaces), with its sidecar.
    fs::path clip(const std::string& folder, const std::string& stem, json::Value sidecar) {
        if (!sidecar.contains("detectedAt")) sidecar["detectedAt"] = "2026-03-01T12:00:00Z";
        return writeClip(folder, stem, sidecar);
    }
    std::optional<fs::path> find(ClipQuery query) {
        query.clips = clipsRoot;
        return FalsePositiveLog::findClip(query);
    }
    ClipQuery query(const std::string& sound, double unix) {
        ClipQuery q;
        q.sound = sound;
        q.detectedAt = at(unix);
        return q;
    }
};

// The tolerance follows what the sidecar knows: 5 ms of exact seconds, 1 µs of a whole second.
TEST_F(ClipLookupTest, TimesMatchWithinTheirTolerance) {
    const fs::path exact = clip("2026-03-01", "2026-03-01 12-00-00 pop 90%", {{"detectedAtSeconds", kNoon + 0.25}});
    const fs::path whole = clip("2026-03-01", "2026-03-01 12-00-05 hiss", {{"sound", "hiss"}, {"detectedAt", "2026-03-01T12:00:05Z"}});
    struct Case {
        const char* name;
        std::string sound;
        double when;
        std::optional<fs::path> found;
    };
    const std::vector<Case> cases{
        {"exact", "pop", kNoon + 0.25, exact},
        {"4 ms off", "pop", kNoon + 0.254, exact},
        {"6 ms off", "pop", kNoon + 0.256, std::nullopt},
        {"a missing sound is a pop, not a hiss", "hiss", kNoon + 0.25, std::nullopt},
        {"the whole second", "hiss", kNoon + 5, whole},
        {"half a millisecond after the whole second", "hiss", kNoon + 5.0005, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(find(query(c.sound, c.when)), c.found) << c.name;
}

TEST_F(ClipLookupTest, NeverGuessesBetweenEquallyCloseClips) {
    clip("2026-03-01", "2026-03-01 12-00-00 pop a", {{"detectedAtSeconds", kNoon + 0.002}});
    clip("2026-03-01", "2026-03-01 12-00-00 pop b", {{"detectedAtSeconds", kNoon - 0.002}});
    EXPECT_EQ(find(query("pop", kNoon)), std::nullopt);
    const fs::path closer = clip("2026-03-01/Routine", "2026-03-01 12-00-00 pop c", {{"detectedAtSeconds", kNoon + 0.001}});
    EXPECT_EQ(find(query("pop", kNoon)), closer);
}

TEST_F(ClipLookupTest, SequenceClipsAreFoundThroughTheirCapturedCalls) {
    const Uuid second = Uuid::random(), dropped = Uuid::random();
    const json::Value calls = json::Value::array({
        {{"detectedAtSeconds", kNoon}, {"detectionID", Uuid::random().uuidString()}},
        {{"detectedAtSeconds", kNoon + 0.5}, {"detectionID", second.uuidString()}, {"captured", true}},
        {{"detectedAtSeconds", kNoon + 0.9}, {"detectionID", dropped.uuidString()}, {"captured", false}},
    });
    const fs::path sequence = clip("2026-03-01", "2026-03-01 12-00-00 horse call x3",
                                   {{"sound", "horse_call"}, {"detectedAtSeconds", kNoon}, {"sequence", {{"calls", calls}}}});
    EXPECT_EQ(find(query("horse_call", kNoon + 0.5)), sequence);
    ClipQuery byID = query("horse_call", kNoon + 0.5);
    byID.detectionID = second;
    EXPECT_EQ(find(byID), sequence);
    ClipQuery notCaptured = query("horse_call", kNoon + 0.9);
    notCaptured.detectionID = dropped;
    EXPECT_EQ(find(notCaptured), std::nullopt);
    // The stamp and its first call match at the same distance: one sidecar is no ambiguity.
    EXPECT_EQ(find(query("horse_call", kNoon)), sequence);
}

TEST_F(ClipLookupTest, NarrowingByIdentityModelAndSource) {
    const Uuid detection = Uuid::random();
    const fs::path native = clip("2026-03-01", "2026-03-01 12-00-00 pop n",
                                 {{"detectedAtSeconds", kNoon}, {"source", "native"}, {"modelName", "Standard"}});
    const fs::path identified = clip("2026-03-01", "2026-03-01 12-00-01 pop i",
                                     {{"detectedAtSeconds", kNoon + 1}, {"detectionID", detection.uuidString()},
                                      {"model", "standard"}, {"source", "korvath"}});
    struct Case {
        const char* name;
        ClipQuery query;
        std::optional<fs::path> found;
    };
    auto with = [&](double when, auto change) {
        ClipQuery q = query("pop", when);
        change(q);
        return q;
    };
    const std::vector<Case> cases{
        {"an identifier never matches a stamp without one",
         with(kNoon, [&](ClipQuery& q) { q.detectionID = detection; }), std::nullopt},
        {"by identifier", with(kNoon + 1, [&](ClipQuery& q) { q.detectionID = detection; }), identified},
        {"korvath finds a native clip without a model", with(kNoon, [](ClipQuery& q) { q.model = "korvath"; }), native},
        {"a model matches the model name too", with(kNoon, [](ClipQuery& q) { q.model = "Standard"; }), native},
        {"a model name needs one", with(kNoon + 1, [](ClipQuery& q) { q.modelName = "standard"; }), std::nullopt},
        {"the source must be the stamp's", with(kNoon + 1, [](ClipQuery& q) { q.source = "native"; }), std::nullopt},
        {"the right source", with(kNoon + 1, [](ClipQuery& q) { q.source = "korvath"; }), identified},
    };
    for (const Case& c : cases) EXPECT_EQ(find(c.query), c.found) << c.name;
}

// Only the day folder and its filing folders are searched, whatever fits elsewhere.
TEST_F(ClipLookupTest, OtherFoldersAndDaysNeverMatch) {
    const Uuid detection = Uuid::random();
    const json::Value sidecar = {{"detectedAtSeconds", kNoon}, {"detectionID", detection.uuidString()}};
    clip("2026-03-01/Rejected", "2026-03-01 12-00-00 pop r", sidecar);
    clip("2026-03-02", "2026-03-01 12-00-00 pop d", sidecar);
    ClipQuery byID = query("pop", kNoon);
    byID.detectionID = detection;
    EXPECT_EQ(find(query("pop", kNoon)), std::nullopt);
    EXPECT_EQ(find(byID), std::nullopt);
    const fs::path filed = clip("2026-03-01/Horse Singles/Speech", "2026-03-01 12-00-00 pop s", sidecar);
    EXPECT_EQ(find(byID), filed);
}

TEST_F(ClipLookupTest, ReferencesMustResolveOnTheDayAndUnderTheRoot) {
    const fs::path saved = clip("2026-03-01", "2026-03-01 12-00-00 pop 90%", {{"detectedAtSeconds", kNoon}});
    ClipQuery byReference = query("pop", kNoon);
    byReference.clipReference = JournalClipReference::make(saved);
    ASSERT_TRUE(byReference.clipReference);
    EXPECT_EQ(find(byReference), saved);
    ClipQuery otherDay = byReference;
    otherDay.detectedAt = at(kNoon + 86'400);
    EXPECT_EQ(find(otherDay), std::nullopt);
    // A reference resolving outside the searched root gives nothing.
    ClipQuery elsewhere = byReference;
    elsewhere.clips = clipsRoot / "2026-03-01" / "Routine";
    EXPECT_EQ(FalsePositiveLog::findClip(elsewhere), std::nullopt);
}

// With nothing to narrow by, the clip index answers alone; with anything, the sidecars decide.
TEST_F(ClipLookupTest, TheClipIndexAnswersPlainQueries) {
    const fs::path indexed = clipsRoot / "2026-03-01" / "indexed.flac";
    int asked = 0;
    FalsePositiveLog::indexLookup = [&](std::string_view sound, Clock::Date, const fs::path& root,
                                        const std::optional<std::string>& source) -> std::optional<fs::path> {
        ++asked;
        EXPECT_EQ(sound, "pop");
        EXPECT_EQ(root, clipsRoot);
        EXPECT_EQ(source, std::optional<std::string>("native"));
        return indexed;
    };
    ClipQuery plain = query("pop", kNoon);
    plain.source = "native";
    EXPECT_EQ(find(plain), indexed);
    ClipQuery narrowed = plain;
    narrowed.detectionID = Uuid::random();
    EXPECT_EQ(find(narrowed), std::nullopt);
    EXPECT_EQ(asked, 1);
}

TEST_F(ClipLookupTest, UnreadableSidecarsAreSkipped) {
    const fs::path good = clip("2026-03-01", "2026-03-01 12-00-00 pop good", {{"detectedAtSeconds", kNoon + 0.001}});
    const fs::path broken = clip("2026-03-01", "2026-03-01 12-00-00 pop broken", {{"detectedAtSeconds", kNoon + 0.001}});
    test::writeFile(CaptureLayout::metadataURL(broken), "{\"detectedAtSeconds\": ");
    JournalClipReference::changed(broken);
    const fs::path noTime = clip("2026-03-01", "2026-03-01 12-00-00 pop call",
                                 {{"detectedAtSeconds", kNoon + 0.001}, {"sequence", {{"calls", {{{"position", 1}}}}}}});
    (void)noTime;  // a call without its time spoils the whole sidecar
    EXPECT_EQ(find(query("pop", kNoon)), good);
    // A sidecar over 8 MiB is not read, not even for a reference that names its clip.
    const fs::path huge = clip("2026-03-01", "2026-03-01 12-00-00 pop huge", {{"detectedAtSeconds", kNoon + 0.001}});
    ClipQuery byReference = query("pop", kNoon + 0.001);
    byReference.clipReference = JournalClipReference::make(huge);
    ASSERT_EQ(find(byReference), huge);
    std::string padded = sidecarOf(huge).dump();
    padded.insert(1, std::size_t(FalsePositiveLog::maximumSidecarBytes), ' ');
    test::writeFile(CaptureLayout::metadataURL(huge), padded);
    EXPECT_EQ(find(byReference), std::nullopt);
}

}  // namespace
}  // namespace clip_lookup_tests
}  // namespace burlix
