#include "BurlixCore/clips/CaptureDiagnostics.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace burlix {
namespace capture_diagnostics_tests {
namespace {

using CaptureDiagnostics::Operation;

TEST(CaptureDiagnostics, MessagesCarryTheDomainNumberTheCodeAndTheDetectionOnly) {
    const Uuid detection = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    struct Case {
        Operation operation;
        ClipFileError error;
        std::optional<Uuid> detectionID;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Operation::captureSave, ClipFileError::posix(ENOENT), std::nullopt,
         "[Burlix] capture save failed domain=2 code=2 detection=none"},
        {Operation::captureSave, ClipFileError::file(ClipFileError::fileWriteUnknown), detection,
         "[Burlix] capture save failed domain=1 code=512 detection=E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
        {Operation::clipFolderMove, ClipFileError::status(-50), std::nullopt,
         "[Burlix] clip folder move failed domain=3 code=-50 detection=none"},
        {Operation::backgroundTrash, {ClipFileError::Domain::url, -1009}, std::nullopt,
         "[Burlix] background trash failed domain=4 code=-1009 detection=none"},
        {Operation::micSiblingSave, {ClipFileError::Domain::other, 7}, detection,
         "[Burlix] mic sibling save failed domain=0 code=7 detection=E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
        // A domain value nobody knows is "any other domain", with its own code.
        {Operation::singleMove, {static_cast<ClipFileError::Domain>(9), 28}, std::nullopt,
         "[Burlix] single move failed domain=0 code=28 detection=none"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CaptureDiagnostics::message(c.operation, c.error, c.detectionID), c.text);
    }
    EXPECT_EQ(CaptureDiagnostics::message(Operation::shadowDayLogSave, PosixError{ENOSPC}, std::nullopt),
              "[Burlix] shadow day log save failed domain=2 code=28 detection=none");
}

TEST(CaptureDiagnostics, EveryOperationHasItsOwnTextAndReadsBackFromIt) {
    const std::vector<std::pair<Operation, std::string>> texts = {
        {Operation::captureSave, "capture save failed"},
        {Operation::clipFolderMove, "clip folder move failed"},
        {Operation::clipViewSeed, "clip view seed failed"},
        {Operation::clipFolderView, "clip folder view failed"},
        {Operation::pendingVerdictSave, "pending verdict save failed"},
        {Operation::pendingVerdictRetained, "pending verdict retained"},
        {Operation::shadowScoreboardSave, "shadow scoreboard save failed"},
        {Operation::shadowDayLogSave, "shadow day log save failed"},
        {Operation::micSiblingSave, "mic sibling save failed"},
        {Operation::shadowDoubleMove, "shadow double move failed"},
        {Operation::shadowDoubleSiblingMove, "shadow double sibling move failed"},
        {Operation::shadowDoubleRestore, "shadow double restore failed"},
        {Operation::singleMove, "single move failed"},
        {Operation::singleSpeechVeto, "single speech veto"},
        {Operation::singleSiblingMove, "single sibling move failed"},
        {Operation::singleExtension, "single extension failed"},
        {Operation::backgroundTrash, "background trash failed"},
    };
    for (const auto& [operation, text] : texts) {
        EXPECT_EQ(CaptureDiagnostics::rawValue(operation), text);
        EXPECT_EQ(CaptureDiagnostics::fromRawValue(text), operation) << text;
    }
    EXPECT_FALSE(CaptureDiagnostics::fromRawValue("Capture save failed"));
    EXPECT_FALSE(CaptureDiagnostics::fromRawValue(""));
}

}  // namespace
}  // namespace capture_diagnostics_tests
}  // namespace burlix
