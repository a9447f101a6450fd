#include "Burlix/guards/RoviroActivityLines.h"

namespace burlix {

std::expected<std::vector<std::string>, RoviroActivityLines::LineError> RoviroActivityLines::append(
    std::string_view bytes) {
    // A line can only have ended inside the new bytes (or right at the old end).
    const std::size_t searchFrom = pending.size();
    pending.append(bytes);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = pending.find('\n', searchFrom); end != std::string::npos;
         end = pending.find('\n', end + 1)) {
        const std::size_t length = end - start;
        if (length == 0 || length > maximumLineBytes) return std::unexpected(LineError::invalid);
        lines.emplace_back(pending, start, length);
        start = end + 1;
    }
    pending.erase(0, start);
    if (pending.size() > maximumLineBytes) return std::unexpected(LineError::invalid);
    return lines;
}

}  // namespace burlix
