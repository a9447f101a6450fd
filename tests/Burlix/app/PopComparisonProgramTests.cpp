// The running program with the template recogniser on, listening to a private sound server at
// 44.1 kHz: a rising pop becomes a template ("korvath") clip, and 2.4 s later the clip is checked
// against the noise model: one comparison receipt in its sidecar and either the model's paired
// detection or its miss explained, with the "Disagree" tag and a file comment for a miss.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipComments.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/FileComments.h"
#include "tests/Burlix/app/ListeningProgram.h"
#include "tests/Burlix/audio/AudioSignals.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"

namespace burlix::PopComparisonProgramTests_tests {

using Json = nlohmann::json;
namespace fs = std::filesystem;

Json sidecarOf(const fs::path& clip) {
    return Json::parse(test::readFile(CaptureLayout::metadataURL(clip)), nullptr, false);
}

TEST(PopComparisonProgram, ATemplatePopsClipGetsOneComparisonAndTheModelsAnswer) {
    test::ListeningProgram road("pop-comparison", 44'100);
    if (!road.skip.empty()) GTEST_SKIP() << road.skip;
    // File comments are written in batches, a second after the first comment of each here.
    ASSERT_NO_FATAL_FAILURE(road.listen(
        "Verdicts", {{"korvathRecognizerEnabled", true}, {ClipComments::flushDelayKey, 1.0}}));

    // Half a second of quiet room, the pop, then quiet until the capture and the comparison are
    // due, a tenth of a second at a time: the test stops the room once it has seen the answer.
    std::vector<float> audio = test::whiteNoise(7.5, -75);
    test::addRisingPop(audio, 0.6, 0.3);
    std::jthread feeder([&road, audio](std::stop_token stop) {
        constexpr std::size_t piece = 1'600;
        for (std::size_t start = 0; start < audio.size() && !stop.stop_requested(); start += piece) {
            const auto length = std::min(piece, audio.size() - start);
            if (!road.server->feed(std::span<const float>(audio).subspan(start, length))) return;
        }
    });

    const fs::path root = road.home.path() / "Documents/Roviro Clips";
    fs::path clip;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
         clip.empty() && std::chrono::steady_clock::now() < deadline;) {
        for (const auto& found : test::clipsUnder(root)) {
            if (found.filename().string().ends_with(" korvath.flac")) clip = found;
        }
        if (clip.empty()) road.program->readFor(test::ListeningProgram::pause);
    }
    ASSERT_FALSE(clip.empty()) << "no template clip\n" << road.program->err() << test::filesUnder(road.home.path());

    // The comparison's result lands in the sidecar once its 2.4 s window has passed.
    Json sidecar;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline;) {
        sidecar = sidecarOf(clip);
        if (sidecar.is_object() && sidecar.contains("journalPopComparisons") &&
            (sidecar.contains("roviroMiss") || sidecar.contains("pairedRoviro"))) {
            break;
        }
        road.program->readFor(test::ListeningProgram::pause);
    }
    // On a failure: the sidecar's keys, the journal's count of comparisons and what the program said.
    const auto explained = [&] {
        std::string keys;
        for (const auto& [key, value] : sidecar.items()) keys += key + " ";
        road.program->readFor(std::chrono::seconds(1));
        return keys + "\n" + test::reply(*road.client, "journal").value("comparisons", Json()).dump() + "\n" +
               road.program->err();
    };
    const auto receipts = test::runTool("jq -c '.journalPopComparisons | length' " +
                                        test::quoted(CaptureLayout::metadataURL(clip)));
    EXPECT_EQ(receipts.output, "1\n") << explained();
    const bool missed = sidecar.contains("roviroMiss");
    EXPECT_TRUE(missed || sidecar.contains("pairedRoviro")) << explained();
    const auto tags = test::runTool("getfattr --absolute-names --only-values -n "
                                    "'user.com.apple.metadata:_kMDItemUserTags' " +
                                    test::quoted(clip) + " 2>/dev/null | plistutil -i - -f xml");
    if (missed) {
        EXPECT_NE(tags.output.find("<string>Disagree\n3</string>"), std::string::npos) << tags.output;
        // The comment follows the sidecar's change once its batch is flushed.
        const std::string summary = sidecar["roviroMiss"].value("summary", "?");
        std::string comment;
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
             comment.find(summary) == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
            road.program->readFor(std::chrono::milliseconds(200));
            const auto stored = FileComments::get(clip);
            comment = stored && *stored ? **stored : std::string();
        }
        EXPECT_NE(comment.find(summary), std::string::npos) << comment << "\n" << explained();
    } else {
        EXPECT_EQ(tags.output.find("Disagree"), std::string::npos) << "the model heard it: no disagreement";
    }
    // The microphone stops before the program stops reading it: with nobody recording, the sound
    // server stops reading the pipe, and a feed would wait for ever.
    feeder.request_stop();
    feeder.join();
    road.quit();
}

}  // namespace burlix::PopComparisonProgramTests_tests
