#include "Burlix/app/ClipReplay.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <vector>

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/library/ModelSlot.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/runtime/RoviroModelFixture.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "Burlix/audio/InputGateOffset.h"
#include "Burlix/controller/BurlixPreferences.h"
#include "Platform/AudioFile.h"
#include "tests/BurlixCore/clips/FLACTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/Burlix/app/ReplayModeTestSupport.h"

namespace burlix {
namespace clip_replay_tests {
namespace {

using namespace PopExplainer;

// A file that collects what a function prints.
class Captured {
public:
    Captured() : file_(std::tmpfile()) {}
    ~Captured() { std::fclose(file_); }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
    std::FILE* file() const { return file_; }
    std::string text() const {
        std::fflush(file_);
        std::rewind(file_);
        std::string text;
        char buffer[512];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text.append(buffer, n);
        return text;
    }

private:
    std::FILE* file_;
};

const std::vector<std::string> labels{"silence", "background", "speech", "pop", "hiss", "cluck"};

std::vector<float> logits(const std::vector<float>& probabilities) {
    std::vector<float> result;
    for (float p : probabilities) result.push_back(std::log(p));
    return result;
}

test::ModelFixture constantFixture(std::optional<RoviroModelContext> context = std::nullopt) {
    return test::constantModel(labels, logits({0.1f, 0.1f, 0.1f, 0.5f, 0.1f, 0.1f}), context);
}

std::shared_ptr<RoviroModel> loadFixture(const test::ModelFixture& fixture, const test::TempDir& dir) {
    auto files = fixture.write(dir.path());
    auto model = RoviroModel::load(files.manifest, files.weights, false);
    EXPECT_TRUE(model);
    return model ? *model : nullptr;
}

// Installs a library model; `calibration` goes into its manifest when given.
void installLibraryModel(const std::string& name, std::optional<nlohmann::json> calibration = std::nullopt) {
    auto fixture = constantFixture();
    if (calibration) fixture.manifest["calibration"] = *calibration;
    const auto folder = ModelLibrary::defaultRoot() / name;
    std::filesystem::create_directories(folder);
    fixture.write(folder, "RoviroTrainedModel");
}

std::vector<float> square(std::size_t count, float level) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = i % 2 == 0 ? level : -level;
    return samples;
}

// --- scoring -------------------------------------------------------------------------------

TEST(ClipReplayScoring, WindowsTimesAndPower) {
    test::TempDir dir("replay");
    auto model = loadFixture(constantFixture(), dir);
    ASSERT_TRUE(model);
    struct Case {
        std::size_t samples;
        std::int64_t drop;
        std::size_t frames;
        double firstTime;
    };
    const Case cases[] = {
        {479, 0, 0, 0},
        {480, 0, 1, 240.0 / 16000},
        {480, 90, 1, 330.0 / 16000},
        {719, 0, 1, 240.0 / 16000},
        {720, 30, 2, 270.0 / 16000},
        {16000, 210, 65, 450.0 / 16000},
    };
    for (const auto& c : cases) {
        const auto samples = square(c.samples, 0.25f);
        auto frames = scorePass(samples, c.drop, *model, 2.0f);
        ASSERT_EQ(frames.size(), c.frames) << c.samples;
        if (frames.empty()) continue;
        EXPECT_DOUBLE_EQ(frames.front().time, c.firstTime) << c.samples;
        for (std::size_t k = 0; k < frames.size(); ++k)
            EXPECT_EQ(frames[k].time, static_cast<double>(static_cast<std::int64_t>(k) * 240 + 240 + c.drop) / 16000);
        EXPECT_NEAR(frames.front().power, 0.25 * 32768 * 2, 1e-2);
        ASSERT_EQ(frames.front().scores.size(), labels.size());
        EXPECT_NEAR(frames.front().scores[3], 0.5f, 1e-5);
    }
}

TEST(ClipReplayScoring, ContextModelJudgesTheCentreWindow) {
    test::TempDir dir("replay");
    RoviroModelContext context;
    context.back = 2;
    context.ahead = 1;
    auto model = loadFixture(constantFixture(context), dir);
    ASSERT_TRUE(model);
    // Six windows with rising loudness, so each frame's power names its window.
    std::vector<float> samples;
    for (int window = 0; window < 6; ++window) {
        auto part = square(240, 0.05f * static_cast<float>(window + 1));
        samples.insert(samples.end(), part.begin(), part.end());
    }
    auto part = square(240, 0.05f * 6);  // the last window's second half
    samples.insert(samples.end(), part.begin(), part.end());
    auto frames = scorePass(samples, 0, *model, 1.0f);
    // 6 windows; back + ahead + 1 = 4 are needed before the first frame, and the last window
    // is only ever a look-ahead.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_DOUBLE_EQ(frames[0].time, 720.0 / 16000);  // the third window's centre
    EXPECT_DOUBLE_EQ(frames[2].time, 1200.0 / 16000);
    // Window 3 spans 0.15 and 0.2 halves: its power is that of its own samples.
    const double rms3 = std::sqrt((0.15 * 0.15 + 0.2 * 0.2) / 2);
    EXPECT_NEAR(frames[0].power, rms3 * 32768, 1e-1);
}

TEST(ClipReplayScoring, AFailedPredictionDropsOnlyThatFrame) {
    test::TempDir dir("replay");
    auto model = loadFixture(constantFixture(), dir);
    ASSERT_TRUE(model);
    auto samples = square(240 * 5, 0.25f);
    samples[240 * 2 + 10] = std::nanf("");  // windows 2 and 3 hold it
    auto frames = scorePass(samples, 0, *model, 1.0f);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_DOUBLE_EQ(frames[0].time, 240.0 / 16000);
    EXPECT_DOUBLE_EQ(frames[1].time, (3 * 240.0 + 240) / 16000);
}

// --- reading clips -------------------------------------------------------------------------

TEST(ClipReplaySamples, ReadsTheFirstChannelAt16kHz) {
    test::TempDir dir("replay");
    const auto native = dir / "a clip.flac";
    ASSERT_TRUE(AudioFile::write(native, square(480, 0.25f), 16'000, 1, AudioFile::Format::flac24));
    auto same = samples(native);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->size(), 480u);
    EXPECT_EQ((*same)[0], 0.25f);

    const auto cd = dir / "-ü 44k.flac";
    ASSERT_TRUE(AudioFile::write(cd, std::vector<float>(44'100, 0.125f), 44'100, 1, AudioFile::Format::flac24));
    auto resampled = samples(cd);
    ASSERT_TRUE(resampled);
    EXPECT_NEAR(static_cast<double>(resampled->size()), 16'000, 2);
    EXPECT_NEAR(resampled->back(), 0.125f, 1e-4);

    // Stereo: only the left channel counts.
    std::vector<float> stereo;
    for (int i = 0; i < 1600; ++i) {
        stereo.push_back(0.5f);
        stereo.push_back(-0.5f);
    }
    ASSERT_TRUE(AudioFile::write(dir / "stereo.wav", stereo, 16'000, 2, AudioFile::Format::wav16));
    auto left = samples(dir / "stereo.wav");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), 1600u);
    EXPECT_EQ(left->front(), 0.5f);

    test::writeFile(dir / "text.flac", "no audio here");
    test::writeFile(dir / "empty.flac", "");
    EXPECT_FALSE(samples(dir / "text.flac"));
    EXPECT_FALSE(samples(dir / "empty.flac"));
    EXPECT_FALSE(samples(dir / "missing.flac"));
}

TEST(ClipReplaySamples, AClipThatRunsOutOfMemoryIsAFailedReadNotAnAbort) {
    struct Case {
        const char* name;
        std::function<bool()> work;
        bool replayed;
    };
    const Case cases[] = {
        {"read", [] { return true; }, true},
        {"unreadable", [] { return false; }, false},
        {"allocation failed", []() -> bool { throw std::bad_alloc(); }, false},
        {"size beyond a container's", []() -> bool { return std::vector<float>(SIZE_MAX / 2).empty(); }, false},
    };
    for (const auto& c : cases) EXPECT_EQ(withinMemory(c.work), c.replayed) << c.name;
}

TEST(ClipReplayPowerScale, OffsetsOfTheRecordingDevice) {
    test::TempDir dir("replay");
    const auto clip = dir / "clip.flac";
    ASSERT_TRUE(AudioFile::write(clip, square(4800, 0.1f), 16'000, 1, AudioFile::Format::flac24));
    test::setFLACComments(clip, {"BURLIX_INPUT_DEVICE=Headset"});
    const auto plain = dir / "plain.flac";
    ASSERT_TRUE(AudioFile::write(plain, square(4800, 0.1f), 16'000, 1, AudioFile::Format::flac24));
    test::setFLACComments(plain, {"TITLE=x"});
    test::writeFile(dir / "broken.flac", "fLaC garbage");

    struct Case {
        const char* name;
        std::filesystem::path clip;
        GateOffsets given;
        std::optional<double> storedHeadset;
        float scale;
    };
    const Case cases[] = {
        {"stored 40 dB applies", clip, {}, 40.0, 0.01f},
        {"stored 40.5 dB is ignored", clip, {}, 40.5, 1.0f},
        {"given offsets win over stored ones", clip, {{"Headset", 20.0}}, 40.0, 0.1f},
        {"given offsets for another device", clip, {{"Other", 20.0}}, 40.0, 1.0f},
        {"clip names no device", plain, {}, 6.0, 1.0f},
        {"comments unreadable", dir / "broken.flac", {}, 6.0, 1.0f},
        {"no offsets", clip, {}, std::nullopt, 1.0f},
    };
    for (const auto& c : cases) {
        UserDefaults defaults;
        if (c.storedHeadset) {
            ASSERT_TRUE(defaults.set(InputGateOffset::defaultsKey, UserDefaults::Dictionary{{"Headset", *c.storedHeadset}}));
        }
        EXPECT_NEAR(powerScale(c.clip, c.given, defaults), c.scale, 1e-6) << c.name;
    }
}

// --- models by name ------------------------------------------------------------------------

TEST(ClipReplayLoad, LibraryModels) {
    installLibraryModel("mine");
    UserDefaults defaults;
    struct Case {
        std::string name;
        std::optional<std::string> title;
        std::string printed;
    };
    const Case cases[] = {
        {"library:mine", "library " + CaptureNameAdmission::modelOutput("mine"), ""},
        {"mine", "library " + CaptureNameAdmission::modelOutput("mine"), ""},
        {"library:", std::nullopt, ""},
        {"library:a/b", std::nullopt, ""},
        {"library:.hidden", std::nullopt, ""},
        {"library:absent", std::nullopt, "Couldn't load library model.\n"},
    };
    for (const auto& c : cases) {
        Captured out;
        auto loaded = load(c.name, true, defaults, out.file());
        EXPECT_EQ(loaded ? std::optional(loaded->title) : std::nullopt, c.title) << c.name;
        EXPECT_EQ(out.text(), c.printed) << c.name;
        if (loaded) {
            EXPECT_EQ(loaded->choice, RoviroModelChoice::trained);
        }
    }
}

TEST(ClipReplayLoad, ReadOnlyRecordsNoBinding) {
    installLibraryModel("bound");
    const auto manifest = ModelLibrary::defaultRoot() / "bound" / "RoviroTrainedModelManifest.json";
    const auto before = test::readFile(manifest);
    Captured out;
    UserDefaults defaults;
    ASSERT_TRUE(load("library:bound", true, defaults, out.file()));
    EXPECT_EQ(test::readFile(manifest), before);
    ASSERT_TRUE(load("library:bound", false, defaults, out.file()));
    EXPECT_NE(test::readFile(manifest).find("weightsSHA256"), std::string::npos);
}

TEST(ClipReplayLoad, LibraryTitlesNeverShowAPrivateName) {
    installLibraryModel("Jane 2024-03-01");
    Captured out;
    UserDefaults defaults;
    auto loaded = load("library:Jane 2024-03-01", true, defaults, out.file());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->title.starts_with("library model-")) << loaded->title;
}

TEST(ClipReplayLoad, TrainedSlotAndBuiltInKinds) {
    UserDefaults defaults;
    {
        Captured out;
        EXPECT_FALSE(load("trained", true, defaults, out.file()));
        EXPECT_EQ(out.text(), "Couldn't load " + ModelChoice::title(RoviroModelChoice::trained) + ".\n");
    }
    test::TempDir source("trained");
    constantFixture().write(source.path(), "RoviroTrainedModel");
    ModelSlot slot(TrainedRoviroModel::directory());
    ASSERT_TRUE(slot.install(source.path()));
    {
        Captured out;
        auto loaded = load("trained", true, defaults, out.file());
        ASSERT_TRUE(loaded) << out.text();
        EXPECT_EQ(loaded->choice, RoviroModelChoice::trained);
        EXPECT_EQ(loaded->title, "trained slot (" + TrainedRoviroModel::title() + ")");
        EXPECT_EQ(out.text(), "");
    }
    {
        Captured out;
        ASSERT_TRUE(defaults.set(BurlixPreferences::roviroModelKey, "trained"));
        auto live = load(std::nullopt, true, defaults, out.file());
        ASSERT_TRUE(live) << out.text();
        EXPECT_EQ(live->title, "live: trained slot (" + TrainedRoviroModel::title() + ")");
    }
    {
        Captured out;
        auto expanded = load("expanded", true, defaults, out.file());
        ASSERT_TRUE(expanded) << out.text();
        EXPECT_EQ(expanded->title, ModelChoice::title(RoviroModelChoice::expanded));
        ASSERT_TRUE(defaults.set(BurlixPreferences::roviroModelKey, "guttural"));
        auto live = load(std::nullopt, true, defaults, out.file());
        ASSERT_TRUE(live) << out.text();
        EXPECT_EQ(live->choice, RoviroModelChoice::guttural);
        EXPECT_EQ(live->title, "live: " + ModelChoice::title(RoviroModelChoice::guttural));
    }
}

TEST(ClipReplayShadow, ConfiguredShadowModelAsALoadableName) {
    struct Case {
        std::optional<std::string> stored;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"builtin:guttural", "guttural"},
        {"library:mine", "library:mine"},
        {"", std::nullopt},
        {"builtin:trained", std::nullopt},
        {"guttural", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        UserDefaults defaults;
        if (c.stored) {
            ASSERT_TRUE(defaults.set("shadowModel", *c.stored));
        }
        Captured out;
        EXPECT_EQ(primaryShadowName(defaults, out.file()), c.name) << c.stored.value_or("none");
        EXPECT_EQ(out.text(), c.name ? "" : "No shadow model.\n") << c.stored.value_or("none");
    }
}

// --- live settings -------------------------------------------------------------------------

TEST(ClipReplayLiveSettings, SpeechGatesDecideWhetherSpeechBlocks) {
    RoviroSoundMap<RoviroSoundSettings> saved;
    auto hiss = RoviroSoundSettings::defaults(RoviroSound::hiss);
    hiss.enabled = true;
    hiss.speechGate = "model";
    hiss.blockedBy = RoviroSoundSet{RoviroSound::speech};
    auto cluck = RoviroSoundSettings::defaults(RoviroSound::cluck);
    cluck.enabled = true;
    cluck.speechGate = "silero";
    cluck.blockedBy = RoviroSoundSet{RoviroSound::speech};
    auto pop = RoviroSoundSettings::defaults(RoviroSound::pop);
    pop.blockedBy = RoviroSoundSet{RoviroSound::speech};
    saved.insert_or_assign(RoviroSound::hiss, hiss);
    saved.insert_or_assign(RoviroSound::cluck, cluck);
    saved.insert_or_assign(RoviroSound::pop, pop);

    struct Case {
        const char* gate;
        bool hissBySpeech, cluckBySpeech, popBySpeech;
    };
    const Case cases[] = {
        {"off", false, false, false},
        {"silero", true, false, false},  // only a sound whose own gate uses the model
        {"both", true, false, true},
        {"model", true, false, true},
        {"nonsense", true, false, true},  // an unknown global gate reads as both
    };
    for (const auto& c : cases) {
        UserDefaults defaults;
        ASSERT_TRUE(defaults.set(BurlixPreferences::roviroSoundSettingsKey,
                                 test::encodedSoundSettings(saved)));
        ASSERT_TRUE(defaults.set("speechGate", c.gate));
        const auto before = defaults.persistentDomain();
        auto live = liveSoundSettings(RoviroModelChoice::trained, labels, std::nullopt, defaults);
        EXPECT_EQ(defaults.persistentDomain(), before) << "reading the settings changed the store";
        auto blockedBySpeech = [&](const RoviroSound& sound) {
            return live.at(sound).blockedBy.value_or(RoviroSoundSet{}).contains(RoviroSound::speech);
        };
        EXPECT_EQ(blockedBySpeech(RoviroSound::hiss), c.hissBySpeech) << c.gate;
        EXPECT_EQ(blockedBySpeech(RoviroSound::cluck), c.cluckBySpeech) << c.gate;
        EXPECT_EQ(blockedBySpeech(RoviroSound::pop), c.popBySpeech) << c.gate;
        // Nothing labels are no sounds; every model sound has an entry.
        EXPECT_FALSE(live.contains(RoviroSound("silence")));
        EXPECT_FALSE(live.contains(RoviroSound::background));
        EXPECT_TRUE(live.contains(RoviroSound::speech));
        for (const auto& [sound, settings] : live) {
            EXPECT_EQ(settings.blockedCaptures, BlockedCaptureCategorySet{}) << sound.rawValue();
        }
    }
}

TEST(ClipReplayLiveSettings, WhatIsEnabled) {
    RoviroSoundMap<RoviroSoundSettings> saved;
    auto hiss = RoviroSoundSettings::defaults(RoviroSound::hiss);
    hiss.enabled = true;
    hiss.blockedBy = RoviroSoundSet{RoviroSound::speech};
    hiss.action = RoviroSoundAction::enter;
    auto cluck = RoviroSoundSettings::defaults(RoviroSound::cluck);
    cluck.enabled = false;
    saved.insert_or_assign(RoviroSound::hiss, hiss);
    saved.insert_or_assign(RoviroSound::cluck, cluck);
    auto speech = RoviroSoundSettings::defaults(RoviroSound::speech);
    speech.enabled = false;
    speech.action = RoviroSoundAction::enter;  // a blocker-only sound never acts
    saved.insert_or_assign(RoviroSound::speech, speech);

    UserDefaults defaults;
    ASSERT_TRUE(defaults.set(BurlixPreferences::roviroEnabledKey, false));
    auto live = liveSoundSettings(RoviroModelChoice::trained, labels, RoviroSound::cluck, defaults, saved);
    EXPECT_TRUE(live.at(RoviroSound::hiss).enabled);    // on by its own switch
    EXPECT_TRUE(live.at(RoviroSound::cluck).enabled);   // the included sound
    EXPECT_FALSE(live.at(RoviroSound::pop).enabled);    // the pop switch is off
    EXPECT_TRUE(live.at(RoviroSound::speech).enabled);  // needed to block the hiss
    EXPECT_EQ(live.at(RoviroSound::speech).action, RoviroSoundAction::none);

    // With the pop switch missing, the older switches decide, and nothing is migrated.
    UserDefaults legacy;
    ASSERT_TRUE(legacy.set("roviroClicksEnabled", true));
    auto withPop = liveSoundSettings(RoviroModelChoice::trained, labels, std::nullopt, legacy, saved);
    EXPECT_TRUE(withPop.at(RoviroSound::pop).enabled);
    EXPECT_FALSE(legacy.object(BurlixPreferences::roviroEnabledKey));
    EXPECT_TRUE(legacy.object("roviroClicksEnabled"));
}

// --- one sound prepared ---------------------------------------------------------------------

nlohmann::json popCalibration() {
    return {{"source", "s"}, {"model", "m"}, {"sets", nlohmann::json::array()}, {"hours", 1.0},
            {"sounds", {{"pop", {{"cutoffs", {0.5, 0.9, 0.99}}, {"recall", {0.99, 0.9, 0.5}},
                                 {"falsePerHour", {10, 1, 0.1}}, {"testCount", 5}}}}}};
}

TEST(ClipReplaySoundModel, CutoffNotes) {
    installLibraryModel("plain");
    installLibraryModel("calibrated", popCalibration());
    struct Case {
        const char* name;
        std::string model;
        std::optional<float> targetRecall;
        std::optional<float> cutoff;
        std::string note;
        float confidence;
    };
    const float saved = 0.77f;
    const Case cases[] = {
        {"fixed", "library:plain", std::nullopt, std::nullopt, "fixed cutoff", saved},
        {"uncalibrated", "library:plain", 0.9f, std::nullopt, "catch rate set, model uncalibrated: saved cutoff", saved},
        {"calibrated", "library:calibrated", 0.9f, std::nullopt, "catch rate 90.0%", 0.9f},
        {"--cutoff wins", "library:calibrated", 0.9f, 0.42f, "--cutoff", 0.42f},
    };
    for (const auto& c : cases) {
        auto pop = RoviroSoundSettings::defaults(RoviroSound::pop);
        pop.confidence = saved;
        pop.continuationConfidence = 0.95f;
        pop.targetRecall = c.targetRecall;
        UserDefaults defaults;
        ASSERT_TRUE(defaults.set(BurlixPreferences::roviroSoundSettingsKey,
                                 test::encodedSoundSettings(RoviroSoundMap<RoviroSoundSettings>{{RoviroSound::pop, pop}})));
        Captured out;
        auto loaded = load(c.model, true, defaults, out.file());
        ASSERT_TRUE(loaded) << c.name;
        auto prepared = soundModel(RoviroSound::pop, *loaded, c.model, c.cutoff, 123.0f, defaults);
        ASSERT_TRUE(prepared) << c.name;
        EXPECT_EQ(prepared->cutoffNote, c.note) << c.name;
        EXPECT_FLOAT_EQ(prepared->target.confidence, c.confidence) << c.name;
        EXPECT_EQ(prepared->target.power, 123.0f) << c.name;
        EXPECT_TRUE(prepared->target.enabled);
        EXPECT_EQ(prepared->sounds.at(RoviroSound::pop), prepared->target);
        EXPECT_EQ(prepared->index, 3);
        if (std::string(c.name) == "calibrated") {
            EXPECT_FLOAT_EQ(prepared->sounds.at(RoviroSound::pop).continuationConfidence, 0.9f);
        }
    }
}

TEST(ClipReplaySoundModel, RecognizerPopCutoffFollowsTheCatchRate) {
    installLibraryModel("calibrated", popCalibration());
    UserDefaults defaults;
    auto recognizer = RoviroRecognizerSettings::defaults(RoviroModelChoice::trained);
    recognizer.popTargetRecall = 0.99f;
    const auto text = nlohmann::json(recognizer.toJSON()).dump();
    ASSERT_TRUE(defaults.set("trainedRoviroRecognizerSettings", UserDefaults::Value::Data(text.begin(), text.end())));
    Captured out;
    auto loaded = load("library:calibrated", true, defaults, out.file());
    ASSERT_TRUE(loaded);
    auto prepared = soundModel(RoviroSound::hiss, *loaded, "library:calibrated", std::nullopt, std::nullopt, defaults);
    ASSERT_TRUE(prepared);
    EXPECT_FLOAT_EQ(prepared->recognizer.popProbabilityThreshold, 0.5f);
    EXPECT_EQ(prepared->index, 4);
    // A sound the model has no label for cannot be prepared.
    EXPECT_FALSE(soundModel(RoviroSound::gulp, *loaded, "library:calibrated", std::nullopt, std::nullopt, defaults));
}

TEST(ClipReplaySoundModel, StartFramesAndWasEnabled) {
    installLibraryModel("plain");
    struct Case {
        float minimumDuration;
        int startFrames;
    };
    const Case cases[] = {{0.0f, 1}, {0.1f, 7}, {100.0f, 4000}, {-1.0f, 1}};
    for (const auto& c : cases) {
        auto cluck = RoviroSoundSettings::defaults(RoviroSound::cluck);
        cluck.minimumDurationSeconds = c.minimumDuration;
        cluck.enabled = false;
        UserDefaults defaults;
        ASSERT_TRUE(defaults.set(BurlixPreferences::roviroSoundSettingsKey,
                                 test::encodedSoundSettings(RoviroSoundMap<RoviroSoundSettings>{{RoviroSound::cluck, cluck}})));
        ASSERT_TRUE(defaults.set(BurlixPreferences::roviroEnabledKey, true));
        Captured out;
        auto loaded = load("library:plain", true, defaults, out.file());
        ASSERT_TRUE(loaded);
        auto prepared = soundModel(RoviroSound::cluck, *loaded, "library:plain", std::nullopt, std::nullopt, defaults);
        ASSERT_TRUE(prepared);
        EXPECT_EQ(prepared->startFrames, c.startFrames) << c.minimumDuration;
        EXPECT_FALSE(prepared->wasEnabled);
        auto pop = soundModel(RoviroSound::pop, *loaded, "library:plain", std::nullopt, std::nullopt, defaults);
        ASSERT_TRUE(pop);
        EXPECT_TRUE(pop->wasEnabled);
    }
}

}  // namespace
}  // namespace clip_replay_tests
}  // namespace burlix
