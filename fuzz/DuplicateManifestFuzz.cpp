// Feeds arbitrary bytes to the duplicate manifest's line reader. A line it admits must write
// back as a line that reads as the same row, and must never name a path outside a day folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Burlix/clips/DuplicateDoublesInternal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace DD = burlix::DuplicateDoubles;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // A clip store that does not exist: rows read back are admitted without their folders.
    const std::filesystem::path clips = "/nonexistent-burlix-fuzz/clips";
    auto row = DD::readManifestLine(bytes, clips);
    if (!row) return 0;
    if (row->retiredRelativePath.find("..") != std::string::npos || row->keptRelativePath.starts_with("/")) std::abort();
    auto written = burlix::json::compact(row->toJSON());
    if (!written) std::abort();
    auto again = DD::readManifestLine(*written, clips);
    if (!again || *again != *row) std::abort();
    return 0;
}
