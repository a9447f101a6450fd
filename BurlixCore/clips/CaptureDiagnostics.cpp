#include "BurlixCore/clips/CaptureDiagnostics.h"

#include <array>
#include <utility>

namespace burlix::CaptureDiagnostics {
namespace {

constexpr std::array<std::pair<Operation, std::string_view>, 17> operationTexts{{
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
}};

int domainNumber(ClipFileError::Domain domain) {
    switch (domain) {
        case ClipFileError::Domain::file:
        case ClipFileError::Domain::posix:
        case ClipFileError::Domain::status:
        case ClipFileError::Domain::url:
            return static_cast<int>(domain);
        case ClipFileError::Domain::other:
            break;
    }
    // A value outside the table (one cast from a number nobody knows) is "any other domain".
    return 0;
}

}  // namespace

std::string_view rawValue(Operation operation) {
    for (const auto& [member, text] : operationTexts) {
        if (member == operation) return text;
    }
    return {};
}

std::optional<Operation> fromRawValue(std::string_view text) {
    for (const auto& [member, memberText] : operationTexts) {
        if (memberText == text) return member;
    }
    return std::nullopt;
}

std::string message(Operation operation, const ClipFileError& error, const std::optional<Uuid>& detectionID) {
    std::string line = "[Burlix] ";
    line += rawValue(operation);
    line += " domain=" + std::to_string(domainNumber(error.domain));
    line += " code=" + std::to_string(error.code);
    line += " detection=" + (detectionID ? detectionID->uuidString() : std::string("none"));
    return line;
}

std::string message(Operation operation, const PosixError& error, const std::optional<Uuid>& detectionID) {
    return message(operation, ClipFileError::posix(error.code), detectionID);
}

}  // namespace burlix::CaptureDiagnostics
