#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Burlix/models/ModelUsage.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace model_usage_scan_tests {
namespace {

namespace fs = std::filesystem;
using Identity = ModelUsageIdentity;

// A sidecar in the pretty layout the clip writer uses, members sorted, two spaces each.
std::string sidecar(const std::string& source, const std::string& model, const std::string& modelName = {}) {
    std::string text = "{\n";
    if (!model.empty()) text += "  \"model\" : \"" + model + "\",\n";
    if (!modelName.empty()) text += "  \"modelName\" : \"" + modelName + "\",\n";
    text += "  \"source\" : \"" + source + "\",\n";
    text += "  \"transcript\" : \"\"\n}\n";
    return text;
}

Identity builtin(const std::string& model) { return Identity::admit(Identity::Kind::builtin, "builtin:" + model); }

struct ModelUsageScanTest : ::testing::Test {
    test::TempDir dir{"usage-scan"};
    fs::path root = dir / "Roviro Clips";

    void put(const fs::path& folder, const std::string& name, const std::string& text) {
        fs::create_directories(root / folder / ".metadata");
        test::writeFile(root / folder / ".metadata" / name, text);
    }
};

TEST_F(ModelUsageScanTest, SidecarsNameTheirModelByTheirWrittenLayout) {
    struct Row {
        const char* name;
        std::string text;
        std::optional<Identity> expected;
    };
    const std::string compact = R"({"model":"standard","source":"roviro"})";
    // The source line lies before the last 8 KiB: the whole file is read.
    std::string large = "{\n  \"source\" : \"roviro\",\n  \"transcript\" : \"" + std::string(9000, 'y') + "\",\n  \"model\" : \"expanded\"\n}\n";
    const Row rows[] = {
        {"standard", sidecar("roviro", "standard"), builtin("standard")},
        {"another source", sidecar("talon", "standard"), std::nullopt},
        {"no model", sidecar("roviro", ""), std::nullopt},
        {"unknown model", sidecar("roviro", "huge"), std::nullopt},
        {"trained without a name", sidecar("roviro", "trained"), std::nullopt},
        {"trained, a built-in name", sidecar("roviro", "trained", "builtin:guttural"), builtin("guttural")},
        {"trained, a raw name", sidecar("roviro", "trained", "my-model"), Identity::legacy("my-model")},
        {"compact", compact, std::nullopt},
        {"large", large, builtin("expanded")},
        {"source in the tail", "{\n  \"audio\" : \"" + std::string(10000, 'z') + "\",\n" + sidecar("roviro", "guttural").substr(2),
         builtin("guttural")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = dir / "one.json";
        test::writeFile(file, row.text);
        EXPECT_EQ(ModelUsage::modelInSidecar(file), row.expected);
    }
    EXPECT_EQ(ModelUsage::modelInSidecar(dir / "missing.json"), std::nullopt);
}

TEST_F(ModelUsageScanTest, WhatIsNotAPlainSidecarIsNotCounted) {
    // A FIFO would block a plain open for ever; a link may point anywhere; a huge file whose
    // source line is not in its tail is not read whole.
    const fs::path fifo = dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ModelUsage::modelInSidecar(fifo), std::nullopt);
    test::writeFile(dir / "real.json", sidecar("roviro", "standard"));
    fs::create_symlink(dir / "real.json", dir / "link.json");
    EXPECT_EQ(ModelUsage::modelInSidecar(dir / "link.json"), std::nullopt);
    EXPECT_EQ(ModelUsage::modelInSidecar(dir / "real.json"), builtin("standard"));
    const std::string huge =
        "{\n  \"source\" : \"roviro\",\n  \"transcript\" : \"" + std::string(9 * 1024 * 1024, 'y') + "\",\n  \"model\" : \"expanded\"\n}\n";
    test::writeFile(dir / "huge.json", huge);
    EXPECT_EQ(ModelUsage::modelInSidecar(dir / "huge.json"), std::nullopt);

    // A day name in other digits than ASCII's is no day.
    put("\u0662\u0660\u0662\u0666-12-01", "a.json", sidecar("roviro", "standard"));
    put("2026-12-01", "a.json", sidecar("roviro", "standard"));
    fs::create_directories(root / "2026-12-01" / ".metadata" / "folder.json");
    const auto days = ModelUsage::scan(root, [](std::int64_t, std::int64_t) {}, [] { return false; });
    ModelUsageDays expected;
    expected["2026-12-01"][builtin("standard")] = {.detections = 1, .captures = 1};
    EXPECT_EQ(days, expected);
}

TEST_F(ModelUsageScanTest, DaysCountCapturesEverywhereAndDetectionsWhereDetectionsLie) {
    put("2026-12-01", "a.json", sidecar("roviro", "standard"));
    put("2026-12-01/Rejected", "b.json", sidecar("roviro", "standard"));
    put("2026-12-01/Routine", "c.json", sidecar("roviro", "expanded"));
    put("2026-12-01/Missed", "d.json", sidecar("roviro", "standard"));
    put("2026-12-01/Routine/Deeper", "e.json", sidecar("roviro", "standard"));
    put("2026-12-01", "notes.txt", sidecar("roviro", "standard"));
    fs::create_directories(root / "2026-12-02");
    put("2026-12-03/Background", "f.json", sidecar("roviro", "standard"));
    for (const char* ignored : {"2026-12-01 copy", "26-12-01", "2026-1-1"}) put(ignored, "g.json", sidecar("roviro", "standard"));

    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    const auto days = ModelUsage::scan(root, [&](std::int64_t i, std::int64_t n) { calls.emplace_back(i, n); }, [] { return false; });
    ModelUsageDays expected;
    expected["2026-12-01"][builtin("standard")] = {.detections = 1, .captures = 2};
    expected["2026-12-01"][builtin("expanded")] = {.detections = 1, .captures = 1};
    expected["2026-12-02"];
    expected["2026-12-03"][builtin("standard")] = {.detections = 0, .captures = 1};
    EXPECT_EQ(days, expected);
    EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3}, {1, 3}, {2, 3}}));

    // A stop before the third day keeps the first two; before the first, nothing.
    int asked = 0;
    const auto two = ModelUsage::scan(root, [](std::int64_t, std::int64_t) {}, [&] { return ++asked == 3; });
    EXPECT_EQ(two.size(), 2u);
    calls.clear();
    EXPECT_TRUE(ModelUsage::scan(root, [&](std::int64_t i, std::int64_t n) { calls.emplace_back(i, n); }, [] { return true; }).empty());
    EXPECT_TRUE(ModelUsage::scan(dir / "nowhere", [&](std::int64_t i, std::int64_t n) { calls.emplace_back(i, n); }, [] { return false; }).empty());
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace model_usage_scan_tests
}  // namespace burlix
