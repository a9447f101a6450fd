#include "Burlix/controller/ShadowModelRef.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "BurlixCore/library/ModelLibrary.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace shadow_model_ref_tests {
namespace {

TEST(ShadowModelRef, ParsesKeys) {
    struct Case {
        std::optional<std::string> key;
        std::optional<std::string> parsedKey;
    };
    const Case cases[] = {
        {"builtin:standard", "builtin:standard"},
        {"builtin:guttural", "builtin:guttural"},
        {"builtin:trained", std::nullopt},
        {"builtin:", std::nullopt},
        {"builtin:Standard", std::nullopt},
        {"builtin:standard:x", std::nullopt},
        {"Builtin:standard", std::nullopt},
        {"library:My Pops", "library:My Pops"},
        {"library:", std::nullopt},
        {"library:a/b", std::nullopt},
        {"library:a:b", std::nullopt},
        {"library:.hidden", std::nullopt},
        {"standard", std::nullopt},
        {"other:standard", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto ref = ShadowModelRef::fromKey(c.key ? std::optional<std::string_view>(*c.key) : std::nullopt);
        EXPECT_EQ(ref ? std::optional(ref->key()) : std::nullopt, c.parsedKey) << c.key.value_or("none");
        if (ref) {
            EXPECT_EQ(ShadowModelRef::fromKey(ref->key()), ref);
        }
    }
    EXPECT_EQ(ShadowModelRef::builtin(RoviroModelChoice::trained).key(), "builtin:trained");
}

TEST(ShadowModelRef, OutputKeyHidesNamesThatMayNotBeShown) {
    auto builtin = ShadowModelRef::builtin(RoviroModelChoice::expanded);
    EXPECT_EQ(builtin.outputKey(), builtin.key());
    auto secret = ShadowModelRef::fromKey("library:Jane's 2024-03-01 pops");
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->key(), "library:Jane's 2024-03-01 pops");
    const auto output = secret->outputKey();
    ASSERT_EQ(output.size(), std::string("library:model-").size() + 24);
    EXPECT_TRUE(output.starts_with("library:model-"));
}

TEST(ShadowModelRef, LibraryModelWithoutFiles) {
    auto ref = ShadowModelRef::fromKey("library:absent");
    ASSERT_TRUE(ref);
    EXPECT_TRUE(ref->labels().empty());
    EXPECT_FALSE(ref->calibration());
    auto loaded = ref->loader()();
    ASSERT_FALSE(loaded);
    ASSERT_TRUE(std::holds_alternative<ShadowModelRef::LoadError>(loaded.error()));
    EXPECT_EQ(std::get<ShadowModelRef::LoadError>(loaded.error()).description(), "Shadow model unavailable");
}

TEST(ShadowModelRef, LibraryLabelsAreAdmittedOnes) {
    auto ref = ShadowModelRef::fromKey("library:mine");
    ASSERT_TRUE(ref);
    std::filesystem::create_directories(ref->manifestURL().parent_path());
    test::writeFile(ref->manifestURL(), nlohmann::json{{"labels", {"pop", "Odd Label", "hiss"}}}.dump());
    EXPECT_EQ(ref->labels(), (std::set<std::string>{"hiss", "pop"}));
    EXPECT_EQ(ref->manifestURL(), ModelLibrary::defaultRoot() / "mine" / "RoviroTrainedModelManifest.json");
    EXPECT_FALSE(ShadowModelRef::builtin(RoviroModelChoice::standard).calibration());
}

}  // namespace
}  // namespace shadow_model_ref_tests
}  // namespace burlix
