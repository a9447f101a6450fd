// The offline replay modes (explain, dump, action replay) as a user runs them: the built program on the shipped sample clips,
// with a home of its own, no display and no sound server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BurlixCore/library/ModelSlot.h"
#include "BurlixCore/runtime/RoviroModelFixture.h"
#include "tests/Burlix/app/ProgramRun.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/Burlix/app/ReplayModeTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/CheckoutPaths.h"

namespace burlix {
namespace replay_modes_program_tests {
namespace {

const std::filesystem::path sampleFolder = test::sourceFolder() / "samples";

std::vector<std::string> homeVariables(const std::filesystem::path& home) {
    return {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(), "XDG_DOCUMENTS_DIR=" + (home / "Documents").string()};
}

std::vector<std::filesystem::path> filesUnder(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) files.push_back(entry.path());
    return files;
}

TEST(ReplayModesProgram, ExplainsAndDumpsTheSampleClipsWithoutWritingAnything) {
    test::TempDir scratch("replay-program");
    const auto home = scratch / "home";
    std::filesystem::create_directories(home);
    const std::vector<std::string> samples{(sampleFolder / "hiss.flac").string(), (sampleFolder / "pop.flac").string(),
                                           (sampleFolder / "silence.flac").string(),
                                           (sampleFolder / "speech.flac").string()};

    std::vector<std::string> arguments{"--explain-pops"};
    arguments.insert(arguments.end(), samples.begin(), samples.end());
    const auto explained = test::runProgram(arguments, scratch.path(), homeVariables(home));
    ASSERT_EQ(explained.status, 0) << explained.out << explained.err;
    EXPECT_EQ(explained.err, "");
    const auto lines = test::lines(explained.out);
    // Header and cluck line; per clip an empty line, its identity, eight phases and a summary;
    // then an empty line and the count.
    ASSERT_EQ(lines.size(), 2u + 4u * 11u + 2u) << explained.out;
    EXPECT_TRUE(lines[0].starts_with("live: ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("cluck (vetoes pop): ")) << lines[1];
    for (std::size_t clip = 0; clip < 4; ++clip) {
        const auto block = 2 + clip * 11;
        EXPECT_EQ(lines[block], "");
        EXPECT_TRUE(lines[block + 1].starts_with("#" + std::to_string(clip + 1) + " clip-")) << lines[block + 1];
        for (std::size_t phase = 0; phase < 8; ++phase) {
            EXPECT_TRUE(lines[block + 2 + phase].starts_with("  phase " + std::to_string(phase) + ": "));
        }
        EXPECT_TRUE(lines[block + 10].starts_with("  → fires in ")) << lines[block + 10];
    }
    // The pop fires in some phase; near silence never does.
    EXPECT_FALSE(lines[2 + 11 + 10].starts_with("  → fires in 0 of 8")) << explained.out;
    EXPECT_TRUE(lines[2 + 2 * 11 + 10].starts_with("  → fires in 0 of 8")) << explained.out;
    const auto title = lines[0].substr(0, lines[0].find(" · pop cutoff "));
    EXPECT_TRUE(lines.back().ends_with(" of 4 clips fire in at least one phase (" + title + ")")) << lines.back();

    const auto dumped =
        test::runProgram({"--dump-frames", "--phases", "2", samples[1]}, scratch.path(), homeVariables(home));
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    const auto dumpLines = test::lines(dumped.out);
    ASSERT_EQ(dumpLines.size(), 2u);
    for (const auto& line : dumpLines) {
        const auto parsed = nlohmann::json::parse(line);
        EXPECT_GE(parsed["frames"].size(), 50u);  // a second of audio at 15 ms per frame
    }

    // The action replay: one JSON line per clip, every phase asked for, read by jq as a user would.
    std::vector<std::string> replayArguments{"--replay-actions", "-n", "3"};
    replayArguments.insert(replayArguments.end(), samples.begin(), samples.end());
    const auto replayed = test::runProgram(replayArguments, scratch.path(), homeVariables(home));
    ASSERT_EQ(replayed.status, 0) << replayed.err;
    const std::filesystem::path replayLines = scratch / "replayed.ndjson";
    test::writeFile(replayLines, replayed.out);
    const auto read = test::runTool("jq -c '[.argumentIndex, (.phases | length), (.fires | type), .phase]' " +
                                    test::quoted(replayLines));
    EXPECT_EQ(read.output, "[1,3,\"object\",0]\n[2,3,\"object\",0]\n[3,3,\"object\",0]\n[4,3,\"object\",0]\n")
        << replayed.out;

    // Missed doubles: none tagged in this home, and the sample pop explained when named.
    const auto noneTagged = test::runProgram({"--explain-calls"}, scratch.path(), homeVariables(home));
    EXPECT_EQ(noneTagged.status, 0);
    EXPECT_EQ(noneTagged.out,
              "No clips tagged Missed Double or Blue yet: press 2\u00D7 on a lone call that was really a double.\n");
    const auto callsExplained =
        test::runProgram({"--explain-calls", "-g", "USB Mic=6", samples[1]}, scratch.path(), homeVariables(home));
    EXPECT_EQ(callsExplained.status, 0) << callsExplained.err;
    EXPECT_NE(callsExplained.out.find("  (1 clips, "), std::string::npos) << callsExplained.out;

    for (const auto& outcome : {explained, dumped, replayed, callsExplained}) {
        EXPECT_EQ((outcome.out + outcome.err).find("samples"), std::string::npos);
        EXPECT_EQ((outcome.out + outcome.err).find(".flac"), std::string::npos);
    }
    // Reading the saved settings wrote nothing: no settings file, no clip, no model binding.
    EXPECT_TRUE(filesUnder(home).empty()) << ::testing::PrintToString(filesUnder(home));
}

// Clips whose sidecars cannot be used: the modes fall back to the hashed identity (and, for the
// call explainer, to a horse call) and print nothing that names the clip's file or folder.
TEST(ReplayModesProgram, UnusableSidecarsNeverPrintAClipPath) {
    test::TempDir scratch("replay-sidecars");
    const auto home = scratch / "home";
    std::filesystem::create_directories(home);
    const auto folder = scratch / "PrivateFolderName";
    std::filesystem::create_directories(folder / ".metadata");
    struct Sidecar {
        const char* stem;
        std::string bytes;  // empty: a folder stands where the sidecar belongs
    };
    const std::vector<Sidecar> sidecars{
        {"broken", "{\"detectionID\": "},
        {"array", "[1, 2]"},
        {"folder", ""},
        {"oversized", std::string(9 * 1024 * 1024, ' ')},
    };
    std::vector<std::string> clips;
    for (const Sidecar& sidecar : sidecars) {
        const auto clip = folder / (std::string(sidecar.stem) + ".flac");
        std::filesystem::copy_file(sampleFolder / "pop.flac", clip);
        const auto metadata = folder / ".metadata" / (std::string(sidecar.stem) + ".json");
        if (sidecar.bytes.empty()) {
            std::filesystem::create_directories(metadata);
        } else {
            test::writeFile(metadata, sidecar.bytes);
        }
        clips.push_back(clip.string());
    }

    // Each mode with what shows it answered for the fourth clip as well.
    const std::vector<std::pair<std::string, std::string>> modes{{"--explain-pops", "#4 clip-"},
                                                                 {"--dump-frames", "\"argumentIndex\":4"},
                                                                 {"--replay-actions", "\"argumentIndex\":4"},
                                                                 {"--explain-calls", "(4 clips"},
                                                                 {"--score-clip", "#4 clip-"}};
    for (const auto& [mode, fourth] : modes) {
        std::vector<std::string> arguments{mode};
        arguments.insert(arguments.end(), clips.begin(), clips.end());
        const auto ran = test::runProgram(arguments, scratch.path(), homeVariables(home));
        EXPECT_EQ(ran.status, 0) << mode << "\n" << ran.out << ran.err;
        const std::string printed = ran.out + ran.err;
        EXPECT_NE(printed.find(fourth), std::string::npos) << mode << "\n" << printed;
        for (const char* named : {"PrivateFolderName", ".metadata", ".json", ".flac", "broken", "oversized"}) {
            EXPECT_EQ(printed.find(named), std::string::npos) << mode << " printed " << named << "\n" << printed;
        }
    }
}

// The template clip tagger on a small library in the program's own home: its three lines, the
// clips tagged and renamed; the scores of named clips; a live model that cannot be loaded.
TEST(ReplayModesProgram, TagsTemplateClipsAndScoresNamedOnes) {
    test::TempDir scratch("tagger-program");
    const auto home = scratch / "home";
    const auto day = home / "Documents" / "Roviro Clips" / "2026-03-01";
    std::filesystem::create_directories(day / ".metadata");
    std::filesystem::copy_file(sampleFolder / "pop.flac", day / "09.00.00am pop.flac");
    std::filesystem::copy_file(sampleFolder / "silence.flac", day / "09.01.00am pop.flac");
    for (const char* stem : {"09.00.00am pop", "09.01.00am pop"}) {
        test::writeFile(day / ".metadata" / (std::string(stem) + ".json"), R"({"source":"native","sound":"pop"})");
    }

    const auto tagged = test::runProgram({"--tag-korvath-clips"}, scratch.path(), homeVariables(home));
    ASSERT_EQ(tagged.status, 0) << tagged.out << tagged.err;
    const auto lines = test::lines(tagged.out);
    ASSERT_EQ(lines.size(), 3u) << tagged.out;
    EXPECT_TRUE(lines[0].starts_with("Tagged ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("; skipped 0.")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("; renamed 2.")) << lines[1];
    EXPECT_EQ(lines[2], "Filed 0 Korvath pops Roviro heard (detection history) under Routine.");
    const auto silent = day / "09.01.00am pop korvath.flac";
    ASSERT_TRUE(std::filesystem::exists(silent)) << tagged.out;
    const auto explanation = test::runTool("jq -r '.roviroMiss.reason' " + test::quoted(day / ".metadata" / "09.01.00am pop korvath.json"));
    EXPECT_NE(explanation.output, "null\n") << explanation.output;

    const auto scored = test::runProgram({"--score-clip", silent.string(), "missing.flac"}, scratch.path(),
                                         homeVariables(home));
    EXPECT_EQ(scored.status, 0) << scored.err;
    const auto scores = test::lines(scored.out);
    ASSERT_EQ(scores.size(), 2u) << scored.out;
    EXPECT_EQ(scores[0].substr(1, 1) + scores[0].substr(6, 4), ". #1 ") << scores[0];
    EXPECT_TRUE(scores[1].starts_with("-1.0000 #2 clip-")) << scores[1];
    EXPECT_EQ(scored.out.find(".flac"), std::string::npos);

    // A trained model that hears no pop, chosen as the live model.
    const test::TempDir source("no-pop-model");
    test::constantModel({"silence", "cluck"}, {0.0f, 0.0f}).write(source.path(), "RoviroTrainedModel");
    ASSERT_TRUE(ModelSlot(home / ".local/share/Burlix/Models/Trained").install(source.path()));
    std::filesystem::create_directories(home / ".config" / "burlix");
    test::writeFile(home / ".config" / "burlix" / "defaults.json", R"({"roviroModel":"trained"})");
    const auto noModel = test::runProgram({"--tag-korvath-clips"}, scratch.path(), homeVariables(home));
    EXPECT_EQ(noModel.status, 1);
    EXPECT_TRUE(noModel.out.starts_with("Couldn't load the ")) << noModel.out;
    EXPECT_TRUE(noModel.out.ends_with(" model, or it has no pop.\n")) << noModel.out;
}

}  // namespace
}  // namespace replay_modes_program_tests
}  // namespace burlix
