#include "Burlix/controller/RoviroCalibration.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "BurlixCore/library/BundledRoviroModel.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "tests/Burlix/controller/LeavesNoTrainedModel.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace roviro_calibration_tests {
namespace {

using Point = RoviroCalibration::Point;

RoviroCalibration sample() {
    RoviroCalibration calibration;
    calibration.sounds["pop"] = {{0.5f, 0.9f, 0.99f}, {0.99f, 0.9f, 0.5f}, {10, 1, 0.1f}, 40};
    calibration.sounds["uneven"] = {{0.5f, 0.9f}, {0.9f}, {1, 2}, 3};
    // Recall does not rise at 0.95: points() drops it, the neighbour searches keep it.
    calibration.sounds["bumpy"] = {{0.5f, 0.9f, 0.95f, 0.99f}, {0.99f, 0.9f, 0.4f, 0.5f}, {10, 1, 0.5f, 0.1f}, 9};
    return calibration;
}

TEST(RoviroCalibration, PointsFallWithCutoffAndRiseInRecall) {
    const auto calibration = sample();
    const std::vector<Point> expected{{0.5f, 0.1f, 0.99f, true}, {0.9f, 1, 0.9f, true}, {0.99f, 10, 0.5f, true}};
    EXPECT_EQ(calibration.points("pop"), expected);
    EXPECT_TRUE(calibration.points("uneven").empty());
    EXPECT_TRUE(calibration.points("missing").empty());
    const std::vector<Point> bumpy{{0.5f, 0.1f, 0.99f, true}, {0.9f, 1, 0.9f, true}, {0.99f, 10, 0.5f, true}};
    EXPECT_EQ(calibration.points("bumpy"), bumpy);
}

// A model file's curve is untrusted: a cutoff or catch rate no recogniser can take never becomes
// a point, so no catch rate can set a sound's threshold to it.
TEST(RoviroCalibration, PointsOutsideTheRecognisersRangesAreLeftOut) {
    RoviroCalibration calibration;
    calibration.sounds["pop"] = {{0.5f, 5.0f, 0.99f, -0.2f, 0.9f, std::numeric_limits<float>::quiet_NaN()},
                                 {0.99f, 0.95f, 0.5f, 0.97f, 1.5f, 0.96f},
                                 {10, 2, 0.1f, 3, 1, 4},
                                 40};
    const std::vector<Point> kept{{0.5f, 0.1f, 0.99f, true}, {0.99f, 10, 0.5f, true}};
    EXPECT_EQ(calibration.points("pop"), kept);
    for (const float recall : {0.95f, 0.97f, 1.0f}) {
        const auto point = calibration.point("pop", recall);
        ASSERT_TRUE(point) << recall;
        EXPECT_GE(point->cutoff, 0.0f) << recall;
        EXPECT_LE(point->cutoff, 1.0f) << recall;
    }
}

TEST(RoviroCalibration, PointForRecall) {
    const auto calibration = sample();
    struct Case {
        float recall;
        Point point;
    };
    const Case cases[] = {
        {0.9003f, {0.9f, 1, 0.9f, true}},
        {0.3f, {0.5f, 0.1f, 0.99f, true}},
        {1.0f, {0.99f, 10, 0.5f, true}},
        {0.7f, {0.7f, 0.55f, 0.9684f, false}},
    };
    for (const auto& c : cases) {
        auto point = calibration.point("pop", c.recall);
        ASSERT_TRUE(point) << c.recall;
        EXPECT_FLOAT_EQ(point->recall, c.point.recall) << c.recall;
        EXPECT_NEAR(point->falsePerHour, c.point.falsePerHour, 1e-5) << c.recall;
        EXPECT_FLOAT_EQ(point->cutoff, c.point.cutoff) << c.recall;
        EXPECT_EQ(point->measured, c.point.measured) << c.recall;
    }
    EXPECT_FALSE(calibration.point("uneven", 0.5f));
    EXPECT_FALSE(calibration.point("missing", 0.5f));
}

// A catch rate below every measured one takes the highest measured cutoff, and 0 the cutoff of a
// recall of 0: either lets next to nothing through, so neither may be asked for.
TEST(RoviroCalibration, ACatchRateIsAdmittedFromTheLowestMeasuredRecallAboveZeroToOne) {
    auto calibration = sample();
    // Nothing measured at the highest cutoff: the lowest usable rate is the next one up.
    calibration.sounds["silent"] = {{0.5f, 0.9f, 0.998f}, {0.8f, 0.3f, 0.0f}, {10, 1, 0}, 40};
    const std::string fraction = "recall is a fraction above 0, at most 1";
    struct Case {
        const char* sound;
        double recall;
        std::string error;  // empty: admitted
        bool calibrated = true;
    };
    const Case cases[] = {
        {"pop", 0, fraction},
        {"pop", 5e-324, fraction},  // above 0 as given, 0 once stored as a float
        {"pop", -0.1, fraction},
        {"pop", std::numeric_limits<double>::quiet_NaN(), fraction},
        {"pop", std::numeric_limits<double>::infinity(), fraction},
        {"pop", 1.5, fraction},
        {"pop", 0.49, "recall for pop is 0.5 to 1 on this model: its calibration measured no lower catch rate"},
        {"pop", 0.5, ""},  // the lowest measured recall
        {"pop", 0.8, ""},
        {"pop", 0.995, ""},  // above every measured one: the lowest measured cutoff
        {"pop", 1, ""},
        {"silent", 0.2, "recall for silent is 0.3 to 1 on this model: its calibration measured no lower catch rate"},
        {"silent", 0.3, ""},
        {"missing", 0.01, ""},  // a sound the calibration did not measure
        {"pop", 0.01, "", false},
        {"pop", 0, fraction, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sound) + " " + std::to_string(c.recall) + (c.calibrated ? "" : " uncalibrated"));
        const auto admitted = RoviroCalibration::admittedCatchRate(
            c.recall, c.sound, c.calibrated ? std::optional(calibration) : std::nullopt);
        if (c.error.empty()) {
            ASSERT_TRUE(admitted) << admitted.error();
            EXPECT_EQ(*admitted, static_cast<float>(c.recall));
        } else {
            ASSERT_FALSE(admitted);
            EXPECT_EQ(admitted.error(), c.error);
        }
    }
}

TEST(RoviroCalibration, PointForCutoff) {
    const auto calibration = sample();
    auto between = calibration.pointForCutoff("pop", 0.95f);
    ASSERT_TRUE(between);
    EXPECT_NEAR(between->recall, 0.77959f, 1e-4);
    EXPECT_NEAR(between->falsePerHour, 0.72907f, 1e-4);
    EXPECT_EQ(between->cutoff, 0.95f);
    EXPECT_FALSE(between->measured);
    EXPECT_FALSE(calibration.pointForCutoff("pop", 0.3f));
    auto above = calibration.pointForCutoff("pop", 0.995f);
    ASSERT_TRUE(above);
    EXPECT_EQ(*above, (Point{0.5f, 0.1f, 0.99f, true}));
    auto exact = calibration.pointForCutoff("pop", 0.9f);
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->measured);
    EXPECT_FALSE(calibration.pointForCutoff("uneven", 0.7f));
}

TEST(RoviroCalibration, CutoffFromNines) {
    EXPECT_FLOAT_EQ(RoviroCalibration::cutoff(2.3), 0.99499f);
    EXPECT_FLOAT_EQ(RoviroCalibration::cutoff(1), 0.9f);
    EXPECT_EQ(RoviroCalibration::cutoff(0), 0.0f);
    EXPECT_FLOAT_EQ(RoviroCalibration::cutoff(1.5), 0.9684f);
    EXPECT_DOUBLE_EQ(RoviroCalibration::nines(1.0f), 7.0);
}

nlohmann::json manifestCalibration() {
    return {{"source", "held-out"}, {"model", "m"}, {"sets", {"a", "b"}}, {"hours", 2.5},
            {"sounds", {{"pop", {{"cutoffs", {0.9}}, {"recall", {0.8}}, {"falsePerHour", {1}}, {"testCount", 10}}}}}};
}

TEST(RoviroCalibration, DecodingNeedsEveryKey) {
    auto good = RoviroCalibration::fromManifest(nlohmann::json{{"labels", {"pop"}}, {"calibration", manifestCalibration()}}.dump());
    ASSERT_TRUE(good);
    EXPECT_EQ(good->source, "held-out");
    EXPECT_EQ(good->sets, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(good->sounds.at("pop").testCount, 10);

    EXPECT_FALSE(RoviroCalibration::fromManifest(R"({"labels":["pop"]})"));
    EXPECT_FALSE(RoviroCalibration::fromManifest("not json"));
    for (const char* path : {"/source", "/hours", "/sets", "/sounds/pop/testCount", "/sounds/pop/recall"}) {
        auto broken = manifestCalibration();
        const nlohmann::json::json_pointer pointer(path);
        broken[pointer.parent_pointer()].erase(pointer.back());
        EXPECT_FALSE(RoviroCalibration::fromJSON(broken)) << path;
    }
    auto mistyped = manifestCalibration();
    mistyped["sounds"]["pop"]["cutoffs"] = {"0.9"};
    EXPECT_FALSE(RoviroCalibration::fromJSON(mistyped));
    mistyped = manifestCalibration();
    mistyped["hours"] = true;
    EXPECT_FALSE(RoviroCalibration::fromJSON(mistyped));
}

TEST(RoviroCalibration, LoadFromFilesAndTheLiveCache) {
    test::TempDir dir("calibration");
    const auto manifest = dir / "manifest.json";
    test::writeFile(manifest, nlohmann::json{{"calibration", manifestCalibration()}}.dump());
    auto loaded = RoviroCalibration::load(manifest);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->hours, 2.5);
    EXPECT_FALSE(RoviroCalibration::load(dir / "missing.json"));

    FakeClock clock;
    const test::LeavesNoTrainedModel noTrainedModelAfter;
    // The trained choice without a trained model: none, and the file is not looked at again
    // within a second.
    RoviroCalibration::invalidateCache();
    EXPECT_FALSE(RoviroCalibration::load(RoviroModelChoice::trained, clock));
    const auto trained = TrainedRoviroModel::manifestURL();
    std::filesystem::create_directories(trained.parent_path());
    test::writeFile(trained, nlohmann::json{{"calibration", manifestCalibration()}}.dump());
    EXPECT_FALSE(RoviroCalibration::load(RoviroModelChoice::trained, clock));
    clock.advance(1.5);
    EXPECT_TRUE(RoviroCalibration::load(RoviroModelChoice::trained, clock));
}

// The built-in models ship the calibration the model tool exported into their manifests: every
// sound of each model has a usable curve, and a catch rate on it leads to a cutoff that catches
// about that much again.
TEST(RoviroCalibration, EachBuiltInModelCarriesAUsableCurveForEachOfItsSounds) {
    for (auto choice : allCases<RoviroModelChoice>()) {
        if (choice == RoviroModelChoice::trained) continue;
        const auto url = bundledManifestURL(choice);
        ASSERT_TRUE(url) << rawValue(choice);
        const auto calibration = RoviroCalibration::load(choice);
        ASSERT_TRUE(calibration) << rawValue(choice);
        EXPECT_EQ(calibration, RoviroCalibration::load(*url)) << rawValue(choice);
        EXPECT_EQ(calibration->model, rawValue(choice));
        EXPECT_GT(calibration->hours, 0);
        for (const std::string& name : ModelChoice::labels(choice)) {
            if (name == "silence" || name == "background" || name == "speech") continue;  // never caught
            const auto points = calibration->points(name);
            ASSERT_FALSE(points.empty()) << rawValue(choice) << " " << name;
            // Pops and clucks are measured on many clips; a held sound on a few may catch all of
            // them at every cutoff, which leaves one usable point.
            if (name == "pop" || name == "cluck") {
                EXPECT_GT(points.size(), 2u) << rawValue(choice) << " " << name;
            }
            const auto& curve = calibration->sounds.at(name);
            EXPECT_GT(curve.testCount, 0) << rawValue(choice) << " " << name;
            for (const auto& point : points) {
                EXPECT_GT(point.cutoff, 0) << name;
                EXPECT_LT(point.cutoff, 1) << name;
                EXPECT_GE(point.falsePerHour, 0) << name;
            }
            if (points.size() < 2) continue;
            // A catch rate inside the measured range maps to a cutoff with that catch rate.
            const float wanted = (points.front().recall + points.back().recall) / 2;
            const auto chosen = calibration->point(name, wanted);
            ASSERT_TRUE(chosen) << name;
            const auto back = calibration->pointForCutoff(name, chosen->cutoff);
            ASSERT_TRUE(back) << name;
            EXPECT_NEAR(back->recall, wanted, 0.01) << rawValue(choice) << " " << name;
        }
    }
}

}  // namespace
}  // namespace roviro_calibration_tests
}  // namespace burlix
