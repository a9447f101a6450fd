// Feeds arbitrary bytes to the strict object reader. Whatever it accepts must also be accepted
// by the general reader, and must survive a round trip through the compact writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/StrictJSON.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto strict = burlix::StrictJSON::object(bytes);
    if (!strict) return 0;

    if (!nlohmann::json::accept(bytes.begin(), bytes.end())) std::abort();
    if (!strict->is_object()) std::abort();

    auto written = burlix::json::compact(*strict);
    if (!written) std::abort();
    auto again = burlix::StrictJSON::object(*written);
    if (!again || *again != *strict) std::abort();
    return 0;
}
