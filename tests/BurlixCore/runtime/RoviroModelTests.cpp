#include "BurlixCore/runtime/RoviroModel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/runtime/ModelBinding.h"
#include "Platform/Log.h"
#include "tests/BurlixCore/runtime/RoviroModelFixture.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace roviro_model_tests {
namespace {

using test::ModelFixture;
using LoadResult = std::expected<std::shared_ptr<RoviroModel>, RoviroModelFailure>;

const std::vector<std::string> threeLabels{"pop", "cluck", "silence"};

// Two networks of layers 160→8→3, so that cases can name network 1 and layer 1.
ModelFixture twoNetworkModel() {
    return ModelFixture::make(threeLabels,
                              {test::passThroughNetwork(160, {test::filledLayer(160, 8), test::filledLayer(8, 3)}),
                               test::passThroughNetwork(160, {test::filledLayer(160, 8), test::filledLayer(8, 3)})});
}

LoadResult loadFixture(const ModelFixture& fixture, bool recordBinding = false) {
    test::TempDir folder("model");
    const auto files = fixture.write(folder.path());
    return RoviroModel::load(files.manifest, files.weights, recordBinding);
}

std::string failureText(const LoadResult& result) {
    return result ? std::string("loaded") : describe(result.error());
}

std::optional<RoviroModelError> modelError(const LoadResult& result) {
    if (result) return std::nullopt;
    if (const auto* error = std::get_if<RoviroModelError>(&result.error())) return *error;
    return std::nullopt;
}

// Writes `value` over the float at the descriptor's offset + 4 × index.
void overwriteFloat(ModelFixture& fixture, const nlohmann::json& descriptor, std::size_t index, float value) {
    const auto offset = descriptor["offset"].get<std::size_t>() + 4 * index;
    std::memcpy(fixture.weights.data() + offset, &value, 4);
}

nlohmann::json& batchNorm(ModelFixture& fixture, int network) {
    return fixture.manifest["networks"][network]["batchNorm"];
}
nlohmann::json& layer(ModelFixture& fixture, int network, int index) {
    return fixture.manifest["networks"][network]["layers"][index];
}

// One change to the two-network model and the reason the loader must give for refusing it.
struct RefusalCase {
    const char* name;
    std::function<void(ModelFixture&)> change;
    std::string reason;
};

void expectRefusals(const std::vector<RefusalCase>& cases, RoviroModelError (*refusal)(std::string)) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fixture = twoNetworkModel();
        c.change(fixture);
        const auto result = loadFixture(fixture);
        EXPECT_EQ(modelError(result), refusal(c.reason)) << failureText(result);
    }
}

TEST(RoviroModelLoad, AValidSchemaOneModelLoadsWithItsFoldedNormalisation) {
    auto fixture = twoNetworkModel();
    // Network 0, input 5: weight 2, variance 3, epsilon 1 gives scale 2 / √4 = 1; input 6: weight
    // 3, variance 8, epsilon 1 gives 1; input 7: weight −1.5, variance 0, epsilon 0.25 gives −3.
    batchNorm(fixture, 0)["epsilon"] = 1.0;
    overwriteFloat(fixture, batchNorm(fixture, 0)["weight"], 5, 2.0F);
    overwriteFloat(fixture, batchNorm(fixture, 0)["variance"], 5, 3.0F);
    overwriteFloat(fixture, batchNorm(fixture, 0)["weight"], 6, 3.0F);
    overwriteFloat(fixture, batchNorm(fixture, 0)["variance"], 6, 8.0F);
    overwriteFloat(fixture, batchNorm(fixture, 0)["mean"], 6, 0.5F);
    overwriteFloat(fixture, batchNorm(fixture, 0)["bias"], 6, -2.0F);
    batchNorm(fixture, 1)["epsilon"] = 0.25;
    overwriteFloat(fixture, batchNorm(fixture, 1)["weight"], 7, -1.5F);
    overwriteFloat(fixture, batchNorm(fixture, 1)["variance"], 7, 0.0F);

    const auto result = loadFixture(fixture);
    ASSERT_TRUE(result.has_value()) << failureText(result);
    const auto& model = **result;
    EXPECT_EQ(model.labels(), threeLabels);
    EXPECT_FALSE(model.context().has_value());
    EXPECT_EQ(model.inputSize(), 160);
    EXPECT_EQ(model.workspaceSize(), 160);
    EXPECT_FALSE(model.recoveryWarning().has_value());
    ASSERT_EQ(model.networks().size(), 2U);
    const auto& first = model.networks()[0];
    EXPECT_FLOAT_EQ(first.normalizationScales[5], 1.0F);
    EXPECT_FLOAT_EQ(first.normalizationScales[6], 1.0F);
    EXPECT_FLOAT_EQ(first.normalizationScales[0], 1.0F / std::sqrt(1.75F));
    EXPECT_EQ(first.normalizationMeans[6], 0.5F);
    EXPECT_EQ(first.normalizationBiases[6], -2.0F);
    EXPECT_FLOAT_EQ(model.networks()[1].normalizationScales[7], -3.0F);
    ASSERT_EQ(first.layers.size(), 2U);
    EXPECT_EQ(first.layers[0].inputSize, 160);
    EXPECT_EQ(first.layers[0].outputSize, 8);
    EXPECT_EQ(first.layers[0].weights.size(), 1280U);
    EXPECT_EQ(first.layers[1].biases.size(), 3U);
}

TEST(RoviroModelLoad, AContextModelTakesItsInputSizeFromTheContext) {
    const RoviroModelContext context{2, 1, RoviroModelContext::Norm::levels};
    const auto result = loadFixture(test::constantModel({"pop", "silence"}, {0.0F, 1.0F}, context));
    ASSERT_TRUE(result.has_value()) << failureText(result);
    EXPECT_EQ((*result)->context(), context);
    EXPECT_EQ((*result)->inputSize(), 644);
    EXPECT_EQ((*result)->workspaceSize(), 644);
}

TEST(RoviroModelLoad, SteadyBedCapIsReadFromTheManifestAndOffWithoutIt) {
    struct Case {
        const char* name;
        std::optional<nlohmann::json> value;
        bool loads, caps;
    };
    const Case cases[] = {{"absent", std::nullopt, true, false},
                          {"true", true, true, true},
                          {"false", false, true, false},
                          {"a string", "yes", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fixture = twoNetworkModel();
        if (c.value) fixture.manifest["steadyBedCap"] = *c.value;
        const auto result = loadFixture(fixture);
        ASSERT_EQ(result.has_value(), c.loads);
        if (c.loads) {
            EXPECT_EQ((*result)->capsSteadyBed(), c.caps);
        }
    }
}

TEST(RoviroModelLoad, WorkspaceIsTheWidestVectorOfAnyNetwork) {
    struct Case {
        int widestFirst;
        int widestSecond;
        int workspace;
    };
    for (const auto& c : {Case{64, 128, 160}, Case{64, 256, 256}, Case{300, 8, 300}}) {
        const auto fixture = ModelFixture::make(
            {"a", "b", "c"},
            {test::passThroughNetwork(160, {test::filledLayer(160, c.widestFirst), test::filledLayer(c.widestFirst, 3)}),
             test::passThroughNetwork(160, {test::filledLayer(160, c.widestSecond), test::filledLayer(c.widestSecond, 3)})});
        const auto result = loadFixture(fixture);
        ASSERT_TRUE(result.has_value()) << failureText(result);
        EXPECT_EQ((*result)->workspaceSize(), c.workspace) << c.widestFirst << ", " << c.widestSecond;
    }
}

TEST(RoviroModelLoad, ManifestRefusalsNameTheirReason) {
    auto contextBlock = [](int back, int ahead, const char* norm, int inputSize) {
        return [=](ModelFixture& f) {
            f.manifest["schemaVersion"] = 2;
            f.manifest["context"] = {{"back", back}, {"ahead", ahead}, {"norm", norm}, {"inputSize", inputSize}};
        };
    };
    std::vector<std::string> tooManyLabels;
    for (int i = 0; i < 16385; ++i) tooManyLabels.push_back("label" + std::to_string(i));

    const std::vector<RefusalCase> cases = {
        {"context block with schema 1",
         [](ModelFixture& f) { f.manifest["context"] = {{"back", 0}, {"ahead", 0}, {"norm", "window"}, {"inputSize", 160}}; },
         "unsupported schema version"},
        {"schema 2 without a context block", [](ModelFixture& f) { f.manifest["schemaVersion"] = 2; }, "unsupported schema version"},
        {"schema 3", [](ModelFixture& f) { f.manifest["schemaVersion"] = 3; }, "unsupported schema version"},
        {"schema 3 with a context block",
         [&](ModelFixture& f) { contextBlock(0, 0, "window", 160)(f); f.manifest["schemaVersion"] = 3; },
         "unsupported schema version"},
        {"norm in capitals", contextBlock(2, 1, "Levels", 644), "unsupported context"},
        {"back 17", contextBlock(17, 0, "window", 2880), "unsupported context"},
        {"back -1", contextBlock(-1, 1, "window", 160), "unsupported context"},
        {"ahead 17", contextBlock(0, 17, "stack", 2880), "unsupported context"},
        {"levels size without the levels", contextBlock(2, 1, "levels", 640), "context input size does not match its windows"},
        {"stack size with levels", contextBlock(2, 1, "stack", 644), "context input size does not match its windows"},
        {"hop of 160", [](ModelFixture& f) { f.manifest["hopSamples"] = 160; }, "unsupported audio or feature dimensions"},
        {"44.1 kHz", [](ModelFixture& f) { f.manifest["sampleRate"] = 44100; }, "unsupported audio or feature dimensions"},
        {"window of 512", [](ModelFixture& f) { f.manifest["windowSamples"] = 512; }, "unsupported audio or feature dimensions"},
        {"161 features", [](ModelFixture& f) { f.manifest["featureCount"] = 161; }, "unsupported audio or feature dimensions"},
        {"a label twice", [](ModelFixture& f) { f.manifest["labels"] = {"pop", "pop", "cluck"}; }, "labels must be nonempty and unique"},
        {"an empty label", [](ModelFixture& f) { f.manifest["labels"] = {"pop", "", "cluck"}; }, "labels must be nonempty and unique"},
        {"no labels", [](ModelFixture& f) { f.manifest["labels"] = nlohmann::json::array(); }, "labels must be nonempty and unique"},
        {"16385 labels", [&](ModelFixture& f) { f.manifest["labels"] = tooManyLabels; }, "labels must be nonempty and unique"},
        {"canonically equivalent labels",
         [](ModelFixture& f) { f.manifest["labels"] = {"caf\u00e9", "cafe\u0301", "pop"}; },
         "labels must be nonempty and unique"},
        {"no networks", [](ModelFixture& f) { f.manifest["networks"] = nlohmann::json::array(); }, "invalid number of ensemble networks"},
        {"33 networks",
         [](ModelFixture& f) {
             const auto network = f.manifest["networks"][0];
             f.manifest["networks"] = nlohmann::json::array();
             for (int i = 0; i < 33; ++i) f.manifest["networks"].push_back(network);
         },
         "invalid number of ensemble networks"},
        {"epsilon 0", [](ModelFixture& f) { batchNorm(f, 0)["epsilon"] = 0.0; }, "network 0 has an invalid batch-normalization epsilon"},
        {"negative epsilon", [](ModelFixture& f) { batchNorm(f, 0)["epsilon"] = -0.001; },
         "network 0 has an invalid batch-normalization epsilon"},
        {"epsilon that rounds to 0 as a float", [](ModelFixture& f) { batchNorm(f, 1)["epsilon"] = 1e-50; },
         "network 1 has an invalid batch-normalization epsilon"},
        {"second network without layers", [](ModelFixture& f) { f.manifest["networks"][1]["layers"] = nlohmann::json::array(); },
         "network 1 has an invalid number of layers"},
        {"second network with 33 layers",
         [](ModelFixture& f) {
             const auto first = layer(f, 1, 0);
             f.manifest["networks"][1]["layers"] = nlohmann::json::array();
             for (int i = 0; i < 33; ++i) f.manifest["networks"][1]["layers"].push_back(first);
         },
         "network 1 has an invalid number of layers"},
        {"first layer reads 161", [](ModelFixture& f) { layer(f, 0, 0)["inputSize"] = 161; },
         "network 0 layer 0 has incompatible dimensions"},
        {"second layer does not read the first one's width", [](ModelFixture& f) { layer(f, 1, 1)["inputSize"] = 9; },
         "network 1 layer 1 has incompatible dimensions"},
        {"output width 0", [](ModelFixture& f) { layer(f, 0, 0)["outputSize"] = 0; },
         "network 0 layer 0 has incompatible dimensions"},
        {"output width 16385", [](ModelFixture& f) { layer(f, 0, 0)["outputSize"] = 16385; },
         "network 0 layer 0 has incompatible dimensions"},
        {"three outputs for two labels", [](ModelFixture& f) { f.manifest["labels"] = {"pop", "cluck"}; },
         "network 0 does not match the number of labels"},
        {"unsafe name", [](ModelFixture& f) { f.manifest["name"] = "../other"; }, "invalid raw model reference"},
        {"opaque name", [](ModelFixture& f) { f.manifest["name"] = "model-abcdefghijklmnopabcdefgh"; }, "invalid raw model reference"},
    };
    expectRefusals(cases, RoviroModelError::invalidManifest);
}

TEST(RoviroModelLoad, WeightRefusalsNameTheTensor) {
    const std::vector<RefusalCase> cases = {
        {"offset not a multiple of 4", [](ModelFixture& f) { batchNorm(f, 0)["weight"]["offset"] = 2; },
         "network 0 batch-normalization weight has an invalid offset or count"},
        {"one float fewer than required", [](ModelFixture& f) { batchNorm(f, 0)["weight"]["count"] = 159; },
         "network 0 batch-normalization weight has an invalid offset or count"},
        {"negative count", [](ModelFixture& f) { batchNorm(f, 1)["variance"]["count"] = -1; },
         "network 1 batch-normalization variance has an invalid offset or count"},
        {"negative offset", [](ModelFixture& f) { batchNorm(f, 0)["mean"]["offset"] = -4; },
         "network 0 batch-normalization mean has an invalid offset or count"},
        {"layer weight count of the transposed shape plus one", [](ModelFixture& f) { layer(f, 0, 1)["weight"]["count"] = 25; },
         "network 0 layer 1 weight has an invalid offset or count"},
        {"four bytes past the end",
         [](ModelFixture& f) { layer(f, 1, 1)["bias"]["offset"] = static_cast<std::int64_t>(f.weights.size()) - 8; },
         "network 1 layer 1 bias extends beyond the weights file"},
        {"offset at the end", [](ModelFixture& f) { layer(f, 0, 0)["bias"]["offset"] = f.weights.size(); },
         "network 0 layer 0 bias extends beyond the weights file"},
        {"offset far beyond the end", [](ModelFixture& f) { batchNorm(f, 0)["bias"]["offset"] = 1LL << 40; },
         "network 0 batch-normalization bias extends beyond the weights file"},
        {"offset where adding the length overflows",
         [](ModelFixture& f) { batchNorm(f, 0)["bias"]["offset"] = std::numeric_limits<std::int64_t>::max() - 3; },
         "network 0 batch-normalization bias extends beyond the weights file"},
        {"NaN in a bias", [](ModelFixture& f) { overwriteFloat(f, layer(f, 0, 0)["bias"], 7, std::nanf("")); },
         "network 0 layer 0 bias contains a nonfinite value"},
        {"infinity in a mean",
         [](ModelFixture& f) { overwriteFloat(f, batchNorm(f, 1)["mean"], 159, std::numeric_limits<float>::infinity()); },
         "network 1 batch-normalization mean contains a nonfinite value"},
        {"negative variance although the sum is positive",
         [](ModelFixture& f) {
             batchNorm(f, 0)["epsilon"] = 1.0;
             overwriteFloat(f, batchNorm(f, 0)["variance"], 3, -0.5F);
         },
         "network 0 has an invalid batch-normalization variance"},
        {"variance plus epsilon overflows",
         [](ModelFixture& f) {
             batchNorm(f, 0)["epsilon"] = 3e38;
             overwriteFloat(f, batchNorm(f, 0)["variance"], 0, 3e38F);
         },
         "network 0 has an invalid batch-normalization variance"},
        {"scale overflows",
         [](ModelFixture& f) {
             batchNorm(f, 1)["epsilon"] = 1e-30;
             overwriteFloat(f, batchNorm(f, 1)["weight"], 10, 3e38F);
             overwriteFloat(f, batchNorm(f, 1)["variance"], 10, 0.0F);
         },
         "network 1 has an invalid batch-normalization scale"},
        {"an empty weights file", [](ModelFixture& f) { f.weights.clear(); }, "unexpected weights file size"},
    };
    expectRefusals(cases, RoviroModelError::invalidWeights);
}

TEST(RoviroModelLoad, TheFirstBadVarianceValueDecidesBeforeAnyScale) {
    auto fixture = twoNetworkModel();
    batchNorm(fixture, 0)["epsilon"] = 1e-30;
    overwriteFloat(fixture, batchNorm(fixture, 0)["weight"], 2, 3e38F);  // scale overflows at k = 2
    overwriteFloat(fixture, batchNorm(fixture, 0)["variance"], 2, 0.0F);
    overwriteFloat(fixture, batchNorm(fixture, 0)["variance"], 1, -1.0F);  // variance fails first, at k = 1
    EXPECT_EQ(modelError(loadFixture(fixture)),
              RoviroModelError::invalidWeights("network 0 has an invalid batch-normalization variance"));
}

TEST(RoviroModelLoad, WeightsFilesNeedNotMatchTheTensorsExactly) {
    struct Case {
        const char* name;
        std::function<void(ModelFixture&)> change;
    };
    const Case cases[] = {
        {"last tensor ends exactly at the end", [](ModelFixture&) {}},
        {"length not a multiple of 4", [](ModelFixture& f) { f.weights.append("\x01\x02", 2); }},
        {"bytes that no tensor covers, even non-finite ones",
         [](ModelFixture& f) {
             const float nan = std::nanf("");
             f.weights.append(reinterpret_cast<const char*>(&nan), 4);
         }},
        {"tensors sharing bytes",
         [](ModelFixture& f) {
             for (const char* key : {"bias", "mean"}) batchNorm(f, 1)[key] = batchNorm(f, 0)["bias"];
             layer(f, 1, 0)["weight"] = layer(f, 0, 0)["weight"];
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fixture = twoNetworkModel();
        c.change(fixture);
        const auto result = loadFixture(fixture);
        EXPECT_TRUE(result.has_value()) << failureText(result);
    }
}

TEST(RoviroModelLoad, TensorsThatShareBytesCannotMakeTheModelHuge) {
    // Under a cap of 2^20 floats (the program's is 2^26): 4 networks of 8 layers
    // 160→264→…→264→2, every 264×264 layer reading the same bytes, make a file of about 280 kB
    // that would describe 1.85 million floats. The third network crosses the cap.
    constexpr std::int64_t floatsCap = 1 << 20;
    test::TempDir folder("huge");
    ModelFixture fixture;
    const auto sharedWeights = fixture.tensor(std::vector<float>(264 * 264, 0.001F));
    const auto firstWeights = fixture.tensor(std::vector<float>(160 * 264, 0.001F));
    const auto lastWeights = fixture.tensor(std::vector<float>(264 * 2, 0.001F));
    const auto biases = fixture.tensor(std::vector<float>(264, 0.0F));
    const auto normal = fixture.tensor(std::vector<float>(160, 0.5F));
    nlohmann::json network = {
        {"batchNorm", {{"weight", normal}, {"bias", normal}, {"mean", normal}, {"variance", normal}, {"epsilon", 0.5}}},
        {"layers", nlohmann::json::array()}};
    auto withCount = [](nlohmann::json descriptor, int count) {
        descriptor["count"] = count;
        return descriptor;
    };
    network["layers"].push_back({{"inputSize", 160}, {"outputSize", 264}, {"weight", firstWeights}, {"bias", biases}});
    for (int i = 0; i < 6; ++i) {
        network["layers"].push_back({{"inputSize", 264}, {"outputSize", 264}, {"weight", sharedWeights}, {"bias", biases}});
    }
    network["layers"].push_back({{"inputSize", 264}, {"outputSize", 2}, {"weight", lastWeights}, {"bias", withCount(biases, 2)}});
    fixture.manifest = {{"schemaVersion", 1}, {"sampleRate", 16000}, {"windowSamples", 480}, {"hopSamples", 240},
                        {"featureCount", 160}, {"labels", {"a", "b"}}, {"networks", nlohmann::json::array()}};
    for (int i = 0; i < 4; ++i) fixture.manifest["networks"].push_back(network);
    const auto files = fixture.write(folder.path());

    const auto result = RoviroModel::load(files.manifest, files.weights, false, floatsCap);
    const auto error = modelError(result);
    ASSERT_TRUE(error.has_value()) << failureText(result);
    EXPECT_EQ(error->kind, RoviroModelError::Kind::invalidWeights);
    EXPECT_NE(error->text.find("1048576 floats"), std::string::npos) << error->text;
    EXPECT_TRUE(error->text.starts_with("network 2 layer ")) << error->text;

    // The same shape with fewer networks stays under the limit and loads.
    fixture.manifest["networks"].erase(fixture.manifest["networks"].begin() + 2, fixture.manifest["networks"].end());
    const auto smaller = fixture.write(folder.path(), "Smaller");
    const auto loaded = RoviroModel::load(smaller.manifest, smaller.weights, false, floatsCap);
    EXPECT_TRUE(loaded.has_value()) << failureText(loaded);
}

TEST(RoviroModelLoad, AWeightsFileOverTheLimitIsRefusedWithoutBeingRead) {
    test::TempDir folder("large");
    const auto files = twoNetworkModel().write(folder.path());
    // A sparse file one byte over 256 MiB costs no disk space.
    ASSERT_EQ(truncate(files.weights.c_str(), 268'435'457), 0);
    EXPECT_EQ(modelError(RoviroModel::load(files.manifest, files.weights, false)),
              RoviroModelError::invalidWeights("unexpected weights file size"));
}

TEST(RoviroModelLoad, PlatformErrorsArePassedUpUnchanged) {
    test::TempDir folder("errors");
    auto fixture = twoNetworkModel();
    const auto files = fixture.write(folder.path());

    auto posix = [](const LoadResult& result) -> std::optional<int> {
        if (result) return std::nullopt;
        if (const auto* error = std::get_if<PosixError>(&result.error())) return error->code;
        return std::nullopt;
    };
    EXPECT_EQ(posix(RoviroModel::load(folder / "Missing.json", files.weights, false)), ENOENT);
    EXPECT_EQ(posix(RoviroModel::load(files.manifest, folder / "Missing.bin", false)), ENOENT);
    EXPECT_EQ(posix(RoviroModel::load(folder.path(), files.weights, false)), EISDIR);
    const auto fifo = folder / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(posix(RoviroModel::load(files.manifest, fifo, false)), EINVAL);  // never blocks

    struct Case {
        const char* name;
        std::string manifest;
        const char* decodePath;  // nullptr: a parse error
    };
    nlohmann::json nested = fixture.manifest;
    nested["networks"][1]["layers"][0]["weight"]["offset"] = "0";
    nlohmann::json missing = fixture.manifest;
    missing.erase("labels");
    nlohmann::json boolean = fixture.manifest;
    boolean["schemaVersion"] = true;
    nlohmann::json fraction = fixture.manifest;
    fraction["sampleRate"] = 16000.5;
    const Case cases[] = {
        {"not JSON", "{\"schemaVersion\": 1,", nullptr},
        {"an array", "[1, 2]", ""},
        {"a missing required key", missing.dump(), "labels"},
        {"a Boolean for an integer", boolean.dump(), "schemaVersion"},
        {"a fraction for an integer", fraction.dump(), "sampleRate"},
        {"a string deep inside", nested.dump(), "networks[1].layers[0].weight.offset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(files.manifest, c.manifest);
        const auto result = RoviroModel::load(files.manifest, files.weights, false);
        ASSERT_FALSE(result.has_value());
        if (c.decodePath == nullptr) {
            EXPECT_TRUE(std::holds_alternative<json::ParseError>(result.error())) << failureText(result);
        } else {
            const auto* error = std::get_if<json::DecodeError>(&result.error());
            ASSERT_NE(error, nullptr) << failureText(result);
            EXPECT_EQ(error->path, c.decodePath);
        }
    }
}

TEST(RoviroModelLoad, AnUnsafeNameIsLoggedOnce) {
    Log::Capture capture;
    auto fixture = twoNetworkModel();
    fixture.manifest["name"] = "../other";
    EXPECT_FALSE(loadFixture(fixture).has_value());
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] Ignored 1 invalid raw model references"});

    capture.clear();
    fixture.manifest["name"] = "My Model 2";
    EXPECT_TRUE(loadFixture(fixture).has_value());
    fixture.manifest["name"] = nullptr;  // null counts as absent
    EXPECT_TRUE(loadFixture(fixture).has_value());
    EXPECT_TRUE(capture.lines().empty());
}

// Records every manifest write the loader asks for, and performs it.
class RecordingWriter {
public:
    RecordingWriter() {
        RoviroModel::writeManifestAtomically = [this](std::string_view bytes, const std::filesystem::path& path)
            -> std::expected<void, PosixError> {
            writes.push_back(std::string(bytes));
            if (failWith != 0) return std::unexpected(PosixError::fromErrno(failWith));
            test::writeFile(path, std::string(bytes));
            return {};
        };
    }
    ~RecordingWriter() { RoviroModel::writeManifestAtomically = nullptr; }
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    std::vector<std::string> writes;
    int failWith = 0;
};

TEST(RoviroModelLoad, RecordingTheBindingRewritesAnUnboundManifestOnce) {
    RecordingWriter writer;
    test::TempDir folder("binding");
    const auto fixture = twoNetworkModel();
    const auto files = fixture.write(folder.path());
    const std::string original = test::readFile(files.manifest);

    ASSERT_TRUE(RoviroModel::load(files.manifest, files.weights, false).has_value());
    EXPECT_TRUE(writer.writes.empty());
    EXPECT_EQ(test::readFile(files.manifest), original);

    ASSERT_TRUE(RoviroModel::load(files.manifest, files.weights, true).has_value());
    ASSERT_EQ(writer.writes.size(), 1U);
    const std::string bound = test::readFile(files.manifest);
    EXPECT_EQ(bound, *ModelBinding::boundManifest(original, fixture.weights));
    EXPECT_EQ(nlohmann::json::parse(bound)["weightsSHA256"], ModelBinding::digest(fixture.weights));

    ASSERT_TRUE(RoviroModel::load(files.manifest, files.weights, true).has_value());
    EXPECT_EQ(writer.writes.size(), 1U);
    EXPECT_EQ(test::readFile(files.manifest), bound);
}

TEST(RoviroModelLoad, BindingFailuresLeaveBothFilesAlone) {
    struct Case {
        const char* name;
        std::function<void(ModelFixture&)> change;
        std::function<bool(const LoadResult&)> expected;
        int writerError = 0;
        bool installWriter = true;
    };
    auto mismatch = [](const LoadResult& r) {
        return modelError(r) == RoviroModelError::invalidWeights("manifest/weights SHA-256 mismatch");
    };
    auto posixCode = [](int code) {
        return [code](const LoadResult& r) {
            const auto* error = r ? nullptr : std::get_if<PosixError>(&r.error());
            return error != nullptr && error->code == code;
        };
    };
    const Case cases[] = {
        {"upper-case digest",
         [](ModelFixture& f) {
             std::string digest = ModelBinding::digest(f.weights);
             for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             f.manifest["weightsSHA256"] = digest;
         },
         mismatch},
        {"digest of other weights",
         [](ModelFixture& f) { f.manifest["weightsSHA256"] = ModelBinding::digest(f.weights + "x"); }, mismatch},
        {"digest that is not a string", [](ModelFixture& f) { f.manifest["weightsSHA256"] = 42; },
         [](const LoadResult& r) { return std::holds_alternative<json::DecodeError>(r.error()); }},
        {"a refused model is never bound", [](ModelFixture& f) { f.manifest["labels"] = {"pop", "pop", "x"}; },
         [](const LoadResult& r) { return modelError(r).has_value(); }},
        {"the write fails", [](ModelFixture&) {}, posixCode(EIO), EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<RecordingWriter> writer;
        if (c.installWriter) {
            writer.emplace();
            writer->failWith = c.writerError;
        }
        test::TempDir folder("bad-binding");
        auto fixture = twoNetworkModel();
        c.change(fixture);
        const auto files = fixture.write(folder.path());
        const std::string manifestBefore = test::readFile(files.manifest);
        const auto result = RoviroModel::load(files.manifest, files.weights, true);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(c.expected(result)) << failureText(result);
        EXPECT_EQ(test::readFile(files.manifest), manifestBefore);
        EXPECT_EQ(test::readFile(files.weights), fixture.weights);
        if (writer && c.writerError == 0) {
            EXPECT_TRUE(writer->writes.empty());
        }
    }
}

TEST(RoviroModelLoad, WithoutAnInstalledWriterTheBindingIsRecordedInTheManifestFile) {
    test::TempDir folder("default-writer");
    auto fixture = twoNetworkModel();
    const auto files = fixture.write(folder.path());
    ASSERT_TRUE(RoviroModel::load(files.manifest, files.weights, true).has_value());
    auto recorded = json::parse(test::readFile(files.manifest));
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(json::requireString(*recorded, "weightsSHA256").value_or(""), ModelBinding::digest(fixture.weights));
    // Now bound: a second load reads the same bytes back and rewrites nothing.
    const std::string bound = test::readFile(files.manifest);
    ASSERT_TRUE(RoviroModel::load(files.manifest, files.weights, true).has_value());
    EXPECT_EQ(test::readFile(files.manifest), bound);
}

TEST(RoviroModelLoad, ABoundManifestLoadsAndChangedWeightsDoNot) {
    auto fixture = twoNetworkModel();
    fixture.manifest["weightsSHA256"] = ModelBinding::digest(fixture.weights);
    EXPECT_TRUE(loadFixture(fixture).has_value());
    overwriteFloat(fixture, layer(fixture, 0, 0)["weight"], 0, 0.5F);
    EXPECT_EQ(modelError(loadFixture(fixture)), RoviroModelError::invalidWeights("manifest/weights SHA-256 mismatch"));
}

TEST(RoviroModelError, DescriptionsEndWithAFullStop) {
    struct Case {
        RoviroModelError error;
        const char* description;
    };
    const Case cases[] = {
        {RoviroModelError::missingBundledResource("RoviroStandardModelManifest.json"),
         "The bundled Roviro model resource RoviroStandardModelManifest.json is missing."},
        {RoviroModelError::invalidManifest("unsupported context"), "The Roviro model manifest is invalid: unsupported context."},
        {RoviroModelError::invalidWeights("unexpected weights file size"),
         "The Roviro model weights are invalid: unexpected weights file size."},
        {RoviroModelError::invalidFeatureCount(160, 159), "The Roviro model expected 160 features but received 159."},
        {RoviroModelError::nonFiniteFeatures(), "Roviro model features must contain only finite values."},
        {RoviroModelError::invalidPrediction(), "The Roviro model produced an invalid prediction."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_EQ(describe(RoviroModelFailure(c.error)), c.description);
    }
    EXPECT_NE(RoviroModelError::invalidManifest("a"), RoviroModelError::invalidWeights("a"));
    EXPECT_NE(RoviroModelError::invalidFeatureCount(160, 159), RoviroModelError::invalidFeatureCount(160, 158));
}

}  // namespace
}  // namespace roviro_model_tests
}  // namespace burlix
