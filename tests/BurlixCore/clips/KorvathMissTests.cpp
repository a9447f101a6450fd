#include "BurlixCore/clips/KorvathMiss.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace burlix {
namespace korvath_miss_tests {
namespace {

using Json = nlohmann::json;
constexpr std::optional<float> none = std::nullopt;

TEST(KorvathMiss, ExplanationsOfTheTemplateRecogniser) {
    struct Case {
        const char* name;
        std::vector<PopAnalysisFrame> frames;
        float sensitivity;
        std::optional<std::string> reason;  // none: the template matched
        std::string summary;
        std::optional<float> near;
        std::optional<float> best;
        std::optional<std::int64_t> bestOffsetMs;
    };
    const Case cases[] = {
        {"a near match", {{0.01, -6, 1.0f}}, 2.0f, std::nullopt, "", none, none, std::nullopt},
        {"a near match beats a better frame elsewhere", {{-0.3, -6, 0.5f}, {0.05, -6, 1.5f}}, 2.0f, std::nullopt, "",
         none, none, std::nullopt},
        {"exactly 100 ms away is near", {{0.1, -6, 1.0f}}, 2.0f, std::nullopt, "", none, none, std::nullopt},
        {"a near distance equal to the sensitivity is no match", {{0.0, -6, 2.0f}}, 2.0f, "tooDifferent",
         "Korvath 2.0 > 2.0", 2.0f, 2.0f, 0},
        {"no distance anywhere", {{0.0, -6, none}, {0.5, -6, none}}, 2.0f, "noMatch", "Korvath: no match", none, none,
         std::nullopt},
        {"no frames", {}, 2.0f, "noMatch", "Korvath: no match", none, none, std::nullopt},
        {"matched 230 ms after", {{0.0, -6, none}, {0.23, -6, 1.25f}}, 2.0f, "matchedElsewhere",
         "Korvath matched 230 ms off", none, 1.25f, 230},
        {"matched before, the earlier of two equal frames", {{-0.2004, -6, 1.0f}, {0.3, -6, 1.0f}, {0.05, -6, 2.5f}}, 2.0f,
         "matchedElsewhere", "Korvath matched 200 ms off", 2.5f, 1.0f, -200},
        {"offsets round to the nearest millisecond", {{-0.2346, -6, 1.0f}}, 2.0f, "matchedElsewhere",
         "Korvath matched 235 ms off", none, 1.0f, -235},
        {"too different near, nothing better", {{0.02, -6, 3.3f}, {0.4, -6, 4.0f}}, 2.0f, "tooDifferent",
         "Korvath 3.3 > 2.0", 3.3f, 3.3f, 20},
    };
    for (const auto& c : cases) {
        const auto miss = KorvathMiss::explain(c.frames, c.sensitivity);
        ASSERT_EQ(miss.has_value(), c.reason.has_value()) << c.name;
        if (!miss) continue;
        EXPECT_EQ(miss->reason, *c.reason) << c.name;
        EXPECT_EQ(miss->summary, c.summary) << c.name;
        EXPECT_EQ(miss->sensitivity, c.sensitivity) << c.name;
        EXPECT_EQ(miss->nearDistance, c.near) << c.name;
        EXPECT_EQ(miss->bestDistance, c.best) << c.name;
        EXPECT_EQ(miss->bestOffsetMs, c.bestOffsetMs) << c.name;
        EXPECT_EQ(KorvathMiss::fromJSON(miss->toJSON()), *miss) << c.name;
    }
}

TEST(KorvathMiss, DetailSentences) {
    EXPECT_EQ(KorvathMiss::explain(std::vector<PopAnalysisFrame>{{-0.2, -6, 1.2f}}, 2.0f)->detail,
              "Korvath matched (1.2 < 2.0) 200 ms before Roviro's trigger, outside its 100 ms window");
    EXPECT_EQ(KorvathMiss::explain(std::vector<PopAnalysisFrame>{{0.23, -6, 1.0f}}, 2.0f)->detail,
              "Korvath matched (1.0 < 2.0) 230 ms after Roviro's trigger, outside its 100 ms window");
    EXPECT_EQ(KorvathMiss::explain(std::vector<PopAnalysisFrame>{}, 2.0f)->detail,
              "Korvath had nothing to compare within 100 ms of the trigger");
    EXPECT_EQ(KorvathMiss::explain(std::vector<PopAnalysisFrame>{{0.0, -6, 2.5f}}, 2.0f)->detail,
              "Korvath's closest match near the trigger was 2.5, over its 2.0 sensitivity (lower is closer)");
}

TEST(KorvathMiss, AbsentValuesAreLeftOutOfTheEncodedObject) {
    const auto miss = KorvathMiss::explain(std::vector<PopAnalysisFrame>{}, 2.0f);
    ASSERT_TRUE(miss);
    EXPECT_EQ(miss->toJSON(), (Json{{"reason", "noMatch"},
                                    {"detail", "Korvath had nothing to compare within 100 ms of the trigger"},
                                    {"summary", "Korvath: no match"},
                                    {"sensitivity", 2.0}}));
    for (const char* required : {"reason", "detail", "summary", "sensitivity"}) {
        Json damaged = miss->toJSON();
        damaged.erase(required);
        EXPECT_FALSE(KorvathMiss::fromJSON(damaged)) << required;
    }
}

}  // namespace
}  // namespace korvath_miss_tests
}  // namespace burlix
