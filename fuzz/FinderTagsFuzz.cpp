// Feeds arbitrary bytes to the tag readers and to the tag-change payload reader. The lenient
// reader never fails; whatever the strict reader accepts must survive a write and a read
// unchanged; a payload that decodes must decode again to the same change once encoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Burlix/clips/FinderTags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace burlix;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)FinderTags::decode(bytes);
    if (auto checked = FinderTags::decodeChecked(bytes)) {
        auto encoded = FinderTags::encode(*checked);
        if (encoded) {
            auto again = FinderTags::decodeChecked(*encoded);
            if (!again || *again != *checked) std::abort();
        }
    }
    if (auto mutation = FinderTags::TagMutation::decode(bytes)) {
        auto again = FinderTags::TagMutation::decode(mutation->encoded());
        if (!again || again->before != mutation->before || again->after != mutation->after ||
            again->guardField != mutation->guardField || again->clip != mutation->clip) {
            std::abort();
        }
    }
    return 0;
}
