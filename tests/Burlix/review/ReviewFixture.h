#pragma once
// A fixture for the detection history and capture tickets: a journal on a ManualExecutor over a
// FakeClock, the clips root of the test home with real FLAC clips and their sidecars, and a folder
// lock for the clip file lock (the Finder tag store installs the real one in the application).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/review/CaptureTicket.h"
#include "Burlix/review/DetectionHistory.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/Text.h"
#include "tests/Burlix/persistence/JournalTestSupport.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"

namespace burlix::test {

class ReviewTest : public ManualJournalTest {
protected:
    void SetUp() override {
        MainActor::install(executor);
        clock->setNow(*text::parseISO8601("2026-03-01T12:00:00Z"));
        DetectionHistory::setClock(clock.get());
        ClipFileLock::folderLock = [this](const std::filesystem::path&, const std::function<void()>& body)
            -> std::expected<void, PosixError> {
            std::lock_guard guard(folderMutex);
            ++folderLocks;
            body();
            return {};
        };
        ClipFileLock::currentLocation = {};
        journal = makeJournal();
    }
    void TearDown() override {
        journal.reset();
        ClipFileLock::folderLock = {};
        ClipFileLock::currentLocation = {};
        DetectionHistory::CaptureTicket::replayAdd = {};
        DetectionHistory::setClock(nullptr);
        MainActor::install(nullptr);
        // The clips root is the program's own, in the home every test of the process shares.
        std::error_code ignored;
        std::filesystem::remove_all(clipsRoot, ignored);
    }

    // Registers the three kinds of this area on the test journal, with the standard folders of
    // the test home.
    void registerHandlers() {
        journal->registerHandler(DetectionHistory::journalKind, [this](const Uuid& id, std::string_view data) {
            return DetectionHistory::applyJournalRecord(id, data, detections, journal.get());
        });
        journal->registerHandler(DetectionHistory::CaptureTicket::actionKind, [this](const Uuid& id, std::string_view data) {
            return DetectionHistory::CaptureTicket::applyJournalAction(id, data, journalState, journal.get());
        });
        journal->registerHandler(DetectionHistory::CaptureTicket::cardKind, [this](const Uuid& id, std::string_view data) {
            return DetectionHistory::CaptureTicket::applyJournalCard(id, data, journalState, journal.get());
        });
        journal->startRetrying();
    }

    // A FLAC clip `name` in `folder` (relative to the clips root) with `sidecar` as its sidecar.
    std::filesystem::path writeClip(const std::string& folder, const std::string& name, const json::Value& sidecar) {
        const std::filesystem::path clip = clipsRoot / folder / (name + ".flac");
        std::filesystem::create_directories(clip.parent_path());
        EXPECT_TRUE(FLACWriter::writeMono(clickSamples(441), 44'100, clip));
        std::filesystem::create_directories(CaptureLayout::metadataURL(clip).parent_path());
        writeFile(CaptureLayout::metadataURL(clip), sidecar.dump(2));
        JournalClipReference::changed(clip);  // as the clip saver tells the address index
        return clip;
    }
    static json::Value sidecarOf(const std::filesystem::path& clip) {
        return json::Value::parse(readFile(CaptureLayout::metadataURL(clip)));
    }
    // The sidecar's value as `jq` reads it, compact.
    static std::string jq(const std::filesystem::path& file, const std::string& filter) {
        auto result = runTool("jq -c " + test::quoted(std::filesystem::path(filter)) + " " + test::quoted(file));
        EXPECT_EQ(result.exitCode, 0) << result.output;
        std::string text = result.output;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    std::unique_ptr<PersistenceJournal> journal;
    std::filesystem::path clipsRoot = CaptureLayout::defaultClipsRoot();
    std::filesystem::path detections = temp.path() / "Detections";
    std::filesystem::path journalState = temp.path() / "Journal State";
    std::mutex folderMutex;
    int folderLocks = 0;
};

}  // namespace burlix::test
