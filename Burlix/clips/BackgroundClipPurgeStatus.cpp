// The maintenance job's status line, apart from the purge itself so that what shows the line
// needs nothing of the purge.
#include <string>

#include "Burlix/clips/BackgroundClipPurge.h"
#include "Platform/Text.h"

namespace burlix::BackgroundClipPurge {

std::string statusLine(const Result& result) {
    if (result.moved + result.failed == 0) return "Nothing to trash";
    std::string line = "Moved " + text::formatNumber(result.moved) + " clips \u00B7 " + text::fileByteCount(result.bytes) +
                       " to the Trash";
    if (result.kept > 0) line += " \u00B7 kept " + std::to_string(result.kept) + " tagged";
    if (result.failed > 0) line += " \u00B7 " + std::to_string(result.failed) + " failed";
    return line;
}

}  // namespace burlix::BackgroundClipPurge
