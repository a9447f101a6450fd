// The recognition plot's arithmetic: its window, scales, markers, counts and texts, what a hover
// and a click pick, and the pop's settings after a click.
#include "Burlix/views/RecognitionPlotModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace burlix {
namespace recognition_plot_model_tests {
namespace {

using Reasons = CluckRejectionReasons;
using Model = RecognitionPlotModel;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

CluckRecognition sample(std::int64_t id, float confidence, float power, Reasons reasons = {}, bool ongoing = false) {
    CluckRecognition recognition;
    recognition.id = id;
    recognition.confidence = confidence;
    recognition.power = power;
    recognition.detectedAt = double(id);
    recognition.rejectionReasons = reasons;
    recognition.isOngoing = ongoing;
    if (reasons.isEmpty() && !ongoing) recognition.cluckNumber = id;
    return recognition;
}

// The plot area of the chart: 200 usable points across (8 + 200 + 10), 100 up.
constexpr PlotRect area{40, 20, 218, 100};

// Where a click or hover must land to hit `value` (plus an offset), in chart coordinates.
PlotPoint at(const Model& model, const CluckRecognition& value, double dx = 0, double dy = 0) {
    const auto placed = model.scales(area.width, area.height).position(value);
    EXPECT_TRUE(placed.has_value());
    return {area.x + placed->x + dx, area.y + placed->y + dy};
}

Model plot(std::vector<CluckRecognition> samples, float confidence = 0.95f, float power = 50,
           const RoviroSound& sound = RoviroSound::pop, bool enabled = true) {
    Model model(sound);
    model.update(std::move(samples), confidence, power, enabled);
    return model;
}

TEST(RecognitionPlotModel, ScalesFollowTheMinimumsAndTheFiniteSamples) {
    struct Row {
        const char* what;
        std::vector<CluckRecognition> samples;
        float confidence, power;
        PlotDomain confidenceDomain, powerDomain;
    };
    const double huge = double(std::numeric_limits<float>::max());
    const Row rows[] = {
        {"empty, minimums 0.75 and 200", {}, 0.75f, 200, {72, 100}, {0, 1.1 * 200}},
        {"no finite minimums, no samples", {}, nan, infinity, {94, 100}, {0, 100}},
        {"a sample at 0.5 under a minimum of 0.75", {sample(1, 0.5f, 30)}, 0.75f, nan, {47, 100}, {0, 100}},
        {"a sample at power 400", {sample(1, 0.98f, 400)}, nan, nan, {94, 100}, {0, 1.1 * 400}},
        {"a sample above confidence 1", {sample(1, 1.2f, 30)}, nan, nan, {94, double(1.2f) * 100}, {0, 100}},
        {"a negative power", {sample(1, 0.98f, -20)}, nan, nan, {94, 100}, {-20, 100}},
        {"a NaN confidence", {sample(1, nan, 30), sample(2, 0.98f, 40)}, 0.95f, 50, {92, 100}, {0, 100}},
        {"an infinite power", {sample(1, 0.5f, infinity)}, 0.95f, 50, {92, 100}, {0, 100}},
        {"only non-finite samples", {sample(1, nan, nan), sample(2, -infinity, 20)}, nan, nan, {94, 100}, {0, 100}},
        {"the largest float", {sample(1, 0.98f, std::numeric_limits<float>::max())}, nan, nan, {94, 100},
         {0, 1.1 * huge}},
    };
    for (const Row& row : rows) {
        const Model model = plot(row.samples, row.confidence, row.power);
        const PlotDomain confidence = model.confidenceDomain();
        const PlotDomain power = model.powerDomain();
        EXPECT_NEAR(confidence.lower, row.confidenceDomain.lower, 1e-4) << row.what;
        EXPECT_NEAR(confidence.upper, row.confidenceDomain.upper, 1e-4) << row.what;
        EXPECT_NEAR(power.lower, row.powerDomain.lower, 1e-4) << row.what;
        EXPECT_DOUBLE_EQ(power.upper, row.powerDomain.upper) << row.what;
    }
}

TEST(RecognitionPlotModel, NonFiniteSamplesAreCountedButGetNoMarkerAndAreNeverPicked) {
    Model model = plot({sample(1, 0.97f, 60), sample(2, nan, 40, Reasons::power), sample(3, 0.96f, infinity)});
    EXPECT_EQ(model.counts(), (Model::Counts{2, 0, 1}));
    const auto points = model.points();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].id, 1);
    EXPECT_EQ(model.detailLine(), "Accepted pop 3: 96% confidence \u00b7 \u2014 power");
    // Anywhere in the plot: only the finite sample can be picked.
    for (double x = area.x; x <= area.x + area.width; x += 4) {
        for (double y = area.y; y <= area.y + area.height; y += 4) {
            model.hover(PlotPoint{x, y}, area);
            EXPECT_TRUE(!model.hoveredID() || *model.hoveredID() == 1) << x << "," << y;
        }
    }
}

TEST(RecognitionPlotModel, TheWindowHoldsTheLast120SamplesOrTheLast180OfAContinuousSound) {
    std::vector<CluckRecognition> samples;
    for (int id = 1; id <= 200; ++id) samples.push_back(sample(id, 0.97f, 60));
    struct Row {
        RoviroSound sound;
        std::size_t count;
        std::int64_t oldest;
    };
    for (const Row& row : {Row{RoviroSound::pop, 120, 81}, Row{RoviroSound::cluck, 120, 81}, Row{RoviroSound::hum, 180, 21}}) {
        const Model model = plot(samples, 0.95f, 50, row.sound);
        ASSERT_EQ(model.window().size(), row.count) << row.sound.rawValue();
        EXPECT_EQ(model.window().front().id, row.oldest) << row.sound.rawValue();
        EXPECT_EQ(model.points().size(), row.count);
        EXPECT_EQ(model.counts().accepted, std::int64_t(row.count));
    }
    // The 121st sample pushes the first out of the plot; the history itself is the caller's.
    samples.resize(121);
    const Model model = plot(samples);
    EXPECT_EQ(model.window().front().id, 2);
    EXPECT_EQ(model.newestID(), 121);
}

TEST(RecognitionPlotModel, MarkersGrowWhenNewestHoveredOrClicked) {
    Model model = plot({sample(1, 0.97f, 60, Reasons::power), sample(2, 0.98f, 70), sample(3, 0.99f, 80, {}, true),
                        sample(4, 0.96f, 90)});
    const auto markers = [&] {
        std::vector<std::pair<double, double>> found;
        for (const auto& point : model.points()) found.emplace_back(point.symbolArea, point.opacity);
        return found;
    };
    using Pairs = std::vector<std::pair<double, double>>;
    EXPECT_EQ(markers(), (Pairs{{64, 0.75}, {48, 0.75}, {48, 0.75}, {96, 1}}));
    EXPECT_EQ(model.points()[0].symbol, SoundPlotSymbol::power);
    EXPECT_EQ(model.points()[2].symbol, SoundPlotSymbol::ongoing);
    EXPECT_EQ(model.points()[0].colour, NamedColour::blue);

    ASSERT_TRUE(model.click(at(model, model.window()[3]), area));
    EXPECT_EQ(markers(), (Pairs{{64, 0.75}, {48, 0.75}, {48, 0.75}, {144, 1}})) << "the clicked newest";
    ASSERT_TRUE(model.hover(at(model, model.window()[0]), area));
    EXPECT_EQ(markers(), (Pairs{{144, 1}, {48, 0.75}, {48, 0.75}, {96, 1}})) << "hover wins over the click";
}

TEST(RecognitionPlotModel, AClickPicksAMarkerWithin12PointsOrSendsThePlace) {
    const CluckRecognition only = sample(1, 0.97f, 60);
    struct Row {
        const char* what;
        double dx, dy;
        std::optional<Model::Thresholds> sent;
        bool picked;
    };
    // At 12.01 points the click lands between markers and sends the place's own values.
    Model probe = plot({only});
    const auto scales = probe.scales(area.width, area.height);
    const auto place = [&](double dx, double dy) {
        const PlotPoint target = at(probe, only, dx, dy);
        return Model::Thresholds{float(*scales.confidenceAt(target.x - area.x) / 100),
                                 float(*scales.powerAt(target.y - area.y))};
    };
    const Row rows[] = {
        {"on the marker", 0, 0, Model::Thresholds{0.97f, 60}, true},
        {"12 points right", 12, 0, Model::Thresholds{0.97f, 60}, true},
        {"12 points up-left", -12 / std::sqrt(2.0) + 1e-9, -12 / std::sqrt(2.0) + 1e-9, Model::Thresholds{0.97f, 60}, true},
        {"12.01 points right", 12.01, 0, place(12.01, 0), false},
    };
    for (const Row& row : rows) {
        Model model = plot({only});
        EXPECT_EQ(model.click(at(model, only, row.dx, row.dy), area), row.sent) << row.what;
        ASSERT_TRUE(model.selection()) << row.what;
        EXPECT_EQ(model.selection()->recognition.has_value(), row.picked) << row.what;
        EXPECT_EQ(model.highlightedID().has_value(), row.picked) << row.what;
    }
}

TEST(RecognitionPlotModel, AClickOnAnEmptyPlaceIsHeldToTheAcceptedRanges) {
    // Domains 72 … 100 % and 0 … 100: a usable width of 200 points holds 28 %.
    const auto xFor = [](double percent) { return area.x + 8 + (percent - 72) / 28 * 200; };
    const auto yFor = [](double power) { return area.y + 100 - power; };
    struct Row {
        const char* what;
        PlotPoint location;
        std::optional<Model::Thresholds> sent;
    };
    const Row rows[] = {
        {"left of the first mark", {area.x + 1, yFor(40)}, Model::Thresholds{0.7102f, 40}},
        {"right of 100 %", {area.x + area.width, yFor(40)}, Model::Thresholds{1, 40}},
        {"inside", {xFor(80), yFor(25)}, Model::Thresholds{0.8f, 25}},
        {"on the zero power line", {xFor(80), yFor(0)}, Model::Thresholds{0.8f, 0}},
        {"outside the plot area", {area.x - 1, yFor(40)}, std::nullopt},
        {"below the plot area", {xFor(80), area.y + area.height + 0.5}, std::nullopt},
    };
    for (const Row& row : rows) {
        Model model = plot({}, 0.75f, 20);
        const auto sent = model.click(row.location, area);
        ASSERT_EQ(sent.has_value(), row.sent.has_value()) << row.what;
        if (!sent) {
            EXPECT_FALSE(model.selection()) << row.what;
            continue;
        }
        EXPECT_NEAR(sent->confidence, row.sent->confidence, 1e-4) << row.what;
        EXPECT_NEAR(sent->power, row.sent->power, 1e-3) << row.what;
        EXPECT_FALSE(model.selection()->recognition) << row.what;
    }
    // Below 50 %: a confidence domain that reaches down to 0 (a sample at 1 %), clicked at its left.
    Model low = plot({sample(1, 0.01f, 95)});
    EXPECT_EQ(low.click({area.x + 8, area.y + 50}, area)->confidence, 0.5f);
    // Below zero power: a negative minimum opens the axis below 0.
    Model negative = plot({}, 0.95f, -50);
    EXPECT_EQ(negative.click({area.x + 100, area.y + area.height}, area)->power, 0.0f);
    // Beyond the largest float: nothing is sent.
    Model huge = plot({sample(1, 0.98f, std::numeric_limits<float>::max())});
    EXPECT_FALSE(huge.click({area.x + 100, area.y}, area));
    EXPECT_FALSE(huge.selection());
}

TEST(RecognitionPlotModel, OfTwoMarkersAtOneDistanceTheNewerIsHoveredAndClicked) {
    // Two samples 20 points apart up, the pointer halfway between them.
    Model model = plot({sample(1, 0.96f, 40), sample(2, 0.96f, 60), sample(3, 0.99f, 50)});
    const PlotPoint lower = at(model, model.window()[0]);
    const PlotPoint upper = at(model, model.window()[1]);
    ASSERT_EQ(lower.y - upper.y, 20);
    const PlotPoint middle{lower.x, lower.y - 10};
    EXPECT_TRUE(model.hover(middle, area));
    EXPECT_EQ(model.hoveredID(), 2);
    EXPECT_FALSE(model.hover(middle, area)) << "unchanged";
    EXPECT_EQ(model.click(middle, area), (Model::Thresholds{0.96f, 60}));
    EXPECT_EQ(model.selection()->recognition->id, 2);
}

TEST(RecognitionPlotModel, DetailLinesFollowHoverThenClickThenTheNewest) {
    Model model = plot({sample(1, 0.915f, 230), sample(57, 0.97f, 20, Reasons::power), sample(58, 0.99f, 80, {}, true)});
    EXPECT_EQ(model.detailLine(), "Ongoing pop: 99% confidence \u00b7 80 power");
    EXPECT_EQ(model.reasonLine(), (Model::ReasonLine{"Ongoing recognition \u00b7 same sound held",
                                                      "The same sound was still recognized. Its action was not triggered again."}));

    model.click(at(model, model.window()[0]), area);
    EXPECT_EQ(model.detailLine(), "Accepted pop 1: 91.5% confidence \u00b7 230 power");
    EXPECT_EQ(model.reasonLine().text, " ");

    model.hover(at(model, model.window()[1]), area);
    EXPECT_EQ(model.detailLine(), "Rejected candidate 57: 97% confidence \u00b7 20 power");
    EXPECT_EQ(model.reasonLine().text, "Rejected: " + Reasons(Reasons::power).summary(RoviroSound::pop));
    EXPECT_EQ(model.reasonLine().help, Reasons(Reasons::power).explanation(RoviroSound::pop));

    model.hover(std::nullopt, area);
    EXPECT_EQ(model.detailLine(), "Accepted pop 1: 91.5% confidence \u00b7 230 power") << "back to the click";

    // The clicked sample scrolls out of the window: the newest is detailed and nothing is lit.
    std::vector<CluckRecognition> later;
    for (int id = 100; id < 220; ++id) later.push_back(sample(id, 0.97f, 60));
    model.update(later, 0.95f, 50, true);
    EXPECT_EQ(model.detailLine(), "Accepted pop 219: 97% confidence \u00b7 60 power");
    for (const auto& point : model.points()) EXPECT_NE(point.symbolArea, 144) << point.id;
}

TEST(RecognitionPlotModel, EmptyingTheHistoryDropsTheSelectionAndTheHover) {
    Model model = plot({sample(1, 0.97f, 60), sample(2, 0.98f, 70)});
    model.click(at(model, model.window()[0]), area);
    model.hover(at(model, model.window()[1]), area);
    model.update({}, 0.95f, 50, true);
    EXPECT_FALSE(model.selection());
    EXPECT_FALSE(model.hoveredID());
    EXPECT_EQ(model.detailLine(), " ");
    EXPECT_EQ(model.reasonLine(), (Model::ReasonLine{" ", ""}));
    EXPECT_EQ(model.emptyMessage(), "No pop candidates yet");
    EXPECT_EQ(model.accessibilityLabel(),
              "0 accepted " + RoviroSound::pop.plotPlural() +
                  ", 0 ongoing samples and 0 rejected candidates, model confidence versus power");
    // A click on an empty place survives a redraw that keeps the samples.
    model.update({sample(3, 0.97f, 60)}, 0.95f, 50, true);
    model.click({area.x + 100, area.y + 50}, area);
    model.update({sample(3, 0.97f, 60), sample(4, 0.97f, 60)}, 0.95f, 50, true);
    EXPECT_TRUE(model.selection());
}

TEST(RecognitionPlotModel, TextsFollowTheSound) {
    struct Row {
        RoviroSound sound;
        bool enabled;
        std::optional<std::string> empty, off;
        std::string accepted;
        std::optional<std::string> ongoing;
        std::size_t legendEntries;
        std::string plotIdentifier;
    };
    const RoviroSound& hum = RoviroSound::hum;
    const Row rows[] = {
        {RoviroSound::cluck, true, "No " + RoviroSound::cluck.plotName() + " candidates yet", std::nullopt, "Accepted 0",
         std::nullopt, 9, "cluckRecognitionPlot"},
        {RoviroSound::pop, false, "Enable " + RoviroSound::pop.plotPlural() + " to recognize them",
         RoviroSound::pop.title() + " recognition is off. Previous candidates remain in the plot.", "Accepted 0",
         std::nullopt, 7, "roviroSoundRecognitionPlot"},
        {hum, true, "No " + hum.plotName() + " candidates yet", std::nullopt, "Starts 0", "Ongoing 0", 7,
         "roviroSoundRecognitionPlot"},
        {RoviroSound("speech"), false, "Plots while Burlix is active", std::nullopt, "Starts 0", "Ongoing 0", 6,
         "roviroSoundRecognitionPlot"},
    };
    for (const Row& row : rows) {
        const Model model = plot({}, 0.95f, 50, row.sound, row.enabled);
        EXPECT_EQ(model.emptyMessage(), row.empty) << row.sound.rawValue();
        EXPECT_EQ(model.offNote(), row.off) << row.sound.rawValue();
        EXPECT_EQ(model.acceptedLegendText(), row.accepted) << row.sound.rawValue();
        EXPECT_EQ(model.ongoingLegendText(), row.ongoing) << row.sound.rawValue();
        EXPECT_EQ(model.rejectionLegend().size(), row.legendEntries) << row.sound.rawValue();
        EXPECT_EQ(model.plotIdentifier(), row.plotIdentifier);
    }
    EXPECT_EQ(plot({}, 0.9f, 1, RoviroSound::cluck).rejectionLegend().front(),
              (Model::LegendEntry{SoundPlotSymbol::confidence, "Low confidence"}));
    EXPECT_NE(plot({}, 0.9f, 1, hum).help().find("weakest confidence during a hold"), std::string::npos);
    EXPECT_NE(plot({}).help().find("power >15"), std::string::npos);

    // An ongoing sample with reasons counts as ongoing and rejected.
    const Model held = plot({sample(1, 0.9f, 50, {}, true), sample(2, 0.9f, 50, Reasons::cooldown, true),
                             sample(3, 0.97f, 60), sample(4, 0.6f, 20, Reasons::confidence)},
                            0.95f, 50, hum);
    EXPECT_EQ(held.counts(), (Model::Counts{1, 2, 2}));
    EXPECT_EQ(held.ongoingLegendText(), "Ongoing 2");
    EXPECT_EQ(held.rejectedLegendText(), "Rejected 2");
}

TEST(RecognitionPlotModel, SampleTextsInTheUsersLocale) {
    const char* saved = std::getenv("LC_ALL");
    const std::string restore = saved != nullptr ? saved : "";
    struct Row {
        const char* locale;
        float confidence, power;
        std::string confidenceText, powerText;
    };
    const Row rows[] = {
        {"en_US.UTF-8", 0.85f, 230, "85%", "230"},
        {"en_US.UTF-8", 0.91234f, 12.3456f, "91.234%", "12.346"},
        {"de_DE.UTF-8", 0.915f, 1234.5f, "91,5%", "1.234,5"},
        {"en_US.UTF-8", nan, -infinity, "\u2014", "\u2014"},
        {"en_US.UTF-8", -0.0000001f, -0.0001f, "0%", "0"},
    };
    for (const Row& row : rows) {
        setenv("LC_ALL", row.locale, 1);
        EXPECT_EQ(Model::confidenceText(row.confidence), row.confidenceText) << row.locale;
        EXPECT_EQ(Model::powerText(row.power), row.powerText) << row.locale;
    }
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(Model::confidenceMarkText(97.5), "97,5%");
    setenv("LC_ALL", "en_US.UTF-8", 1);
    EXPECT_EQ(Model::confidenceMarkText(96), "96%");
    EXPECT_EQ(Model::powerMarkText(0.25, 0.05), "0.25");

    const CluckRecognition rejected = sample(57, 0.9f, 40, Reasons::power);
    EXPECT_EQ(Model::accessibilityValue(rejected, RoviroSound::cluck),
              "90% confidence, 40 power, rejected: " + Reasons(Reasons::power).explanation(RoviroSound::cluck));
    CluckRecognition start = sample(3, 0.9f, 40);
    start.cluckNumber.reset();
    EXPECT_EQ(Model::label(start, RoviroSound::hum), "Start " + RoviroSound::hum.plotName() + " 3");
    EXPECT_EQ(Model::label(sample(1, 0.9f, 4, {}, true), RoviroSound::hum), "Ongoing " + RoviroSound::hum.plotName());
    const Model model = plot({sample(1, 0.97f, 60), sample(12, 0.97f, 60)}, 0.95f, 50, RoviroSound::cluck);
    EXPECT_EQ(model.accessibilityLabel(model.window()[1]), "Accepted " + RoviroSound::cluck.plotName() + " 12, latest");
    EXPECT_EQ(model.accessibilityLabel(model.window()[0]), "Accepted " + RoviroSound::cluck.plotName() + " 1");
    if (saved != nullptr) {
        setenv("LC_ALL", restore.c_str(), 1);
    } else {
        unsetenv("LC_ALL");
    }
}

TEST(RecognitionPlotModel, AxisMarksAreRoundAndBoundedForAnyDomain) {
    using Marks = std::vector<double>;
    EXPECT_EQ(Model::axisMarks({94, 100}, 5), (Marks{94, 95, 96, 97, 98, 99, 100}));
    EXPECT_EQ(Model::axisMarks({72, 100}, 5), (Marks{75, 80, 85, 90, 95, 100}));
    EXPECT_EQ(Model::axisMarks({0, 100}, 4), (Marks{0, 20, 40, 60, 80, 100}));
    EXPECT_EQ(Model::axisMarks({0, 220}, 4), (Marks{0, 50, 100, 150, 200}));
    EXPECT_EQ(Model::axisMarks({-20, 100}, 4), (Marks{0, 50, 100}));
    const double largest = double(std::numeric_limits<float>::max());
    const PlotDomain wide[] = {{0, 1.1 * largest}, {-largest, 1.1 * largest}, {94, 1e40}, {1e300, 1.0000001e300}};
    for (const PlotDomain& domain : wide) {
        const Marks marks = Model::axisMarks(domain, 4);
        EXPECT_FALSE(marks.empty()) << domain.upper;
        EXPECT_LE(marks.size(), 9u) << domain.upper;
        for (std::size_t index = 0; index < marks.size(); ++index) {
            EXPECT_TRUE(std::isfinite(marks[index]));
            EXPECT_GE(marks[index], domain.lower);
            if (index > 0) {
                EXPECT_GT(marks[index], marks[index - 1]);
            }
        }
    }
    const double inf = std::numeric_limits<double>::infinity();
    for (const PlotDomain& domain : {PlotDomain{0, inf}, PlotDomain{std::nan(""), 1}, PlotDomain{5, 5}, PlotDomain{5, 1}}) {
        EXPECT_TRUE(Model::axisMarks(domain, 4).empty()) << domain.lower << " " << domain.upper;
    }
}

TEST(RecognitionPlotModel, APopClickKeepsTheCatchRateOnlyForTheSameCutoff) {
    RoviroRecognizerSettings current;
    current.popProbabilityThreshold = 0.93f;
    current.popPowerThreshold = 150;
    current.popTargetRecall = 0.9f;
    current.popCooldownSeconds = 0.3;
    const RoviroRecognizerSettings same = Model::popSettingsFromPlot(current, 0.93f, 80);
    EXPECT_EQ(same.popTargetRecall, 0.9f);
    EXPECT_EQ(same.popPowerThreshold, 80);
    EXPECT_EQ(same.popCooldownSeconds, 0.3);
    const RoviroRecognizerSettings moved = Model::popSettingsFromPlot(current, 0.95f, 150);
    EXPECT_EQ(moved.popTargetRecall, std::nullopt);
    EXPECT_EQ(moved.popProbabilityThreshold, 0.95f);
    EXPECT_EQ(moved.cluckProbabilityThreshold, current.cluckProbabilityThreshold);
    // A cutoff a hair away is another cutoff: the catch rate no longer chose it.
    EXPECT_EQ(Model::popSettingsFromPlot(current, 0.93001f, 150).popTargetRecall, std::nullopt);
}

}  // namespace
}  // namespace recognition_plot_model_tests
}  // namespace burlix
