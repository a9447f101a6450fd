#include "Burlix/app/MissedCallLocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Clock.h"
#include "Burlix/controller/BurlixPreferences.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "tests/Burlix/app/ReplayModeTestSupport.h"
#include "tests/support/LocalZone.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace missed_call_locator_tests {
namespace {

using namespace MissedCallLocator;
using Frame = PopExplainer::ScoredFrame;
namespace fs = std::filesystem;

const std::vector<std::string> labels{"silence", "pop", "cluck", "hiss"};
const std::set<std::string, std::less<>> ignoringSilence{"silence"};

// Frames every 0.1 s from 0 with power 1 and no scores, then the given changes.
std::vector<Frame> quietFrames(int count) {
    std::vector<Frame> frames;
    for (int index = 0; index < count; ++index) frames.push_back(Frame{index * 0.1, 1.0f, {0, 0, 0, 0}});
    return frames;
}

struct Found {
    std::string sound;
    double offset;
    std::optional<std::string> runnerUp = std::nullopt;
};

std::vector<Found> summarise(const std::vector<Candidate>& candidates) {
    std::vector<Found> found;
    for (const auto& candidate : candidates) found.push_back({candidate.sound, candidate.offset, candidate.runnerUp});
    return found;
}

TEST(MissedCallCandidates, FindsRunsAndLoudPeaksApartAndBestFirst) {
    struct Case {
        const char* name;
        std::function<std::vector<Frame>()> frames;
        double duration;
        std::vector<Found> expected;
    };
    const auto withScore = [](std::vector<Frame> frames, int frame, int label, float score) {
        frames[static_cast<std::size_t>(frame)].scores[static_cast<std::size_t>(label)] = score;
        return frames;
    };
    const Case cases[] = {
        {"no frames", [] { return std::vector<Frame>{}; }, 5, {}},
        {"nothing scores or stands out", [] { return quietFrames(50); }, 5, {}},
        {"a short score list never counts for the missing labels",
         [] {
             auto frames = quietFrames(50);
             frames[20].scores = {0, 0.9f};
             return frames;
         },
         5, {{"pop", 2.0}}},
        {"a run to the last frame peaks there",
         [&] { return withScore(withScore(quietFrames(50), 48, 2, 0.5f), 49, 2, 0.6f); }, 5.0, {{"cluck", 4.9}}},
        {"equal highest scores: the earlier frame is the peak",
         [&] { return withScore(withScore(quietFrames(50), 30, 2, 0.7f), 31, 2, 0.7f); }, 5, {{"cluck", 3.0}}},
        {"a run at the very end is weighted down",
         [&] { return withScore(withScore(quietFrames(50), 10, 1, 0.9f), 49, 2, 0.5f); }, 4.95,
         // 0.9 × 0.6 = 0.54 against 0.5 × 0.2 = 0.1: the early pop wins.
         {{"pop", 1.0}, {"cluck", 4.9}}},
        {"two labels 0.1 s apart: the lower becomes the runner-up",
         [&] { return withScore(withScore(quietFrames(50), 30, 1, 0.9f), 31, 2, 0.5f); }, 5,
         {{"pop", 3.0, "cluck"}}},
        {"one label twice 0.2 s apart: the lower is dropped, no runner-up",
         [&] { return withScore(withScore(quietFrames(50), 30, 2, 0.9f), 32, 2, 0.5f); }, 5, {{"cluck", 3.0}}},
        {"offsets exactly 0.25 s apart are both kept",
         [&] {
             auto frames = quietFrames(50);
             frames[30].time = 3.0;
             frames[30].scores[1] = 0.9f;
             frames[31].time = 3.25;
             frames[31].scores[2] = 0.5f;
             return frames;
         },
         5, {{"pop", 3.0}, {"cluck", 3.25}}},
        {"an ignored label is never searched",
         [&] { return withScore(quietFrames(50), 30, 0, 0.9f); }, 5, {}},
        {"a loud peak near a kept run is dropped and never a runner-up",
         [&] {
             auto frames = withScore(quietFrames(50), 30, 2, 0.9f);
             frames[31].power = 100;
             return frames;
         },
         5, {{"cluck", 3.0}}},
        {"a fifth candidate is not kept but a later one still names a runner-up",
         [&] {
             auto frames = quietFrames(50);
             for (int frame : {25, 30, 35, 40, 45}) frames[static_cast<std::size_t>(frame)].scores[2] = 1.4f - frame * 0.02f;
             frames[26].scores[3] = 0.1f;
             return frames;
         },
         5, {{"cluck", 2.5, "hiss"}, {"cluck", 3.0}, {"cluck", 3.5}, {"cluck", 4.0}}},
        {"equal ranks keep their order: label runs by label, then time",
         [&] { return withScore(withScore(quietFrames(50), 40, 2, 0.5f), 20, 1, 0.5f); }, 5,
         {{"pop", 2.0}, {"cluck", 4.0}}},
        {"all powers below 1: no loud peak",
         [] {
             auto frames = quietFrames(50);
             for (auto& frame : frames) frame.power = 0.01f;
             frames[20].power = 0.9f;
             return frames;
         },
         5, {}},
        {"a flat loud top gives a peak per frame, kept apart",
         [] {
             auto frames = quietFrames(50);
             frames[20].power = frames[21].power = 50;
             return frames;
         },
         5, {{"loud", 2.0}}},
        {"non-finite times and powers take no part",
         [] {
             auto frames = quietFrames(50);
             frames[20].power = std::numeric_limits<float>::quiet_NaN();
             frames[21].time = std::numeric_limits<double>::infinity();
             frames[21].scores[2] = 0.9f;
             frames[22].scores[2] = std::numeric_limits<float>::quiet_NaN();
             frames[30].power = 50;
             return frames;
         },
         5, {{"loud", 3.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frames = c.frames();
        const auto found = summarise(candidates(frames, labels, ignoringSilence, c.duration));
        ASSERT_EQ(found.size(), c.expected.size());
        for (std::size_t index = 0; index < found.size(); ++index) {
            EXPECT_EQ(found[index].sound, c.expected[index].sound) << index;
            EXPECT_NEAR(found[index].offset, c.expected[index].offset, 1e-9) << index;
            EXPECT_EQ(found[index].runnerUp, c.expected[index].runnerUp) << index;
        }
    }
}

TEST(MissedCallCandidates, WeighsByDistanceFromTheEndAndCapsLoudRanks) {
    struct Case {
        double beforeEnd;
        double weight;
    };
    for (const Case& c : {Case{0.1, 0.2}, Case{3.0, 1.0}, Case{3.5, 0.6}}) {
        auto frames = quietFrames(50);
        frames[20].scores[2] = 0.5f;
        const auto found = candidates(frames, labels, ignoringSilence, 2.0 + c.beforeEnd);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_DOUBLE_EQ(found[0].rank, 0.5 * c.weight) << c.beforeEnd;
        EXPECT_EQ(found[0].score, 0.5f);
    }
    auto frames = quietFrames(50);
    frames[20].power = 1e9f;
    const auto loud = candidates(frames, labels, ignoringSilence, 4.0);
    ASSERT_EQ(loud.size(), 1u);
    EXPECT_DOUBLE_EQ(loud[0].rank, 0.04);
    EXPECT_FALSE(loud[0].score);
    EXPECT_EQ(loud[0].power, 1e9f);
}

Heard heardIn(std::string folder, std::vector<std::string> tags = {}, std::optional<std::string> sequence = std::nullopt,
              std::optional<std::string> reason = std::nullopt) {
    Heard heard;
    heard.folder = std::move(folder);
    heard.file = "3.07.42pm cluck 97.0%.flac";
    heard.tags = std::move(tags);
    heard.sequence = std::move(sequence);
    heard.reason = std::move(reason);
    return heard;
}

Candidate candidateOf(std::string sound, double offset, std::optional<Heard> heard = std::nullopt,
                      std::optional<std::string> why = std::nullopt, std::optional<float> score = 0.97f) {
    Candidate candidate;
    candidate.sound = std::move(sound);
    candidate.offset = offset;
    candidate.score = score;
    candidate.heard = std::move(heard);
    candidate.why = std::move(why);
    return candidate;
}

TEST(MissedCallHeard, SummariesSidecarObjectsAndFolderNames) {
    struct SummaryCase {
        Heard heard;
        std::string summary;
    };
    const SummaryCase summaries[] = {
        {heardIn("", {"Green", "Later", "Korvath"}, "call 2 of 2"), "Already heard: detected (call 2 of 2; Green)"},
        {heardIn("Rejected", {"Red"}, "call 1 of 1", "too quiet"), "Saved in Rejected: too quiet"},
        {heardIn("Routine"), "Already heard: detected, Routine"},
        {heardIn("Horse Singles", {"Missed Double", "Blue"}), "Already heard: Horse Singles (Missed Double, Blue)"},
        {heardIn("Blocked"), "Saved in Blocked"},
    };
    for (const auto& c : summaries) EXPECT_EQ(c.heard.summary(), c.summary);

    const auto plain = heardIn("Routine").dictionary();
    EXPECT_EQ(plain.size(), 5u);
    EXPECT_EQ(plain["acted"], true);
    const auto held = heardIn("Speech Samples", {}, "lone call, 1 of 1", "speech").dictionary();
    EXPECT_EQ(held["acted"], false);
    EXPECT_EQ(held["sequence"], "lone call, 1 of 1");
    EXPECT_EQ(held["reason"], "speech");

    struct NameCase {
        std::vector<Candidate> candidates;
        std::string name;
    };
    const NameCase names[] = {
        {{}, "3.07.42pm · no candidates"},
        {{candidateOf("cluck", 1), candidateOf("pop", 2, heardIn("")), candidateOf("hiss", 3, heardIn("Blocked"))},
         "3.07.42pm · 2 new, 1 heard"},
        {{candidateOf("pop", 2, heardIn("Routine"))}, "3.07.42pm · 1 heard"},
        {{candidateOf("pop", 2, heardIn("Rejected"))}, "3.07.42pm · 1 new"},
    };
    for (const auto& c : names) EXPECT_EQ(folderName("3.07.42pm", c.candidates), c.name);
}

TEST(MissedCallHeard, CommentsSayWhatIsNewAndWhereTheRestWasHeard) {
    struct Case {
        std::string comment;
        std::string expected;
    };
    const Case cases[] = {
        {candidateComment(candidateOf("cluck", 4.0, std::nullopt, "Score 50.0% < cutoff 97.0%"), 2, 6.5),
         "#2 · 2.5 s before Super+E · Score 50.0% < cutoff 97.0%"},
        {candidateComment(candidateOf("cluck", 4.0, heardIn("Routine"), "why"), 1, 6.5),
         "#1 · 2.5 s before Super+E · Already heard: detected, Routine"},
        {candidateComment(candidateOf("cluck", 4.0, heardIn("Rejected", {}, std::nullopt, "R"), "why"), 1, 6.5),
         "#1 · 2.5 s before Super+E · Saved in Rejected: R · why"},
        {fullClipComment({}, 6.5), "Missed · no candidates: nothing scored or stood out"},
        {fullClipComment(std::vector{candidateOf("pop", 1, heardIn("")), candidateOf("pop", 2, heardIn("Routine"))}, 6.5),
         "Missed · nothing new · 2 already heard: detected ×1, detected, Routine ×1"},
        {fullClipComment(std::vector{candidateOf("horse_call", 4.0, std::nullopt, "Not listening for horse call", 0.5f),
                                     candidateOf("loud", 5, heardIn("")), candidateOf("pop", 5.5, heardIn(""))},
                         6.5),
         "Missed · 1 new: horse call 50.0%, 2.5 s before Super+E: Not listening for horse call · 2 already heard: "
         "detected ×2"},
        {fullClipComment(std::vector{candidateOf("loud", 6.0, heardIn("Blocked"), "No sound scored it", std::nullopt)}, 6.5),
         "Missed · 1 new: loud, 0.5 s before Super+E: Saved in Blocked; No sound scored it"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.comment, c.expected);
}

// A saved clip: an empty audio file and its sidecar.
void saveClip(const fs::path& clip, const nlohmann::json& sidecar) {
    fs::create_directories(CaptureLayout::metadataURL(clip).parent_path());
    test::writeFile(clip, "");
    test::writeFile(CaptureLayout::metadataURL(clip), sidecar.dump());
}

TEST(MissedCallHeard, FindsTheNearestClipOfTheSoundSavedInTheDay) {
    test::LocalZone zone("UTC0");
    test::TempDir home("heard");
    test::requireUserXattrs(home.path());
    const fs::path day = home / "2023-11-14";
    // 2023-11-14 22:13:20 UTC: clip names begin "10.13.19pm ", "10.13.20pm " or "10.13.21pm ".
    const double at = 1700000000.0;
    const auto date = *dateFromUnixSeconds(at);
    const auto sidecar = [](double detected, const char* sound) {
        return nlohmann::json{{"detectedAtSeconds", detected}, {"sound", sound}};
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* sound;
        std::optional<std::string> folder;
        std::optional<std::string> file = std::nullopt;
    };
    const Case cases[] = {
        {"nothing saved", [] {}, "cluck", std::nullopt},
        {"a rejected pop matches a pop 0.3 s away",
         [&] {
             saveClip(day / "Rejected" / "10.13.20pm pop 50.0%.flac",
                      {{"detectedAtSeconds", at + 0.3}, {"sound", "pop-rejected"}, {"detector", "x"}});
         },
         "pop", "Rejected"},
        {"0.31 s away is too far",
         [&] { saveClip(day / "10.13.20pm cluck 97.0%.flac", sidecar(at - 0.31, "cluck")); }, "cluck", std::nullopt},
        {"another sound matches only a loud candidate",
         [&] { saveClip(day / "10.13.20pm hiss 97.0%.flac", sidecar(at, "hiss")); }, "loud", ""},
        {"a name of another second is never considered",
         [&] { saveClip(day / "10.13.25pm cluck 97.0%.flac", sidecar(at, "cluck")); }, "cluck", std::nullopt},
        {"clips in Missed and Siblings are never found",
         [&] {
             saveClip(day / "Missed" / "10.13.20pm" / "10.13.20pm cluck 97.0%.flac", sidecar(at, "cluck"));
             saveClip(day / "Siblings" / "10.13.20pm cluck 97.0%.flac", sidecar(at, "cluck"));
         },
         "cluck", std::nullopt},
        {"a clip without a sidecar or a detection time is passed over",
         [&] {
             test::writeFile(day / "10.13.20pm cluck 97.0%.flac", "");
             saveClip(day / "10.13.21pm cluck 97.0%.flac", {{"sound", "cluck"}});
         },
         "cluck", std::nullopt},
        {"the nearest of two wins",
         [&] {
             saveClip(day / "10.13.20pm cluck 97.0%.flac", sidecar(at + 0.2, "cluck"));
             saveClip(day / "Routine" / "10.13.20pm cluck 98.0%.flac", sidecar(at - 0.1, "cluck"));
         },
         "cluck", "Routine", "10.13.20pm cluck 98.0%.flac"},
        {"a huge detection time is passed over",
         [&] { saveClip(day / "10.13.20pm cluck 97.0%.flac", sidecar(1e300, "cluck")); }, "cluck", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(day);
        fs::create_directories(day);
        c.arrange();
        const auto heard = alreadyHeard(c.sound, date, day);
        ASSERT_EQ(heard.has_value(), c.folder.has_value());
        if (!heard) continue;
        EXPECT_EQ(heard->folder, *c.folder);
        if (c.file) {
            EXPECT_EQ(heard->file, *c.file);
        }
    }
}

TEST(MissedCallHeard, ReadsTagsSequenceAndReasonOfTheHeardClip) {
    test::LocalZone zone("UTC0");
    test::TempDir home("heard");
    test::requireUserXattrs(home.path());
    const fs::path day = home / "2023-11-14";
    const double at = 1700000000.0;
    const fs::path routine = day / "Horse Singles" / "10.13.20pm horse call 97.0%.flac";
    saveClip(routine, {{"detectedAtSeconds", at},
                       {"sound", "horse_call"},
                       {"detector", "native: lone"},
                       {"sequence", {{"of", 1}, {"position", 1}, {"outcome", "lone"}}}});
    ASSERT_TRUE(FinderTags::write({{"Single", 0}, {"Korvath", 1}}, routine));
    const auto heard = alreadyHeard("horse_call", *dateFromUnixSeconds(at), day);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->folder, "Horse Singles");
    EXPECT_EQ(heard->tags, (std::vector<std::string>{"Single", "Korvath"}));
    EXPECT_EQ(heard->sequence, "lone call, 1 of 1");
    EXPECT_FALSE(heard->reason);
    EXPECT_EQ(heard->summary(), "Already heard: Horse Singles (lone call, 1 of 1; Single)");

    const fs::path blocked = day / "Blocked" / "10.13.20pm cluck 97.0%.flac";
    saveClip(blocked, {{"detectedAtSeconds", at}, {"sound", "cluck-blocked"}, {"detector", "native: speech: near"},
                       {"sequence", {{"of", 3}, {"position", 2}}}});
    const auto held = alreadyHeard("cluck", *dateFromUnixSeconds(at), day);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->sequence, "call 2 of 3");
    EXPECT_EQ(held->reason, "speech: near");
}

}  // namespace
}  // namespace missed_call_locator_tests
}  // namespace burlix

namespace burlix {
namespace missed_call_locator_tests {
namespace {

const std::vector<std::string> modelLabels{"silence", "background", "speech", "pop", "cluck", "hiss"};

// Frames every 15 ms around `centre`, each with `power` and the cluck scoring `cluck` (hiss
// scoring `hiss`).
std::vector<Frame> framesAround(double centre, int count, float power, float cluck, float hiss = 0.01f) {
    std::vector<Frame> frames;
    for (int index = 0; index < count; ++index) {
        frames.push_back(Frame{centre + (index - count / 2) * 0.015, power, {0.01f, 0.01f, 0.01f, 0.01f, cluck, hiss}});
    }
    return frames;
}

TEST(MissedCallWhy, SaysWhyTheLiveRecogniserDidNotAct) {
    test::installConstantModel("why", modelLabels, {0.002f, 0.002f, 0.002f, 0.002f, 0.99f, 0.002f});
    struct Case {
        const char* name;
        Candidate candidate;
        std::vector<Frame> frames;
        RoviroSoundSettings cluck;
        std::vector<float> samples;
        std::string why;
    };
    auto cluckOn = RoviroSoundSettings::defaults(RoviroSound::cluck);
    cluckOn.enabled = true;
    cluckOn.confidence = 0.97f;
    cluckOn.power = 50;
    auto cluckOff = cluckOn;
    cluckOff.enabled = false;
    auto cluckCounted = cluckOn;
    cluckCounted.requiredCalls = 5;
    auto cluckLong = cluckOn;
    cluckLong.minimumDurationSeconds = 0.1f;
    const auto scored = [](float score, float power) {
        Candidate candidate = candidateOf("cluck", 1.0, std::nullopt, std::nullopt, score);
        candidate.power = power;
        return candidate;
    };
    Candidate loud = candidateOf("loud", 1.0, std::nullopt, std::nullopt, std::nullopt);
    const std::vector<float> silence(16000 * 3, 0.0f);
    const Case cases[] = {
        {"a loud peak with nothing near", loud, framesAround(5.0, 3, 10, 0.01f), cluckOn, silence, "No sound scored it"},
        {"a loud peak names the best other sound", loud, framesAround(1.0, 3, 10, 0.01f, 0.5f), cluckOn, silence,
         "No sound scored it; model heard hiss 50.0%"},
        {"a label the model does not have", candidateOf("horse_call", 1.0), {}, cluckOn, silence,
         "Model has no horse_call label"},
        {"off and under the cutoff", scored(0.5f, 100), framesAround(1.0, 3, 100, 0.5f), cluckOff, silence,
         "Not listening for cluck; Score 50.0% < cutoff 97.0%"},
        {"too quiet for the gate", scored(0.99f, 20), framesAround(1.0, 3, 20, 0.99f), cluckOn, silence,
         "Too quiet: power 20 < gate 50"},
        {"at the cutoff and the gate, held, nothing on replay", scored(0.97f, 50), framesAround(1.0, 21, 50, 0.97f),
         cluckOn, silence, "Passes cutoff and gate, held on replay too (a blocker?)"},
        {"needs more calls", scored(0.99f, 100), framesAround(1.0, 21, 100, 0.99f), cluckCounted, silence,
         "Needs 3 calls; was this one alone?"},
        {"too few near frames for the hold", scored(0.99f, 100), framesAround(1.0, 3, 100, 0.99f), cluckLong, silence,
         "Too short: held 0.0% over 7 frames < cutoff 97.0%"},
        {"a note of another sound follows", scored(0.5f, 100), framesAround(1.0, 3, 100, 0.5f, 0.1f), cluckOn, silence,
         "Score 50.0% < cutoff 97.0%; model heard hiss 10.0%"},
        {"a score just under 0.1 is not named", scored(0.5f, 100), framesAround(1.0, 3, 100, 0.5f, 0.0999f), cluckOn,
         silence, "Score 50.0% < cutoff 97.0%"},
        {"beyond the clip the replayed span is empty", [&] {
             Candidate candidate = scored(0.99f, 100);
             candidate.offset = 100;
             return candidate;
         }(), framesAround(100, 21, 100, 0.99f), cluckOn, silence,
         "Passes cutoff and gate, held on replay too (a blocker?)"},
        {"fires on replay", scored(0.99f, 100), framesAround(1.0, 21, 100, 0.99f), cluckOn, test::burstClip(3.0, 0.5, 1.5),
         "Fires on replay: live was held (blocker, cooldown or another sound)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserDefaults defaults;
        ASSERT_TRUE(defaults.set(BurlixPreferences::roviroSoundSettingsKey,
                                 test::encodedSoundSettings(RoviroSoundMap<RoviroSoundSettings>{{RoviroSound::cluck, c.cluck}})));
        ASSERT_TRUE(defaults.set(BurlixPreferences::roviroEnabledKey, true));
        const auto loaded = PopExplainer::load("library:why", true, defaults);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(whyMissed(c.candidate, c.frames, modelLabels, c.samples, *loaded, 1.0f, defaults), c.why);
    }
}

}  // namespace
}  // namespace missed_call_locator_tests
}  // namespace burlix
