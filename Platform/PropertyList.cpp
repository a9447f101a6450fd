#include "Platform/PropertyList.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "Platform/Text.h"

namespace burlix::PropertyList {

namespace {

struct NodeFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeFree>;

constexpr int deepestNesting = 64;

std::expected<Node, Error> nodeOf(const nlohmann::json& value, int depth) {
    if (depth > deepestNesting) return std::unexpected(Error{"nested too deeply"});
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        Node dictionary(plist_new_dict());
        for (const auto& [key, item] : value.items()) {
            if (key.find('\0') != std::string::npos || !text::isValidUTF8(key)) return std::unexpected(Error{"bad key"});
            auto child = nodeOf(item, depth + 1);
            if (!child) return std::unexpected(child.error());
            plist_dict_set_item(dictionary.get(), key.c_str(), child->release());
        }
        return dictionary;
    }
    case nlohmann::json::value_t::array: {
        Node array(plist_new_array());
        for (const auto& item : value) {
            auto child = nodeOf(item, depth + 1);
            if (!child) return std::unexpected(child.error());
            plist_array_append_item(array.get(), child->release());
        }
        return array;
    }
    case nlohmann::json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        if (text.find('\0') != std::string::npos || !text::isValidUTF8(text)) return std::unexpected(Error{"bad text"});
        return Node(plist_new_string(text.c_str()));
    }
    case nlohmann::json::value_t::boolean: return Node(plist_new_bool(value.get<bool>() ? 1 : 0));
    case nlohmann::json::value_t::number_float: return Node(plist_new_real(value.get<double>()));
    case nlohmann::json::value_t::number_unsigned: return Node(plist_new_uint(value.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_integer:
        if (value.get<std::int64_t>() < 0) return std::unexpected(Error{"negative integer"});
        return Node(plist_new_uint(static_cast<std::uint64_t>(value.get<std::int64_t>())));
    default: return std::unexpected(Error{"no property-list form"});
    }
}

std::expected<nlohmann::json, Error> jsonOf(plist_t node, int depth) {
    if (depth > deepestNesting) return std::unexpected(Error{"nested too deeply"});
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        nlohmann::json object = nlohmann::json::object();
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        std::unique_ptr<void, decltype(&std::free)> owned(iterator, &std::free);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iterator, &key, &item);
            if (key == nullptr) break;
            std::string name(key);
            std::free(key);
            if (item == nullptr) continue;
            auto child = jsonOf(item, depth + 1);
            if (!child) return child;
            object[name] = std::move(*child);
        }
        return object;
    }
    case PLIST_ARRAY: {
        nlohmann::json array = nlohmann::json::array();
        const std::uint32_t count = plist_array_get_size(node);
        for (std::uint32_t index = 0; index < count; ++index) {
            auto child = jsonOf(plist_array_get_item(node, index), depth + 1);
            if (!child) return child;
            array.push_back(std::move(*child));
        }
        return array;
    }
    case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return nlohmann::json(text ? std::string(text, length) : std::string());
    }
    case PLIST_BOOLEAN: {
        std::uint8_t flag = 0;
        plist_get_bool_val(node, &flag);
        return nlohmann::json(flag != 0);
    }
    case PLIST_REAL: {
        double number = 0;
        plist_get_real_val(node, &number);
        return nlohmann::json(number);
    }
    case PLIST_UINT: {
        std::uint64_t number = 0;
        plist_get_uint_val(node, &number);
        return nlohmann::json(number);
    }
    default: return std::unexpected(Error{"node type without a JSON form"});
    }
}

}  // namespace

std::expected<std::string, Error> binary(const nlohmann::json& value) {
    auto root = nodeOf(value, 0);
    if (!root) return std::unexpected(root.error());
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root->get(), &bytes, &length);
    if (!bytes) return std::unexpected(Error{"cannot write the binary form"});
    std::string result(bytes, length);
    plist_to_bin_free(bytes);
    return result;
}

std::expected<nlohmann::json, Error> value(std::string_view bytes) {
    if (bytes.size() > maximumBytes) return std::unexpected(Error{"property list too large"});
    plist_t parsed = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
    Node root(parsed);
    if (!root) return std::unexpected(Error{"not a property list"});
    return jsonOf(root.get(), 0);
}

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
