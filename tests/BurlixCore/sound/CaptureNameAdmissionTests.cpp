#include "BurlixCore/sound/CaptureNameAdmission.h"

#include <gtest/gtest.h>

#include <string>

#include "BurlixCore/sound/RoviroModelChoice.h"
#include "Platform/Log.h"

namespace burlix {
namespace capture_name_admission_tests {
namespace {

struct NameCase {
    std::string name;
    bool admitted;
};

TEST(CaptureNameAdmission, SoundNamesAreLowerCaseTokensWithoutStamps) {
    const NameCase cases[] = {
        {"pop", true},
        {"horse_call", true},
        {"rolling-rs", true},
        {std::string(64, 'a'), true},
        {"a2025", true},             // no eight digits in a row
        {"a1234567", true},          // seven digits
        {"", false},
        {"Pop", false},
        {"9pop", false},
        {"_pop", false},
        {std::string(65, 'a'), false},
        {"pop.flac", false},
        {"pop\n", false},            // a trailing line break never passes
        {"\npop", false},
        {"pop sound", false},
        {"a12345678", false},        // eight digits in a row
        {"a2025-08-14t12-30-00", false},
        {"x2025-08-14_123000", false},
        {"x0a1b2c3d-0000-4000-8000-00000000abcd", false},
        {"caf\xC3\xA9", false},      // not ASCII
        {"pop\xFF", false},          // not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureNameAdmission::sound(c.name), c.admitted) << "'" << c.name << "'";
    }
}

TEST(CaptureNameAdmission, TheTokenTestAppliesItsChecksToAnyPattern) {
    // A wider pattern lets texts reach the later steps of the test.
    const std::string pattern = "^[a-z0-9.%]+$";
    const NameCase cases[] = {
        {"pop.txt", true},
        {"pop.flac", false},
        {"pop.wav.txt", false},  // an audio extension anywhere
        {"pop.mp3", false},
        {"pop.opus", false},
        {"popflac", true},       // no dot before the extension
        {"a%20b", false},        // percent decoding would change it
        {"a%zz", false},         // percent decoding fails
        {"a20250814", false},
        {std::string(65, 'a'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureNameAdmission::isToken(c.name, pattern), c.admitted) << "'" << c.name << "'";
    }
    EXPECT_TRUE(CaptureNameAdmission::isToken("pop", CaptureNameAdmission::soundTokenPattern));
    EXPECT_FALSE(CaptureNameAdmission::isToken("pop", "[invalid"));
}

TEST(CaptureNameAdmission, AdmittedSoundsLogsOnlyWhenAskedAndSomethingWasDropped) {
    {
        Log::Capture capture;
        EXPECT_EQ(CaptureNameAdmission::admittedSounds({"pop", "Bad Name"}, true), (std::set<std::string>{"pop"}));
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[Burlix] Ignored 1 unsafe sound names"}));
    }
    {
        Log::Capture capture;
        EXPECT_EQ(CaptureNameAdmission::admittedSounds({"pop", "Bad Name", "a12345678"}, false),
                  (std::set<std::string>{"pop"}));
        EXPECT_EQ(CaptureNameAdmission::admittedSounds({"pop", "cluck"}, true), (std::set<std::string>{"pop", "cluck"}));
        EXPECT_TRUE(capture.lines().empty());
    }
}

TEST(CaptureNameAdmission, ModelNames) {
    const NameCase cases[] = {
        {"standard", true},
        {"trained", true},
        {"guttural", true},
        {"korvath", true},
        {"model-abcdefghijklmnopabcdefgh", true},
        {"model-abcdefghijklmnopabcdefgq", false},  // "q" is beyond "p"
        {"2026-03-01-roviro-base-s1", true},
        {"2026-03-01-roviro-e12-r2", true},
        {"2026-03-01-roviro-e123-s1", true},
        {"2026-03-01-e12-roviro-s1", false},  // a numbered variant cannot lead
        {"2026-03-01-roviro-e1-s1", false},
        {"2026-03-01-roviro-e1234-s1", false},
        {"2026-03-01-roviro-unknown-s1", false},
        {"2026-03-01-roviro-base-x1", false},
        {"2026-03-01-roviro-base", false},
        {"", false},
        {"my_pops", false},
        {"Standard", false},
        {std::string(65, 'a'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureNameAdmission::model(c.name), c.admitted) << "'" << c.name << "'";
    }
    for (auto choice : allCases<RoviroModelChoice>()) {
        if (choice == RoviroModelChoice::trained) continue;
        EXPECT_TRUE(CaptureNameAdmission::model(ModelChoice::title(choice))) << ModelChoice::title(choice);
    }
    // The trained model's own title is not a model name.
    EXPECT_FALSE(CaptureNameAdmission::model(ModelChoice::title(RoviroModelChoice::trained)));
}

TEST(CaptureNameAdmission, ModelOutputReplacesUnadmittedNamesByAStableOpaqueName) {
    EXPECT_EQ(CaptureNameAdmission::modelOutput("standard"), "standard");
    EXPECT_EQ(CaptureNameAdmission::modelOutput("2026-03-01-roviro-base-s1"), "2026-03-01-roviro-base-s1");
    // SHA-256 of no bytes begins e3 b0 c4 42 98 fc 1c 14 9a fb f4 c8.
    EXPECT_EQ(CaptureNameAdmission::modelOutput(""), "model-odlameecjipmbmbejkplpemi");
    for (const std::string name : {"", "my_pops", "Pop Model 2024-01-02", "\xC3\xA9t\xC3\xA9"}) {
        const auto opaque = CaptureNameAdmission::modelOutput(name);
        EXPECT_TRUE(CaptureNameAdmission::isOpaqueModel(opaque)) << opaque;
        EXPECT_TRUE(CaptureNameAdmission::model(opaque)) << opaque;
        EXPECT_EQ(CaptureNameAdmission::modelOutput(name), opaque);
        EXPECT_EQ(CaptureNameAdmission::modelOutput(opaque), opaque);
    }
    // Names are hashed as given, without folding case.
    EXPECT_NE(CaptureNameAdmission::modelOutput("my_pops"), CaptureNameAdmission::modelOutput("My_pops"));
}

TEST(CaptureNameAdmission, DisplayNames) {
    const NameCase cases[] = {
        {"USB Audio Device 3", true},
        {"USB Audio Device 123", false},
        {"MacBook Pro Microphone", true},
        {"Studio Display XDR Microphone", true},
        {"My Big Room Mic", false},
        {"Jabra Link 3800", false},
        {"Jabra Link 380", false},
        {"Yeti (Left, Mono)", true},
        {"Yeti (Left", false},
        {"Mic (a (b))", false},
        {"Shure MV7 deadbeef", false},
        {"Shure MV7 Deadbeef1", false},  // eight or more hexadecimal characters
        {std::string(49, 'a'), false},
        {"Horse call", true},
        {"Blows through the lips", false},
        {"Mic_abcdefgh", false},          // a private capture stem
        {"Mic %20", false},
        {"Mic (wav)", false},             // a file extension as a word
        {"Mic (a b c d e)", false},       // five qualifier words
        {"Mic (a b c d)", true},
        {"Mic (abcdefgh, ijklmn, opqrstu)", false},  // a qualifier over 24 characters
        {"Supercalifragilistic Mic", false},         // a word over 16 characters
        {"Mic\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureNameAdmission::displayName(c.name), c.admitted) << "'" << c.name << "'";
    }
}

TEST(CaptureNameAdmission, PrivateCaptureStemsAreExactlyEightCharactersAfterASeparator) {
    const NameCase cases[] = {
        {"take_abcdefgh", true},
        {"take-1234abcd.flac", true},
        {"take_abcdefghi", false},
        {"take_abcdefg", false},
        {"takeabcdefgh", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureNameAdmission::hasPrivateCaptureStem(c.name), c.admitted) << "'" << c.name << "'";
    }
}

TEST(CaptureNameAdmission, MatchesAnchorsOnlyPatternsBeginningWithACaret) {
    EXPECT_TRUE(CaptureNameAdmission::matches("xx pop yy", "pop"));
    EXPECT_FALSE(CaptureNameAdmission::matches("xx pop yy", "^pop$"));
    EXPECT_FALSE(CaptureNameAdmission::matches("pop\n", "^pop$"));
    EXPECT_TRUE(CaptureNameAdmission::matches("line\npop", "pop"));
    EXPECT_FALSE(CaptureNameAdmission::matches("pop", "("));
}

}  // namespace
}  // namespace capture_name_admission_tests
}  // namespace burlix
