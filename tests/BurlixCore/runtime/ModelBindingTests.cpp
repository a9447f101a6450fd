#include "BurlixCore/runtime/ModelBinding.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace burlix {
namespace model_binding_tests {
namespace {

const std::string weights = std::string("\x00\x00\x80\x3f\x00\x00\x00\x40", 8);  // floats 1 and 2

std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::optional<RoviroModelError> modelError(const std::expected<std::string, RoviroModelFailure>& result) {
    if (result) return std::nullopt;
    if (const auto* error = std::get_if<RoviroModelError>(&result.error())) return *error;
    return std::nullopt;
}

TEST(ModelBinding, DigestIsLowerCaseHexOfTheSha256) {
    EXPECT_EQ(ModelBinding::digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ModelBinding::digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ModelBinding, ABoundManifestComesBackByteForByte) {
    const std::string digest = ModelBinding::digest(weights);
    const std::vector<std::string> manifests{
        "{\"weightsSHA256\":\"" + digest + "\"}",
        "{ \"z\" : 1,\n\t\"weightsSHA256\" : \"" + digest + "\", \"a\": [1.50, 2e3] }\n",
        "{\"name\":\"caf\\u00e9\",\"weightsSHA256\":\"" + digest + "\",\"name2\":\"x\\/y\"}",
    };
    for (const auto& manifest : manifests) {
        const auto bound = ModelBinding::boundManifest(manifest, weights);
        ASSERT_TRUE(bound.has_value()) << manifest;
        EXPECT_EQ(*bound, manifest);
        EXPECT_TRUE(ModelBinding::verify(manifest, weights).has_value());
    }
}

TEST(ModelBinding, AnUnboundManifestIsReencodedWithTheDigest) {
    const std::string manifest = "{\"schemaVersion\": 1, \"labels\": [\"pop\", \"click\"], \"a\": {\"b\": null}}";
    const auto bound = ModelBinding::boundManifest(manifest, weights);
    ASSERT_TRUE(bound.has_value());
    const std::string digest = ModelBinding::digest(weights);
    EXPECT_EQ(*bound, "{\n"
                      "  \"a\" : {\n"
                      "    \"b\" : null\n"
                      "  },\n"
                      "  \"labels\" : [\n"
                      "    \"pop\",\n"
                      "    \"click\"\n"
                      "  ],\n"
                      "  \"schemaVersion\" : 1,\n"
                      "  \"weightsSHA256\" : \"" + digest + "\"\n"
                      "}");
    // Binding the result again changes nothing.
    EXPECT_EQ(ModelBinding::boundManifest(*bound, weights), *bound);

    const auto empty = ModelBinding::boundManifest("{}", weights);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(nlohmann::json::parse(*empty), (nlohmann::json{{"weightsSHA256", digest}}));
}

TEST(ModelBinding, RefusalsAndTheirKinds) {
    const std::string digest = ModelBinding::digest(weights);
    const auto mismatchError = RoviroModelError::invalidWeights("manifest/weights SHA-256 mismatch");
    enum class Kind { mismatch, notAnObject, parse };
    struct Case {
        const char* name;
        std::string manifest;
        Kind kind;
    };
    const Case cases[] = {
        {"upper-case digest", "{\"weightsSHA256\":\"" + upper(digest) + "\"}", Kind::mismatch},
        {"digest of other weights", "{\"weightsSHA256\":\"" + ModelBinding::digest("other") + "\"}", Kind::mismatch},
        {"digest with a trailing space", "{\"weightsSHA256\":\"" + digest + " \"}", Kind::mismatch},
        {"a number", "{\"weightsSHA256\": 12}", Kind::mismatch},
        {"null", "{\"weightsSHA256\": null}", Kind::mismatch},
        {"an object", "{\"weightsSHA256\": {\"sha\": \"" + digest + "\"}}", Kind::mismatch},
        {"an array", "[]", Kind::notAnObject},
        {"an array holding an object", "[{\"weightsSHA256\": 1}]", Kind::notAnObject},
        {"not JSON", "{\"weightsSHA256\": ", Kind::parse},
        {"a bare number", "5", Kind::parse},
        {"a bare string", "\"text\"", Kind::parse},
        {"nothing", "", Kind::parse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bound = ModelBinding::boundManifest(c.manifest, weights);
        ASSERT_FALSE(bound.has_value());
        switch (c.kind) {
            case Kind::mismatch: EXPECT_EQ(modelError(bound), mismatchError); break;
            case Kind::notAnObject:
                EXPECT_EQ(modelError(bound), RoviroModelError::invalidManifest("expected an object"));
                break;
            case Kind::parse: EXPECT_TRUE(std::holds_alternative<json::ParseError>(bound.error())); break;
        }
        const auto verified = ModelBinding::verify(c.manifest, weights);
        ASSERT_FALSE(verified.has_value());
        EXPECT_EQ(verified.error().index(), bound.error().index());
    }
}

TEST(ModelBinding, ChangingOneByteOfTheWeightsBreaksTheBinding) {
    const auto bound = ModelBinding::boundManifest("{\"name\":\"m\"}", weights);
    ASSERT_TRUE(bound.has_value());
    for (std::size_t i = 0; i < weights.size(); ++i) {
        std::string changed = weights;
        changed[i] = static_cast<char>(changed[i] ^ 1);
        EXPECT_FALSE(ModelBinding::verify(*bound, changed).has_value()) << "byte " << i;
    }
    EXPECT_TRUE(ModelBinding::verify(*bound, weights).has_value());
}

}  // namespace
}  // namespace model_binding_tests
}  // namespace burlix
