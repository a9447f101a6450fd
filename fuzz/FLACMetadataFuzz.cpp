// Feeds arbitrary bytes to the FLAC metadata reader and the in-memory comment replacement. The
// first two bytes choose the padding and the new comments; the rest is the file. Whatever is
// accepted must keep the audio byte for byte, and the result must read back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "BurlixCore/clips/FLACMetadata.h"

namespace FLACMetadata = burlix::FLACMetadata;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::int64_t padding = static_cast<std::int64_t>(data[0]) * 16 - 64;  // negative ones too
    std::vector<std::string> comments;
    for (int i = 0; i < data[1] % 4; ++i) comments.push_back("K" + std::to_string(i) + "=" + std::string(data[1], 'v'));
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    const auto before = FLACMetadata::layout(bytes);
    if (before && before->streamInfo.size() != 34) std::abort();
    if (before && (before->audioOffset < 42 || before->audioOffset > static_cast<std::int64_t>(bytes.size()))) std::abort();

    const auto replaced = FLACMetadata::replacingVorbisComments(bytes, comments, padding);
    if (!replaced) return 0;
    // Only an admitted, readable file can be rewritten.
    if (!before || !before->metadataAdmitted) std::abort();
    const auto after = FLACMetadata::layout(replaced->data);
    if (!after || after->comments != comments || after->vendor != "Burlix" || !after->metadataAdmitted) std::abort();
    if (after->streamInfo != before->streamInfo) std::abort();
    const std::string_view oldAudio = bytes.substr(static_cast<std::size_t>(before->audioOffset));
    const std::string_view newAudio = std::string_view(replaced->data).substr(static_cast<std::size_t>(after->audioOffset));
    if (oldAudio != newAudio) std::abort();
    if (replaced->layout == FLACMetadata::RewriteLayout::inPlace && after->audioOffset != before->audioOffset) std::abort();
    return 0;
}
