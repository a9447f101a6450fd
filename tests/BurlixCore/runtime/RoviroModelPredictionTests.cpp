#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BurlixCore/runtime/RoviroModel.h"
#include "tests/BurlixCore/runtime/RoviroModelFixture.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace roviro_model_prediction_tests {
namespace {

using test::ModelFixture;

std::shared_ptr<RoviroModel> loaded(const ModelFixture& fixture) {
    test::TempDir folder("prediction");
    const auto files = fixture.write(folder.path());
    auto model = RoviroModel::load(files.manifest, files.weights, false);
    EXPECT_TRUE(model.has_value()) << (model ? "" : describe(model.error()));
    return model ? *model : nullptr;
}

// A network whose logits are fixed, whatever its input.
test::NetworkSpec constantNetwork(std::vector<float> logits, int inputSize = 160) {
    return test::passThroughNetwork(inputSize, {test::constantLayer(inputSize, std::move(logits))});
}

std::vector<float> ramp(std::size_t count) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i % 17) * 0.25F - 2.0F;
    return values;
}

TEST(RoviroModelPrediction, ActivationIsAScaledExponentialLinearUnit) {
    struct Case {
        float input;
        float output;
    };
    const Case cases[] = {{2.0F, 2.101402F}, {-1.0F, -1.1113307F}, {0.0F, 0.0F}, {1.0F, 1.0507010F},
                          {-1e-7F, -1.7580993e-7F}, {-50.0F, -1.7580993F}};
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(RoviroModel::activation(c.input), c.output) << c.input;
    }
    EXPECT_TRUE(std::isnan(RoviroModel::activation(std::nanf(""))));
}

TEST(RoviroModelPrediction, EnsembleAveragesTheNetworksSoftmax) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> logitsPerNetwork;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"one network, logits 0 and ln 3", {{0.0F, std::log(3.0F)}}, {0.25F, 0.75F}},
        {"two networks averaged", {{std::log(0.2F), std::log(0.8F)}, {std::log(0.6F), std::log(0.4F)}}, {0.4F, 0.6F}},
        {"large logits do not overflow", {{1000.0F, 999.0F}}, {0.7310586F, 0.2689414F}},
        {"very negative logits", {{-1000.0F, -1000.0F, -1001.0F}}, {0.4223188F, 0.4223188F, 0.1553624F}},
        {"one label", {{5.0F}, {-3.0F}}, {1.0F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> labels;
        for (std::size_t l = 0; l < c.expected.size(); ++l) labels.push_back("label" + std::to_string(l));
        std::vector<test::NetworkSpec> networks;
        for (const auto& logits : c.logitsPerNetwork) networks.push_back(constantNetwork(logits));
        const auto model = loaded(ModelFixture::make(labels, networks));
        ASSERT_NE(model, nullptr);
        const auto probabilities = model->predict(ramp(160));
        ASSERT_TRUE(probabilities.has_value()) << probabilities.error().description();
        ASSERT_EQ(probabilities->size(), c.expected.size());
        for (std::size_t l = 0; l < c.expected.size(); ++l) {
            EXPECT_NEAR((*probabilities)[l], c.expected[l], 2e-6F) << l;
        }
    }
}

TEST(RoviroModelPrediction, NormalisationLayersAndActivationOnAHandComputedNetwork) {
    // Batch normalisation of input 0: weight 2, variance 3, epsilon 1 → scale 1; mean 1, bias 0.5:
    // feature 3 becomes (3 − 1) × 1 + 0.5 = 2.5. Input 1 passes through with scale 0.5
    // (weight 1, variance 3, epsilon 1): feature −2 becomes −1.
    // Layer 0 (160→2) picks input 0 and input 1; its outputs go through the activation:
    // 2.5 → 2.6267525, −1 → −1.1113307. Layer 1 (2→2) is [[1 1] [0 −1]] with biases [0.5 0]:
    // logits 2.0154218 and 1.1113307.
    auto network = test::passThroughNetwork(160, {});
    network.epsilon = 1.0F;
    std::fill(network.bnVariance.begin(), network.bnVariance.end(), 3.0F);
    network.bnWeight[0] = 2.0F;
    network.bnMean[0] = 1.0F;
    network.bnBias[0] = 0.5F;
    test::LayerSpec first = test::filledLayer(160, 2, 0.0F);
    first.weights[0] = 1.0F;          // output 0 ← input 0
    first.weights[160 + 1] = 1.0F;    // output 1 ← input 1
    test::LayerSpec second{2, 2, {1.0F, 1.0F, 0.0F, -1.0F}, {0.5F, 0.0F}};
    network.layers = {first, second};
    const auto model = loaded(ModelFixture::make({"pop", "silence"}, {network}));
    ASSERT_NE(model, nullptr);

    std::vector<float> features(160, 7.0F);  // inputs beyond 1 carry no weight
    features[0] = 3.0F;
    features[1] = -2.0F;
    const auto probabilities = model->predict(features);
    ASSERT_TRUE(probabilities.has_value()) << probabilities.error().description();
    const double first0 = 2.5 * 1.0507010221481323;
    const double first1 = std::expm1(-1.0) * 1.7580993175506592;
    const double logit0 = first0 + first1 + 0.5;
    const double logit1 = -first1;
    const double p0 = 1.0 / (1.0 + std::exp(logit1 - logit0));
    EXPECT_NEAR((*probabilities)[0], p0, 1e-6);
    EXPECT_NEAR((*probabilities)[1], 1.0 - p0, 1e-6);
}

TEST(RoviroModelPrediction, RefusesInputsItCannotJudge) {
    const auto plain = loaded(test::constantModel({"pop", "silence"}, {0.0F, 1.0F}));
    const auto withContext = loaded(test::constantModel({"pop", "silence"}, {0.0F, 1.0F},
                                                        RoviroModelContext{2, 1, RoviroModelContext::Norm::levels}));
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(withContext, nullptr);
    auto withValue = [](std::size_t count, std::size_t index, float value) {
        auto features = ramp(count);
        features[index] = value;
        return features;
    };
    struct Case {
        const char* name;
        const RoviroModel* model;
        std::vector<float> features;
        RoviroModelError error;
    };
    const Case cases[] = {
        {"159 values", plain.get(), ramp(159), RoviroModelError::invalidFeatureCount(160, 159)},
        {"161 values", plain.get(), ramp(161), RoviroModelError::invalidFeatureCount(160, 161)},
        {"nothing", plain.get(), {}, RoviroModelError::invalidFeatureCount(160, 0)},
        {"single-window features for a context model", withContext.get(), ramp(160),
         RoviroModelError::invalidFeatureCount(644, 160)},
        {"one NaN", plain.get(), withValue(160, 80, std::nanf("")), RoviroModelError::nonFiniteFeatures()},
        {"one infinity at the end", withContext.get(), withValue(644, 643, std::numeric_limits<float>::infinity()),
         RoviroModelError::nonFiniteFeatures()},
        {"a NaN in a vector of the wrong size", plain.get(), withValue(20, 0, std::nanf("")),
         RoviroModelError::invalidFeatureCount(160, 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = c.model->predict(c.features);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_TRUE(withContext->predict(ramp(644)).has_value());
}

TEST(RoviroModelPrediction, ANetworkThatOverflowsFailsTheWholeEnsemble) {
    // Weights of 3e38 on every input: a logit of the order of 1e40 is infinite in single precision.
    struct Case {
        const char* name;
        float weight;
        std::vector<float> features;
    };
    const Case cases[] = {
        {"a logit at +infinity", 3e38F, std::vector<float>(160, 1.0F)},
        {"a logit at −infinity", -3e38F, std::vector<float>(160, 1.0F)},
        {"infinities of both signs give NaN", 3e38F, ramp(160)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto model = loaded(ModelFixture::make(
            {"pop", "silence"}, {constantNetwork({0.0F, 1.0F}),
                                 test::passThroughNetwork(160, {test::filledLayer(160, 2, c.weight)})}));
        ASSERT_NE(model, nullptr);
        const auto result = model->predict(c.features);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), RoviroModelError::invalidPrediction());
    }
}

TEST(RoviroModelPrediction, SameInputSameOutputOnAnyThread) {
    const auto model = loaded(ModelFixture::make(
        {"pop", "cluck", "silence"},
        {test::passThroughNetwork(160, {test::filledLayer(160, 64, 0.003F), test::filledLayer(64, 32, -0.02F),
                                        test::filledLayer(32, 3, 0.05F)}),
         constantNetwork({0.1F, 0.2F, 0.3F})}));
    ASSERT_NE(model, nullptr);
    const auto features = ramp(160);
    const auto expected = model->predict(features);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(model->predict(features), expected);

    std::vector<std::vector<float>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                result = model->predict(features).value_or(std::vector<float>{});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) {
        EXPECT_EQ(result, *expected);
    }
}

}  // namespace
}  // namespace roviro_model_prediction_tests
}  // namespace burlix
