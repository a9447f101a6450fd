#include "Burlix/clips/MicSiblings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Digest.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace mic_siblings_tests {
namespace {

namespace fs = std::filesystem;

const std::string idA = "0B5E1D6A-2F4C-4E8B-9A37-5C1D2E3F4A5B";
const std::string idB = "7C0A4F2E-9D1B-4C3A-8E5F-6A7B8C9D0E1F";

void put(const fs::path& file, const std::string& contents);

// A day folder tree of clips and sibling files with sidecars, built per case.
struct Tree {
    test::TempDir temp{"siblings"};
    fs::path day = temp / "2025-01-02";

    // A clip file with a sidecar holding `sidecar` (nothing written for an empty object).
    fs::path clip(const std::string& relative, const json::Value& sidecar = json::Value::object()) {
        const fs::path file = day / relative;
        put(file, "not audio");
        if (!sidecar.empty()) put(CaptureLayout::metadataURL(file), sidecar.dump());
        return file;
    }
    fs::path sibling(const std::string& folder, const std::string& name,
                     const std::optional<json::Value>& sidecar = json::Value::object()) {
        const fs::path file = (folder.empty() ? day : day / folder) / "Siblings" / name;
        put(file, "sibling");
        if (sidecar) put(CaptureLayout::metadataURL(file), sidecar->dump());
        return file;
    }
};

// Writes a file, creating its folders.
void put(const fs::path& file, const std::string& contents) {
    fs::create_directories(file.parent_path());
    test::writeFile(file, contents);
}

json::Value siblingOf(const std::string& detectionID) { return {{"siblingOf", {{"detectionID", detectionID}}}}; }

TEST(MicSiblings, NamesSiblingsAfterTheClipAndTheMicrophone) {
    test::TempDir temp("names");
    const fs::path clip = temp / "day" / "pop 12.flac";
    InputDevice studio;
    studio.name = "Studio Mic";
    const fs::path first = MicSiblings::url(clip, studio);
    EXPECT_EQ(first, temp / "day" / "Siblings" / "pop 12 \u00B7 Studio Mic.flac");
    put(first, "x");
    EXPECT_EQ(MicSiblings::url(clip, studio).filename(), "pop 12 \u00B7 Studio Mic (2).flac");
    put(temp / "day" / "Siblings" / "pop 12 \u00B7 Studio Mic (2).flac", "x");
    EXPECT_EQ(MicSiblings::url(clip, studio).filename(), "pop 12 \u00B7 Studio Mic (3).flac");

    // Names that could not be shown (with ":" or "/" among them) become "Microphone".
    InputDevice slashed;
    slashed.name = "Studio Mic: A/B";
    EXPECT_EQ(MicSiblings::microphonePart(slashed), "Microphone");
    InputDevice unnamed;
    EXPECT_EQ(MicSiblings::url(clip, unnamed).filename(), "pop 12 \u00B7 Microphone.flac");
    InputDevice privateName;
    privateName.name = "Jane Doe's iPhone SN-4F7A9C21";
    EXPECT_EQ(MicSiblings::url(clip, privateName).filename(), "pop 12 \u00B7 Microphone.flac");
}

TEST(MicSiblings, FindsTheClipsOwnSiblingsAcrossTheDayFolderByDetection) {
    Tree tree;
    const fs::path rejected = tree.clip("Rejected/pop 12.flac", {{"detectionID", idA}});
    const fs::path other = tree.clip("pop 12.flac", {{"detectionID", idB}});
    const fs::path inDay = tree.sibling("", "pop 12 \u00B7 Desk.flac", siblingOf(idA));
    const fs::path otherInDay = tree.sibling("", "pop 12 \u00B7 Desk (2).flac", siblingOf(idB));
    const fs::path inRejected = tree.sibling("Rejected", "pop 12 \u00B7 USB.flac", siblingOf(idA));
    // Identifiers that differ only in case are one identifier; an own "detectionID" counts too.
    const fs::path inRoutine =
        tree.sibling("Routine", "pop 12 \u00B7 Cam.flac", json::Value{{"detectionID", "0b5e1d6a-2f4c-4e8b-9a37-5c1d2e3f4a5b"}});
    tree.sibling("Routine", "pop 120 \u00B7 Cam.flac", siblingOf(idA));  // another stem
    tree.sibling("Routine", "pop 12 \u00B7 Cam.wav", siblingOf(idA));    // not a clip
    tree.sibling(".hidden", "pop 12 \u00B7 Cam.flac", siblingOf(idA));   // hidden folder

    EXPECT_EQ(MicSiblings::siblings(rejected), (std::vector<fs::path>{inRejected, inRoutine, inDay}))
        << "sorted by path, component by component";
    EXPECT_EQ(MicSiblings::siblings(other), (std::vector<fs::path>{otherInDay}));

    // A clip in Horse Singles/Speech belongs to the day folder above.
    const fs::path speech = tree.clip("Horse Singles/Speech/pop 12.flac", {{"detectionID", idB}});
    EXPECT_EQ(MicSiblings::siblings(speech), (std::vector<fs::path>{otherInDay}));

    // A protected backup copy has no siblings.
    const fs::path backup = tree.clip(".untrimmed/pop 12.flac", {{"detectionID", idA}});
    EXPECT_TRUE(MicSiblings::siblings(backup).empty());
}

TEST(MicSiblings, WithoutDetectionIdentifiersMatchesByTimeAndDeviceOrOnlyBesideTheClip) {
    Tree tree;
    const json::Value primary{{"detectedAtSeconds", 1234.5}, {"inputDevice", {{"uid", "primary-mic"}}}};
    const fs::path clip = tree.clip("pop 7.flac", primary);
    auto timed = [](double at, const std::string& uid) {
        return json::Value{{"detectedAtSeconds", at}, {"siblingOf", {{"inputDevice", {{"uid", uid}}}}}};
    };
    const fs::path same = tree.sibling("", "pop 7 \u00B7 A.flac", timed(1234.5, "primary-mic"));
    tree.sibling("", "pop 7 \u00B7 B.flac", timed(1234.6, "primary-mic"));          // another moment
    tree.sibling("", "pop 7 \u00B7 C.flac", timed(1234.5, "another-mic"));          // another device
    tree.sibling("", "pop 7 \u00B7 D.flac", siblingOf(idA));                        // another clip's
    const fs::path bare = tree.sibling("", "pop 7 \u00B7 E.flac", std::nullopt);    // no sidecar: local
    tree.sibling("Routine", "pop 7 \u00B7 F.flac", std::nullopt);                   // no sidecar, elsewhere
    EXPECT_EQ(MicSiblings::siblings(clip), (std::vector<fs::path>{same, bare}));

    // The same moment found in two folders could be another clip's: nothing is returned.
    tree.sibling("Rejected", "pop 7 \u00B7 G.flac", timed(1234.5, "primary-mic"));
    EXPECT_TRUE(MicSiblings::siblings(clip).empty());
}

TEST(MicSiblings, DeviceIdentityHashesTheIdentifierOrKeepsAStoredIdentity) {
    EXPECT_EQ(MicSiblings::deviceIdentity({{"uid", "abc"}}), Digest::sha256Hex(std::string_view("abc")));
    EXPECT_EQ(MicSiblings::deviceIdentity({{"uid", ""}, {"identity", "kept"}}), "kept");
    EXPECT_EQ(MicSiblings::deviceIdentity({{"uid", 5}}), std::nullopt);
    EXPECT_EQ(MicSiblings::deviceIdentity(json::Value::array()), std::nullopt);
}

}  // namespace
}  // namespace mic_siblings_tests
}  // namespace burlix
