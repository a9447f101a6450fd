#include "Burlix/clips/ClipSoundTags.h"
#include "BurlixCore/clips/ClipSounds.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/ModelSoundClassifier.h"
#include "support/InstalledClipLocks.h"
#include "support/TestSupport.h"

namespace burlix::ClipSoundTagsTests_tests {

// A classifier that knows a fixed list of labels.
class KnowingClassifier final : public AppleSounds::SoundClassifier {
public:
    bool analyse(const AudioFileContents&, double, double, const std::function<void(const AppleSounds::AnalysisResult&)>&) override {
        return true;
    }
    std::vector<std::string> knownLabels() const override { return {"speech", "finger_snapping", "dog", "bird_vocalization"}; }
};

// A classifier whose model cannot be loaded.
ModelSoundClassifier unavailable([] { return std::shared_ptr<const RoviroModel>(); });

TEST(ClipSounds, SummarisesStoredSoundsAndRanksScores) {
    struct Case {
        const char* sounds;
        std::string line;
    };
    for (const Case& c : std::vector<Case>{
             {R"([{"label":"finger_snapping","confidence":0.874}])", "finger snapping 87%"},
             {R"([{"label":"a","confidence":0.125},{"label":"b","confidence":0.005}])", "a 13%, b 1%"},
             {R"([{"label":"a","confidence":"0.5"},{"label":"b","confidence":1},5])", "b 100%"},
             {R"([{"label":"huge","confidence":1e300},{"label":"c","confidence":0.2}])", "c 20%"},
             {"[]", ""},
             {"{}", ""}}) {
        EXPECT_EQ(ClipSounds::summary(nlohmann::json::parse(c.sounds)), c.line) << c.sounds;
    }
    const auto top = ClipSounds::top({{"a", 0.2}, {"b", 0.9}, {"c", 0.5}, {"d", 0.1}});
    EXPECT_EQ(top, (std::vector<ClipSounds::Sound>{{"b", 0.9}, {"c", 0.5}, {"a", 0.2}}));
    EXPECT_EQ(ClipSounds::stored({{"x", 0.12345}, {"y", 0.0625}}),
              nlohmann::json::parse(R"([{"label":"x","confidence":0.123},{"label":"y","confidence":0.063}])"));
}

TEST(ClipSoundTags, NamesTagsAsTheClassifierAndLegacyTaggerDid) {
    for (const auto& [text, titled] : std::vector<std::pair<std::string, std::string>>{
             {"male speech", "Male Speech"}, {"children's", "Children'S"}, {"3d printer", "3D Printer"},
             {"o'clock", "O'Clock"}, {"bird VOCALIZATION", "Bird Vocalization"}, {"", ""}, {"émile zola", "Émile Zola"}}) {
        EXPECT_EQ(ClipSoundTags::pythonTitle(text), titled) << text;
    }
    KnowingClassifier knowing;
    EXPECT_EQ(ClipSoundTags::classifierTagNames(knowing),
              (std::set<std::string, std::less<>>{"Bird Vocalization", "Dog", "Finger Snapping"}))
        << "Speech is a kept name";
    EXPECT_TRUE(ClipSoundTags::classifierTagNames(unavailable).empty());

    test::TempDir folder("panns");
    test::writeFile(folder / "a.json",
                    R"({"panns":[{"label":",Speech,talk"},{"label":"cat,kitten"},{"label":",,"},{"label":3},{"confidence":1}]})");
    test::writeFile(folder / "b.json", R"({"panns":[{"label":"x"}, 5]})");
    EXPECT_EQ(ClipSoundTags::pannsTagNames(folder / "a.json"), (std::set<std::string, std::less<>>{"Cat", "Speech"}));
    EXPECT_TRUE(ClipSoundTags::pannsTagNames(folder / "b.json").empty());
    EXPECT_TRUE(ClipSoundTags::pannsTagNames(folder / "missing.json").empty());
}

TEST(ClipSoundTags, RemovesOnlyColourlessClassifierTagsAndStops) {
    test::InstalledClipLocks locks;
    test::TempDir library("soundtags");
    test::requireUserXattrs(library.path());
    const auto day = library / "2026-01-01";
    std::filesystem::create_directories(day / ".metadata");
    for (int index = 0; index < 450; ++index) {
        const auto clip = day / fmt::format("{:03}.flac", index);
        test::writeFile(clip, "");
        if (index < 3) {
            ASSERT_TRUE(FinderTags::write({{"Dog", 0}, {"Dog ", 0}, {"Finger Snapping", 2}, {"Keep", 0}, {"Cat", 0}}, clip));
        }
    }
    test::writeFile(day / ".metadata" / "001.json", R"({"panns":[{"label":"cat,kitten"}]})");
    std::filesystem::create_directories(day / ".hidden");
    test::writeFile(day / ".hidden" / "h.flac", "");
    ASSERT_TRUE(FinderTags::write({{"Dog", 0}}, day / ".hidden" / "h.flac"));

    KnowingClassifier knowing;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const auto result = ClipSoundTags::removeClassifierTags(
        library.path(), [&](std::int64_t index, std::int64_t total) { progress.emplace_back(index, total); },
        [] { return false; }, knowing);
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 450}, {200, 450}, {400, 450}}));
    EXPECT_EQ(result.changed, 3);
    EXPECT_EQ(result.removed, (std::map<std::string, std::int64_t>{{"Dog", 3}, {"Cat", 1}}));
    EXPECT_EQ(result.failed, 0);
    std::vector<std::string> kept;
    for (const auto& tag : FinderTags::read(day / "000.flac")) kept.push_back(tag.name);
    EXPECT_EQ(kept, (std::vector<std::string>{"Dog ", "Finger Snapping", "Keep", "Cat"}));
    EXPECT_EQ(FinderTags::read(day / "001.flac").size(), 3u) << "its own legacy label made Cat a sound tag";
    EXPECT_EQ(FinderTags::read(day / ".hidden" / "h.flac").size(), 1u);

    int asked = 0;
    for (int index = 3; index < 6; ++index) ASSERT_TRUE(FinderTags::write({{"Dog", 0}}, day / fmt::format("{:03}.flac", index)));
    const auto stopped = ClipSoundTags::removeClassifierTags(
        library.path(), [](std::int64_t, std::int64_t) {}, [&] { return ++asked > 5; }, knowing);
    EXPECT_EQ(stopped.changed, 2) << "clips 0 to 4 examined: 3 and 4 changed";
    EXPECT_EQ(FinderTags::read(day / "005.flac").size(), 1u);

    EXPECT_EQ(ClipSoundTags::removeClassifierTags(library.path(), [](std::int64_t, std::int64_t) { FAIL(); },
                                                  [] { return false; }, unavailable),
              ClipSoundTags::Result{}) << "no classifier: nothing changes";
}

}  // namespace burlix::ClipSoundTagsTests_tests
