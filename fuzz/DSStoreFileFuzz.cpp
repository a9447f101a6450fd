// Feeds arbitrary bytes to the ".DS_Store" reader. Whatever it accepts and the writer can write
// must read back with the same number of records and the same header tail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Burlix/clips/DSStoreFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto read = burlix::DSStoreFile::read(bytes);
    if (!read) return 0;
    const auto written = read->encoded();
    if (!written) return 0;
    const auto again = burlix::DSStoreFile::read(*written);
    if (!again || again->records.size() != read->records.size() || again->headerTail != read->headerTail) std::abort();
    return 0;
}
