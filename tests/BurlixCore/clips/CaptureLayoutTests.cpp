#include "BurlixCore/clips/CaptureLayout.h"

#include <gtest/gtest.h>

#include <vector>

namespace burlix {
namespace {

TEST(CaptureLayout, TheSidecarLiesInTheMetadataFolderUnderTheClipNameWithItsLastExtensionReplaced) {
    struct Case {
        std::filesystem::path clip;
        std::filesystem::path sidecar;
    };
    const std::vector<Case> cases = {
        {"/r/2025-01-02/pop 12.flac", "/r/2025-01-02/.metadata/pop 12.json"},
        {"/r/d/x.y.flac", "/r/d/.metadata/x.y.json"},
        {"/r/d/pop (2).flac", "/r/d/.metadata/pop (2).json"},
        {"/r/d/Siblings/a.FLAC", "/r/d/Siblings/.metadata/a.json"},
        {"/r/d/noextension", "/r/d/.metadata/noextension.json"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CaptureLayout::metadataURL(c.clip), c.sidecar) << c.clip;
    }
}

}  // namespace
}  // namespace burlix
