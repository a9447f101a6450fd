#pragma once
// RoviroActivityLines: splits the bytes of one activity connection into lines. A line is what
// comes before a line feed (byte 10); an empty line, a line longer than 16384 bytes, or more than
// 16384 bytes without a line feed is the error `invalid`, after which the connection is dropped.
// One per connection, emptied on every connect and disconnect. Not thread-safe: the context
// monitor's queue alone uses it.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace burlix {

struct RoviroActivityLines {
    enum class LineError { invalid };

    static constexpr std::size_t maximumLineBytes = 16384;

    std::string pending;  // bytes not yet ending in a line feed

    // Appends `bytes` and returns the complete lines they finish, in order.
    std::expected<std::vector<std::string>, LineError> append(std::string_view bytes);
};

}  // namespace burlix
