#include "Burlix/clips/ClipMetadataSync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace burlix {
namespace {

TEST(ClipMetadataSync, ASidecarNamesItsClipOnlyFromAMetadataFolder) {
    struct Case {
        std::filesystem::path sidecar;
        std::optional<std::filesystem::path> clip;
    };
    const std::vector<Case> cases = {
        {"/r/d/.metadata/pop 12.json", "/r/d/pop 12.flac"},
        {"/r/d/.metadata/x.y.json", "/r/d/x.y.flac"},
        {"/r/d/notes/x.json", std::nullopt},
        {"/r/d/.metadata/x.txt", std::nullopt},
        {"/r/d/.metadata/x.JSON", std::nullopt},
        {"/r/d/.Metadata/x.json", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClipMetadataSync::clip(c.sidecar), c.clip) << c.sidecar;
    }
}

TEST(ClipMetadataSync, OnlyVisibleFlacClipsOutsideBackupsAreScheduled) {
    std::vector<std::string> scheduled;
    ClipMetadataSync::scheduler = [&](const std::filesystem::path& clip, const std::string& reason, bool observeTags) {
        scheduled.push_back(clip.filename().string() + " " + reason + (observeTags ? " tags" : ""));
    };
    ClipMetadataSync::schedule("/r/d/a.flac", "sidecar", true);
    ClipMetadataSync::schedule("/r/d/B.FLAC", "watch", false);
    ClipMetadataSync::schedule("/r/d/.untrimmed/c.flac", "sidecar", true);
    ClipMetadataSync::schedule("/r/d/.untrimmed/../c.flac", "sidecar", true);
    ClipMetadataSync::schedule("/r/d/d.wav", "sidecar", true);
    ClipMetadataSync::schedule("/r/d/.hidden.flac", "sidecar", true);
    ClipMetadataSync::scheduler = {};
    EXPECT_EQ(scheduled, (std::vector<std::string>{"a.flac sidecar tags", "B.FLAC watch"}));
}

}  // namespace
}  // namespace burlix
