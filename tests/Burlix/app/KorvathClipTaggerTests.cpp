// The template clip tagger: the model pop history's lookups, the new names, the template
// recogniser's explanation, scoring a clip, and one pass over a generated clip library with every
// road a clip can take (and a second pass that finds nothing left to do).
#include "Burlix/app/KorvathClipTagger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/app/RoviroPopHistory.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/controller/BurlixPreferences.h"
#include "Burlix/controller/RoviroMiss.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/library/ModelSlot.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "BurlixCore/runtime/RoviroModelFixture.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "Platform/AudioFile.h"
#include "Platform/Clock.h"
#include "Platform/UserDefaults.h"
#include "tests/Burlix/app/ReplayModeTestSupport.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"
#include "tests/support/LocalZone.h"

namespace burlix::test {
namespace korvath_clip_tagger_tests {
namespace {

namespace fs = std::filesystem;
using json::Value;
using Pop = RoviroPopHistory::Pop;

// 2026-03-01 00:00:00 UTC.
constexpr double marchFirst = 1772323200;

void writeLines(const fs::path& file, const std::vector<Value>& records, const std::string& extra = {}) {
    std::string text = extra;
    for (const Value& record : records) text += record.dump() + "\n";
    fs::create_directories(file.parent_path());
    writeFile(file, text);
}

Value popRecord(double at, std::optional<std::string> outcome = std::nullopt) {
    Value record{{"sound", "pop"}, {"detectedAtSeconds", at}, {"confidence", 0.75}};
    if (outcome) record["outcome"] = *outcome;
    return record;
}

TEST(RoviroPopHistory, HandsOutTheNearestPopTheModelDidNotActOnOnce) {
    const LocalZone utc("UTC0");
    const TempDir temp("pop-history");
    const fs::path detections = temp.path() / "Detections";
    const double noon = marchFirst + 43200;
    writeLines(detections / "2026-03-01.ndjson",
               {popRecord(noon, "accepted"),
                popRecord(noon + 10),
                Value{{"sound", "pop"}, {"model", "korvath"}, {"detectedAtSeconds", noon + 20}, {"confidence", 0.9}},
                Value{{"model", "standard"}, {"detectedAtSeconds", noon + 30}, {"confidence", 0.9}},
                Value{{"sound", "cluck"}, {"detectedAtSeconds", noon + 40}, {"confidence", 0.9}},
                Value{{"sound", "pop"}, {"detectedAtSeconds", "soon"}, {"confidence", 0.9}},
                Value{{"sound", "pop"}, {"detectedAtSeconds", noon + 50}},
                Value{{"sound", "pop"}, {"model", "standard"}, {"detectedAtSeconds", noon + 60}, {"confidence", 0.5},
                      {"outcome", "blocked"}, {"reason", "speech"}},
                popRecord(noon + 70 + 0.0625, "suppressed"), popRecord(noon + 70 - 0.0625, "reported"),
                Value::array({1, 2})},
               "not json\n\n");
    // Just before midnight, in the day before the asked time.
    writeLines(detections / "2026-02-28.ndjson", {popRecord(marchFirst - 0.0625, "cooldown")});

    RoviroPopHistory history(detections);
    struct Ask {
        double at;
        std::optional<double> found;
        std::string outcome;
    };
    const std::vector<Ask> asks{
        {noon, std::nullopt, ""},                      // accepted: never
        {noon + 10.125, noon + 10, "reported"},        // no outcome reads "reported"; the bound is inclusive
        {noon + 20, std::nullopt, ""},                 // the template recogniser's own
        {noon + 30, std::nullopt, ""},                 // no sound
        {noon + 40, std::nullopt, ""},                 // not a pop
        {noon + 50, std::nullopt, ""},                 // no confidence
        {noon + 59.874, std::nullopt, ""},             // 0.126 s away
        {noon + 60.125, noon + 60, "blocked"},
        {noon + 70, noon + 70 + 0.0625, "suppressed"},  // a tie: the earlier line
        {noon + 70, noon + 70 - 0.0625, "reported"},    // then the other one
        {noon + 70, std::nullopt, ""},                  // each pop once
        {noon + 10, std::nullopt, ""},                  // handed out already
        {marchFirst + 0.0625, marchFirst - 0.0625, "cooldown"},
    };
    for (const Ask& ask : asks) {
        const auto pop = history.pop(ask.at);
        ASSERT_EQ(pop.has_value(), ask.found.has_value()) << std::fixed << ask.at - noon;
        if (!pop) continue;
        EXPECT_EQ(pop->at, *ask.found);
        EXPECT_EQ(pop->outcome, ask.outcome);
    }
    const auto blocked = RoviroPopHistory(detections).pop(noon + 60);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->reason, "speech");
    EXPECT_EQ(blocked->confidence, 0.5f);

    // A day read once without a file stays without pops for the rest of the run.
    EXPECT_EQ(history.pop(marchFirst + 5 * 86400), std::nullopt);
    writeLines(detections / "2026-03-06.ndjson", {popRecord(marchFirst + 5 * 86400)});
    EXPECT_EQ(history.pop(marchFirst + 5 * 86400), std::nullopt);
    EXPECT_TRUE(RoviroPopHistory(detections).pop(marchFirst + 5 * 86400));

    // Times no date can hold find nothing and convert nothing.
    for (const double at : {1e300, -1e300, std::nan("")}) EXPECT_EQ(history.pop(at), std::nullopt);
}

TEST(KorvathClipTaggerNames, OnlyPopStemsGetTheSuffixOnce) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"09.00.00am pop", "09.00.00am pop korvath"},
        {"09.00.00am pop (3)", "09.00.00am pop korvath (3)"},
        {"09.00.00am pop (12)", "09.00.00am pop korvath (12)"},
        {" pop", " pop korvath"},
        {"09.00.00am pop korvath", std::nullopt},
        {"09.00.00am pop korvath (3)", std::nullopt},
        {"09.00.00am pop (x)", std::nullopt},
        {"09.00.00am pop ()", std::nullopt},
        {"09.00.00am pop (\u0663)", std::nullopt},  // Arabic-Indic three: digits are ASCII only
        {"09.00.00am pop(3)", std::nullopt},
        {"09.00.00am cluck", std::nullopt},
        {"pop", std::nullopt},
        {"09.00.00am Pop", std::nullopt},
        {"09.00.00am\n pop", std::nullopt},  // a name on two lines is not one of ours
    };
    for (const auto& [stem, expected] : cases) {
        EXPECT_EQ(KorvathClipTagger::renamedStem(stem), expected) << stem;
    }
}

Value frames(std::vector<Value> list) { return Value{{"analysis", {{"frames", std::move(list)}}}}; }
Value frame(double time, std::optional<double> distance, double power = -20) {
    Value object{{"timeSeconds", time}, {"powerDBFS", power}};
    if (distance) object["matchDistance"] = *distance;
    return object;
}

TEST(KorvathClipTaggerExplanation, SaysWhyTheTemplateRecogniserMissedAModelPop) {
    Value withSensitivity = frames({frame(0.0, 9.0)});
    withSensitivity["settings"] = {{"sensitivity", 9.5}};
    Value withWrongSensitivity = frames({frame(0.0, 9.0)});
    withWrongSensitivity["settings"] = {{"sensitivity", true}};
    struct Case {
        const char* name;
        Value sidecar;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases{
        {"no analysis", Value::object(), std::nullopt},
        {"analysis not an object", Value{{"analysis", 3}}, std::nullopt},
        {"frames not an array", Value{{"analysis", {{"frames", Value::object()}}}}, std::nullopt},
        {"a frame not an object", frames({frame(0.0, 12.0), 4}), std::nullopt},
        {"no frame has a time", frames({Value{{"matchDistance", 12.0}}}), std::nullopt},
        {"no frames", frames({}), std::nullopt},
        {"matched near the trigger", frames({frame(0.05, 3.0)}), std::nullopt},
        {"matched elsewhere", frames({frame(-0.3, 3.0), frame(0.0, 12.0)}), "matchedElsewhere"},
        {"nothing to compare", frames({frame(0.0, std::nullopt)}), "noMatch"},
        {"too different at the default 8.5", frames({frame(0.0, 9.0)}), "tooDifferent"},
        {"the capture's own sensitivity", withSensitivity, std::nullopt},
        {"a sensitivity that is no number", withWrongSensitivity, "tooDifferent"},
        {"a distance no float holds", frames({frame(0.0, 1e300)}), std::nullopt},
    };
    for (const Case& each : cases) {
        const auto miss = KorvathClipTagger::korvathMiss(each.sidecar);
        ASSERT_EQ(miss.has_value(), each.reason.has_value()) << each.name;
        if (!miss) continue;
        EXPECT_EQ((*miss)["reason"], *each.reason) << each.name;
        EXPECT_TRUE((*miss)["summary"].is_string()) << each.name;
    }
    EXPECT_EQ((*KorvathClipTagger::korvathMiss(frames({frame(0.0, 9.0)})))["sensitivity"], 8.5);
}

// The fixture model's pop probability on every window.
constexpr float modelPop = 0.99f;

std::shared_ptr<RoviroModel> constantPopModel(const fs::path& folder) {
    fs::create_directories(folder);
    const auto files = constantModel({"silence", "background", "pop"},
                                     {std::log(0.005f), std::log(0.005f), std::log(modelPop)})
                           .write(folder);
    auto loaded = RoviroModel::load(files.manifest, files.weights, false);
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : nullptr;
}

// `seconds` of silence at `rate` with a loud square burst from `start` to `end` seconds.
std::vector<float> burst(double seconds, double start, double end, int rate = 16000) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * rate), 0.0f);
    for (auto i = static_cast<std::size_t>(start * rate); i < static_cast<std::size_t>(end * rate); ++i) {
        samples[i] = i % 2 == 0 ? 0.3f : -0.3f;
    }
    return samples;
}

TEST(KorvathClipTaggerScore, OnlyLoudWindowsAroundThePopCount) {
    const TempDir temp("pop-score");
    const auto model = constantPopModel(temp.path() / "model");
    ASSERT_TRUE(model);
    const fs::path first = temp.path() / "first.flac";
    writeClip(first, burst(1.0, 0.3, 0.4));
    const float expected = KorvathClipTagger::popScore(first, *model, 2).value_or(0);
    EXPECT_NEAR(expected, modelPop, 1e-4);
    struct Case {
        const char* name;
        std::vector<float> samples;
        int rate;
        std::optional<float> score;
    };
    const std::vector<Case> cases{
        {"a pop 0.35 s in", burst(1.0, 0.3, 0.4), 16000, expected},
        {"the same at 44.1 kHz", burst(1.0, 0.3, 0.4, 44100), 44100, expected},
        {"a pop only at 1 s", burst(1.5, 0.95, 1.05), 16000, 0.0f},
        {"silence", std::vector<float>(16000, 0.0f), 16000, 0.0f},
        {"shorter than a window", std::vector<float>(479, 0.3f), 16000, 0.0f},
        {"a pop at 0.46 s, just outside", burst(1.0, 0.45, 0.47), 16000, 0.0f},
    };
    int number = 0;
    for (const Case& each : cases) {
        const fs::path clip = temp.path() / ("clip" + std::to_string(number++) + ".flac");
        writeClip(clip, each.samples, each.rate);
        EXPECT_EQ(KorvathClipTagger::popScore(clip, *model, 2), each.score) << each.name;
    }
    writeFile(temp.path() / "text.flac", "not audio");
    EXPECT_EQ(KorvathClipTagger::popScore(temp.path() / "text.flac", *model, 2), std::nullopt);
    EXPECT_EQ(KorvathClipTagger::popScore(temp.path() / "missing.flac", *model, 2), std::nullopt);
}

// The trained slot of this process's home holds the constant pop model. The model's summary is
// looked at once a second at most: it is dropped here, as the library drops it after an install.
void installPopModel() {
    const TempDir source("tagger-model");
    constantModel({"silence", "background", "pop"}, {std::log(0.005f), std::log(0.005f), std::log(modelPop)})
        .write(source.path(), "RoviroTrainedModel");
    ASSERT_TRUE(ModelSlot(TrainedRoviroModel::directory()).install(source.path()));
    TrainedRoviroModel::invalidateCache();
}

// A second process tagging the parent's library (its clip folder a link to the parent's).
const bool concurrentPass = HelperProcess::add("korvath-tagger-pass", [](const std::vector<std::string>& arguments) {
    const InstalledClipLocks locks;
    installPopModel();
    UserDefaults defaults;
    if (!defaults.set(BurlixPreferences::roviroModelKey, "trained")) return 3;
    std::error_code error;
    fs::create_directories(CaptureLayout::defaultClipsRoot().parent_path(), error);
    fs::create_directory_symlink(arguments.at(0), CaptureLayout::defaultClipsRoot(), error);
    if (error) return 4;
    return KorvathClipTagger::tagAll({}, {}, nullptr, defaults) ? 0 : 5;
});

// One clip of the generated library: where it lies, its sound, its sidecar and tags.
struct Clip {
    Clip(std::string name, bool loud, Value sidecar, std::vector<FinderTags::Tag> tags = {})
        : name(std::move(name)), loud(loud), sidecar(std::move(sidecar)), tags(std::move(tags)) {}
    std::string name;
    bool loud = true;
    Value sidecar;
    std::vector<FinderTags::Tag> tags;
};

// A pass over a library in the test home, with a constant trained model live.
class KorvathClipTaggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A pass walks the program's clips folder, which other tests in this process fill too.
        std::error_code ignored;
        fs::remove_all(CaptureLayout::defaultClipsRoot(), ignored);
        ASSERT_NO_FATAL_FAILURE(installPopModel());
        ASSERT_TRUE(defaults.set(BurlixPreferences::roviroModelKey, "trained"));
        setCutoff(0.5f);
    }

    void setCutoff(float cutoff) {
        auto settings = RoviroRecognizerSettings::defaults(RoviroModelChoice::trained);
        settings.popProbabilityThreshold = cutoff;
        const std::string text = settings.toJSON().dump();
        ASSERT_TRUE(defaults.set("trainedRoviroRecognizerSettings", UserDefaults::Value::Data(text.begin(), text.end())));
    }

    fs::path add(const Clip& clip, const fs::path& folder) {
        const fs::path audio = folder / (clip.name + ".flac");
        fs::create_directories(CaptureLayout::metadataURL(audio).parent_path());
        writeClip(audio, clip.loud ? burst(1.0, 0.3, 0.4) : std::vector<float>(16000, 0.0f));
        writeFile(CaptureLayout::metadataURL(audio), clip.sidecar.dump());
        if (!clip.tags.empty()) {
            EXPECT_TRUE(FinderTags::write(clip.tags, audio).has_value());
        }
        return audio;
    }

    static Value sidecarAt(const fs::path& clip) { return Value::parse(readFile(CaptureLayout::metadataURL(clip))); }
    static std::map<std::string, std::int64_t> tagsAt(const fs::path& clip) {
        std::map<std::string, std::int64_t> tags;
        for (const FinderTags::Tag& tag : FinderTags::read(clip)) tags[tag.name] = tag.color;
        return tags;
    }

    InstalledClipLocks locks;
    UserDefaults defaults;
    fs::path day = CaptureLayout::defaultClipsRoot() / "2026-03-01";
    fs::path routine = day / "Routine";
};

Value native(std::optional<double> at = std::nullopt) {
    Value sidecar{{"source", "native"}, {"sound", "pop"}};
    if (at) sidecar["detectedAtSeconds"] = *at;
    return sidecar;
}

TEST_F(KorvathClipTaggerTest, APassTakesEveryClipByItsRoadAndASecondFindsNothingToDo) {
    const LocalZone utc("UTC0");
    const double heardAt = marchFirst + 9 * 3600 + 6 * 60;
    writeLines(RoviroPopHistory::standardFolder() / "2026-03-01.ndjson",
               {Value{{"sound", "pop"}, {"detectedAtSeconds", heardAt}, {"confidence", 0.625},
                      {"outcome", "blocked"}, {"reason", "speech"}}});
    Value transcribed = native();
    transcribed["transcript"] = "hello";
    Value noSound = native();
    noSound.erase("sound");
    Value modelPop{{"source", "roviro"}, {"analysis", {{"frames", {frame(0.0, 12.0)}}}}};
    Value modelPopWithSound = modelPop;
    modelPopWithSound["sound"] = "pop";
    Value cluck = native();
    cluck["sound"] = "cluck";
    const std::vector<FinderTags::Tag> green{{"Green", 2}};

    add({"09.00.00am pop", true, native()}, day);                              // agreed, untagged: filed
    add({"09.01.00am pop", false, noSound}, day);                              // silent: disputed
    add({"09.02.00am pop", true, native(), green}, day);                       // agreed, a verdict tag: stays
    add({"09.03.00am pop", true, native(), {{"Speech", 0}}}, day);             // spoken over
    add({"09.04.00am pop", true, transcribed}, day);                           // has words
    add({"09.05.00am pop", true, native(), {{"Disagree", 3}}}, day);           // disputed before, unexplained
    add({"09.06.00am pop", true, native(heardAt + 0.0625)}, day);              // the model heard it
    add({"09.06.01am pop", true, native(heardAt + 0.09375)}, day);             // the same history pop: used
    add({"09.08.00am roviro", true, modelPop}, day);                           // a model pop Korvath missed
    add({"09.08.01am roviro", true, modelPop, {{"Korvath", 1}}}, day);         // marked before
    add({"09.08.02am roviro", true, modelPopWithSound}, day);                  // says its sound: not visited
    add({"09.09.00am pop", false, native()}, day);                             // its new name is taken
    writeFile(day / "09.09.00am pop korvath.flac", "taken");
    add({"09.10.00am pop (2)", false, native()}, day);
    add({"09.10.00am pop (2) \u00B7 Desk Mic", true, Value{{"source", "native"}}}, day / "Siblings");
    add({"09.11.00am cluck", true, cluck}, day);
    add({"09.12.00am pop", true, Value{{"source", "other"}}}, day);
    add({"09.13.00am pop", true, native()}, routine);                          // deeper: not in the pass

    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const auto result = KorvathClipTagger::tagAll(
        [&](std::int64_t index, std::int64_t count) { progress.emplace_back(index, count); }, {}, nullptr, defaults);
    ASSERT_TRUE(result);
    KorvathClipTagger::Result expected;
    expected.blue = 3;           // 09.00, 09.02, 09.06.01
    expected.purple = 3;         // 09.01, 09.09, 09.10
    expected.skipped = 3;        // 09.03, 09.04, 09.05
    expected.roviroMisses = 4;   // 09.01, 09.05, 09.09, 09.10
    expected.korvathMisses = 1;  // 09.08
    expected.renamed = 9;
    expected.heard = 1;          // 09.06
    EXPECT_EQ(*result, expected);
    ASSERT_EQ(progress.size(), 16u) << "every .flac in the day folder, the taken name's file too";
    EXPECT_EQ(progress.front(), std::make_pair(std::int64_t{0}, std::int64_t{16}));

    // Where each clip ended, its tags and its explanations.
    struct Outcome {
        fs::path place;
        std::map<std::string, std::int64_t> tags;
        std::optional<std::string> roviroMiss;  // "heard", "rescored" or none
        bool korvathMiss = false;
    };
    const std::string rescored = "rescored";
    const std::vector<Outcome> outcomes{
        {routine / "09.00.00am pop korvath.flac", {{"Korvath", 1}}, std::nullopt},
        {day / "09.01.00am pop korvath.flac", {{"Disagree", 3}}, rescored},
        {day / "09.02.00am pop korvath.flac", {{"Green", 2}, {"Korvath", 1}}, std::nullopt},
        {day / "09.03.00am pop korvath.flac", {{"Speech", 0}}, std::nullopt},
        {day / "09.04.00am pop korvath.flac", {}, std::nullopt},
        {day / "09.05.00am pop korvath.flac", {{"Disagree", 3}}, rescored},
        {routine / "09.06.00am pop korvath.flac", {}, "heard"},
        {routine / "09.06.01am pop korvath.flac", {{"Korvath", 1}}, std::nullopt},
        {day / "09.08.00am roviro.flac", {{"Disagree", 3}}, std::nullopt, true},
        {day / "09.08.01am roviro.flac", {{"Korvath", 1}}, std::nullopt},
        {day / "09.08.02am roviro.flac", {}, std::nullopt},
        {day / "09.09.00am pop.flac", {{"Disagree", 3}}, rescored},
        {day / "09.10.00am pop korvath (2).flac", {{"Disagree", 3}}, rescored},
        {day / "Siblings" / "09.10.00am pop korvath (2) \u00B7 Desk Mic.flac", {}, std::nullopt},
        {day / "09.11.00am cluck.flac", {}, std::nullopt},
        {day / "09.12.00am pop.flac", {}, std::nullopt},
        {routine / "09.13.00am pop.flac", {}, std::nullopt},
    };
    for (const Outcome& outcome : outcomes) {
        SCOPED_TRACE(outcome.place.filename().string());
        ASSERT_TRUE(fs::exists(outcome.place));
        ASSERT_TRUE(fs::exists(CaptureLayout::metadataURL(outcome.place))) << "the sidecar moved with its clip";
        EXPECT_EQ(tagsAt(outcome.place), outcome.tags);
        const Value sidecar = sidecarAt(outcome.place);
        EXPECT_EQ(sidecar.contains("korvathMiss"), outcome.korvathMiss);
        if (!outcome.roviroMiss) {
            EXPECT_FALSE(sidecar.contains("roviroMiss"));
        } else if (*outcome.roviroMiss == "heard") {
            EXPECT_EQ(sidecar["roviroMiss"], RoviroMiss::heard(0.625f, "blocked", "speech"));
        } else {
            // The score the clip got, against the cutoff, with the model's title.
            const TempDir temp("rescore-model");
            const auto model = constantPopModel(temp.path());
            ASSERT_TRUE(model);
            const float score = KorvathClipTagger::popScore(outcome.place, *model, 2).value_or(-1);
            EXPECT_EQ(sidecar["roviroMiss"],
                      RoviroMiss::rescored(score, 0.5f, ModelChoice::title(RoviroModelChoice::trained)));
        }
    }

    // The tags as other programs read them, and the comments refreshed.
    const auto tags = runTool("getfattr --absolute-names --only-values -n 'user.com.apple.metadata:_kMDItemUserTags' " +
                              quoted(routine / "09.06.01am pop korvath.flac") + " | plistutil -i - -f xml");
    EXPECT_NE(tags.output.find("<string>Korvath\n1</string>"), std::string::npos) << tags.output;
    const auto comment = runTool("getfattr --absolute-names --only-values -n user.xdg.comment " +
                                 quoted(day / "09.08.00am roviro.flac"));
    EXPECT_NE(comment.output.find("Korvath"), std::string::npos) << comment.output;
    EXPECT_EQ(sidecarAt(day / "09.08.00am roviro.flac")["finderComment"], comment.output);

    // A second pass finds its own work: only the tagged clips count, as skipped.
    const auto again = KorvathClipTagger::tagAll({}, {}, nullptr, defaults);
    ASSERT_TRUE(again);
    KorvathClipTagger::Result second;
    second.skipped = 7;  // 09.01, 09.02, 09.05, 09.09 and 09.10 tagged; 09.03 and 09.04 spoken over
    EXPECT_EQ(*again, second);
}

TEST_F(KorvathClipTaggerTest, AScoreAtTheCutoffAgreesAndAStopBeforeTheFirstClipDoesNothing) {
    const fs::path clip = add({"10.00.00am pop", true, native()}, day);
    const TempDir temp("cutoff-model");
    const auto model = constantPopModel(temp.path());
    ASSERT_TRUE(model);
    const auto score = KorvathClipTagger::popScore(clip, *model, 2);
    ASSERT_TRUE(score);
    setCutoff(*score);

    const auto stopped = KorvathClipTagger::tagAll({}, [] { return true; }, nullptr, defaults);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, KorvathClipTagger::Result{});
    EXPECT_TRUE(fs::exists(clip));

    const auto result = KorvathClipTagger::tagAll({}, {}, nullptr, defaults);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->blue, 1);
    EXPECT_EQ(tagsAt(routine / "10.00.00am pop korvath.flac"), (std::map<std::string, std::int64_t>{{"Korvath", 1}}));
}

TEST_F(KorvathClipTaggerTest, TheModesAnswerWithTheirLinesAndStatuses) {
    add({"11.00.00am pop", true, native()}, day);
    add({"11.01.00am pop", false, native()}, day);
    const fs::path unreadable = day / "11.02.00am pop.flac";

    const auto scored = runMode(KorvathClipTagger::run,
                                {"--score-clip", (day / "11.00.00am pop.flac").string(), unreadable.string()}, defaults);
    EXPECT_EQ(scored.status, 0);
    const auto scoreLines = lines(scored.out);
    ASSERT_EQ(scoreLines.size(), 2u) << scored.out;
    EXPECT_TRUE(scoreLines[0].starts_with("0.99")) << scoreLines[0];
    EXPECT_NE(scoreLines[0].find(" #1 clip-"), std::string::npos) << scoreLines[0];
    EXPECT_TRUE(scoreLines[1].starts_with("-1.0000 #2 clip-")) << scoreLines[1];
    EXPECT_EQ(scoreLines[1].find("11.02"), std::string::npos) << "no file name in the output";
    EXPECT_EQ(runMode(KorvathClipTagger::run, {"--score-clip"}, defaults).out, "");
    EXPECT_EQ(runMode(KorvathClipTagger::run, {"--score-clip"}, defaults).status, 0);

    const auto tagged = runMode(KorvathClipTagger::run, {"--tag-korvath-clips", "ignored", "--score-clip"}, defaults);
    EXPECT_EQ(tagged.status, 0);
    const std::string title = ModelChoice::title(RoviroModelChoice::trained);
    EXPECT_EQ(lines(tagged.out),
              (std::vector<std::string>{
                  "Tagged 1 blue (the model agrees) and 1 purple (it doesn't), with " + title + "; skipped 0.",
                  "Explained 1 Korvath-only and 0 Roviro-only pops; renamed 2.",
                  "Filed 0 Korvath pops Roviro heard (detection history) under Routine."}));

    for (const char* other : {"--explain-calls", "--tag", "-h"}) {
        EXPECT_EQ(runMode(KorvathClipTagger::run, {other}, defaults).status, std::nullopt) << other;
    }
    EXPECT_EQ(runMode(KorvathClipTagger::run, {}, defaults).status, std::nullopt);

    // A model without a pop label: nothing printed for scores, one line for the pass.
    const TempDir source("no-pop-model");
    constantModel({"silence", "cluck"}, {std::log(0.5f), std::log(0.5f)}).write(source.path(), "RoviroTrainedModel");
    ASSERT_TRUE(ModelSlot(TrainedRoviroModel::directory()).install(source.path()));
    const auto noPop = runMode(KorvathClipTagger::run, {"--score-clip", unreadable.string()}, defaults);
    EXPECT_EQ(noPop.status, 1);
    EXPECT_EQ(noPop.out, "");
    const auto noPass = runMode(KorvathClipTagger::run, {"--tag-korvath-clips"}, defaults);
    EXPECT_EQ(noPass.status, 1);
    EXPECT_EQ(noPass.out, "Couldn't load the " + ModelChoice::title(RoviroModelChoice::trained) +
                              " model, or it has no pop.\n");
}

TEST_F(KorvathClipTaggerTest, TwoProcessesTaggingAtOnceTagAndExplainEachClipOnce) {
    std::vector<std::string> names;
    for (int index = 0; index < 24; ++index) {
        names.push_back(fmt::format("10.{:02}.00am pop", index));
        add({names.back(), index % 2 == 0, native()}, day);
    }
    HelperProcess helper("korvath-tagger-pass", {CaptureLayout::defaultClipsRoot().string()});
    ASSERT_TRUE(helper.started());
    ASSERT_TRUE(KorvathClipTagger::tagAll({}, {}, nullptr, defaults));
    EXPECT_EQ(helper.wait(), 0);

    for (std::size_t index = 0; index < names.size(); ++index) {
        const bool loud = index % 2 == 0;
        const std::string renamed = names[index].substr(0, names[index].size() - 4) + " pop korvath.flac";
        const fs::path place = loud ? routine / renamed : day / renamed;
        SCOPED_TRACE(place.string());
        ASSERT_TRUE(fs::exists(place));
        EXPECT_FALSE(fs::exists(day / (names[index] + ".flac")));
        std::map<std::string, int> counted;
        for (const FinderTags::Tag& tag : FinderTags::read(place)) ++counted[tag.name];
        EXPECT_EQ(counted, (std::map<std::string, int>{{loud ? "Korvath" : "Disagree", 1}}));
        const std::string sidecar = readFile(CaptureLayout::metadataURL(place));
        EXPECT_EQ(Value::parse(sidecar).contains("roviroMiss"), !loud);
    }
}

}  // namespace
}  // namespace korvath_clip_tagger_tests
}  // namespace burlix::test
