// Feeds arbitrary bytes to the clip-metadata allow-list: as lines of Vorbis comments through the
// gate, and as a JSON sidecar through sanitising. Whatever the gate keeps must pass it again
// (the text may still change once: the writer puts -0.0 as "-0", which reads back as 0), and
// whatever sanitising keeps must survive sanitising again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "BurlixCore/clips/ClipMetadataPrivacy.h"

namespace {

const burlix::ClipMetadataPrivacy::Schema& schema() {
    static const auto embedded = burlix::ClipMetadataPrivacy::embeddedSchema({"sound", "detector", "model"});
    return embedded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace privacy = burlix::ClipMetadataPrivacy;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> comments;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        const std::size_t end = bytes.find('\n', start);
        comments.emplace_back(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const auto gated = privacy::gate(comments, schema());
    if (gated.kept.size() + gated.dropped != comments.size()) std::abort();
    const auto again = privacy::gate(gated.kept, schema());
    if (again.kept.size() != gated.kept.size() || again.dropped != 0) std::abort();
    for (const auto& comment : comments) (void)privacy::detector(comment);
    (void)privacy::allowsCaptureName(bytes);
    (void)privacy::looksPrivate(bytes);

    auto parsed = burlix::json::parse(bytes);
    if (!parsed) return 0;
    const auto cleaned = privacy::sanitize(*parsed, privacy::fields());
    if (privacy::sanitize(cleaned, privacy::fields()) != cleaned) std::abort();
    (void)privacy::clean(*parsed, privacy::Shape::array(privacy::Shape::interval()));
    return 0;
}
