#pragma once
// SidecarFiles: the one way a clip's JSON sidecar is read outside the sidecar store, wherever it
// lies and whoever reads it (scans, catch-ups, clip names in log lines, recoveries). Reads go
// through `readFileContentsWithoutLinks`: never through a symbolic link in the sidecar's place,
// its ".metadata" folder's or its clip folder's (ELOOP; a link may lead to another clip's sidecar
// or out of the home), never more than `maximumBytes` (EFBIG, refused before anything is read),
// only a regular file (EINVAL; a FIFO is never waited on).
//
// A sidecar that is there but cannot be used is logged once per file and launch, however many
// readers meet it: "sidecar-unreadable file=<path> cause=<why>". Absence (ENOENT) is not logged.
// The offline replay modes read with `Unusable::silent`: their output never names a clip's file
// or folder, and they fall back as if the sidecar were missing.
//
// Stateless apart from the log memory; any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Files.h"
#include "Platform/Json.h"

namespace burlix::SidecarFiles {

// Sidecars larger than this are never read (a real one is a few kilobytes).
inline constexpr std::int64_t maximumBytes = 8 * 1024 * 1024;

// Whether a sidecar that is there but cannot be used is logged (with its path) or passed over.
enum class Unusable { logged, silent };

// The bytes of the sidecar file at `sidecar`, or the reader's error (logged unless ENOENT or
// silent, with the error's name and text as the cause).
std::expected<std::string, PosixError> readBytes(const std::filesystem::path& sidecar,
                                                 Unusable unusable = Unusable::logged);

// The sidecar file at `sidecar` as one JSON object: none when `readBytes` gives none, or when the
// bytes are not JSON (nested too deep, invalid UTF-8, ...) or not an object; those are logged the
// same way, with "not JSON: <the parser's message>" or "not a JSON object" as the cause.
std::optional<json::Value> readObject(const std::filesystem::path& sidecar, Unusable unusable = Unusable::logged);

}  // namespace burlix::SidecarFiles
