#pragma once
// CaptureDiagnostics: the one wording of background file failures. Failures off the user's path
// (saving a clip, moving or filing clips, writing a scoreboard or a day log) are never shown;
// they are logged as one line that names the operation and carries only the error's domain number,
// its code and the detection identifier, never a path or a clip name, so a log can be shared
// without giving away what the user recorded.
#include <optional>
#include <string>
#include <string_view>

#include "BurlixCore/clips/ClipFileError.h"
#include "Platform/Files.h"
#include "Platform/Uuid.h"

namespace burlix::CaptureDiagnostics {

// The background operations whose failures are logged; each has a fixed text.
enum class Operation {
    captureSave,
    clipFolderMove,
    clipViewSeed,
    clipFolderView,
    pendingVerdictSave,
    pendingVerdictRetained,
    shadowScoreboardSave,
    shadowDayLogSave,
    micSiblingSave,
    shadowDoubleMove,
    shadowDoubleSiblingMove,
    shadowDoubleRestore,
    singleMove,
    singleSpeechVeto,  // used as a label of a count line, not through `message`
    singleSiblingMove,
    singleExtension,
    backgroundTrash,
};

// "capture save failed", "clip folder move failed", ...
std::string_view rawValue(Operation operation);
// The operation of a text; any other text makes none.
std::optional<Operation> fromRawValue(std::string_view text);

// "[Burlix] <operation text> domain=<number> code=<code> detection=<UUID or none>": the domain
// as its number (file 1, POSIX 2, status 3, URL 4, any other 0), the code in decimal, the
// detection in canonical upper-case form. Pure; callers write it as one line with Log::line.
std::string message(Operation operation, const ClipFileError& error, const std::optional<Uuid>& detectionID);
// The same for an errno-valued failure (POSIX domain).
std::string message(Operation operation, const PosixError& error, const std::optional<Uuid>& detectionID);

}  // namespace burlix::CaptureDiagnostics
