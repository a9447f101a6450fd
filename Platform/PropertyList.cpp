#include "Platform/PropertyList.h"

#include <plist/plist.h>

#include <memory>

#include "Platform/Text.h"

namespace burlix::PropertyList {

namespace {

struct NodeFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeFree>;

}  // namespace

std::expected<std::string, Error> binaryStringArray(const std::vector<std::string>& texts) {
    Node array(plist_new_array());
    if (!array) return std::unexpected(Error{"cannot make an array"});
    for (const std::string& text : texts) {
        // libplist takes C strings: an embedded NUL would cut the text short without a word.
        if (text.find('\0') != std::string::npos || !text::isValidUTF8(text)) {
            return std::unexpected(Error{"text is not valid UTF-8 without NUL"});
        }
        plist_array_append_item(array.get(), plist_new_string(text.c_str()));
    }
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(array.get(), &bytes, &length);
    if (!bytes) return std::unexpected(Error{"cannot write the binary form"});
    std::string result(bytes, length);
    plist_to_bin_free(bytes);
    return result;
}

std::expected<std::vector<std::string>, Error> stringArray(std::string_view bytes) {
    if (bytes.size() > maximumBytes) return std::unexpected(Error{"property list too large"});
    plist_t parsed = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
    Node root(parsed);
    if (!root) return std::unexpected(Error{"not a property list", true});
    if (plist_get_node_type(root.get()) != PLIST_ARRAY) {
        return std::unexpected(Error{"not an array property list"});
    }
    std::vector<std::string> texts;
    const std::uint32_t count = plist_array_get_size(root.get());
    for (std::uint32_t index = 0; index < count; ++index) {
        plist_t item = plist_array_get_item(root.get(), index);
        if (!item || plist_get_node_type(item) != PLIST_STRING) {
            return std::unexpected(Error{"array element is not a text"});
        }
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(item, &length);
        texts.emplace_back(text ? std::string(text, length) : std::string());
    }
    return texts;
}

}  // namespace burlix::PropertyList
