#include "Burlix/clips/DSStoreFile.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "Platform/Text.h"

namespace burlix {
namespace {

using FormatError = DSStoreFile::FormatError;
using Record = DSStoreFile::Record;

constexpr std::size_t pageSize = 4096;         // bytes of a B-tree node
constexpr std::size_t nodeCapacity = 4088;     // bytes of entries a node holds after P and count
constexpr std::uint32_t smallestWidth = 5;     // 32-byte blocks
constexpr int deepestLevel = 31;               // deeper walks are loops

std::unexpected<FormatError> failure(std::string description) { return std::unexpected(FormatError{std::move(description)}); }

void appendUInt32(std::string& buffer, std::uint32_t value) {
    buffer.push_back(static_cast<char>(value >> 24));
    buffer.push_back(static_cast<char>(value >> 16));
    buffer.push_back(static_cast<char>(value >> 8));
    buffer.push_back(static_cast<char>(value));
}

void putUInt32(std::string& buffer, std::size_t at, std::uint32_t value) {
    buffer[at] = static_cast<char>(value >> 24);
    buffer[at + 1] = static_cast<char>(value >> 16);
    buffer[at + 2] = static_cast<char>(value >> 8);
    buffer[at + 3] = static_cast<char>(value);
}

// A code or type in a message: printable ASCII as is, any other byte as "?".
std::string printable(std::string_view raw) {
    std::string text;
    for (const char byte : raw) text.push_back(byte >= 0x20 && byte < 0x7F ? byte : '?');
    return text;
}

// --- reading ------------------------------------------------------------------------------

class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    std::uint64_t position() const { return position_; }
    void moveTo(std::uint64_t position) { position_ = position; }

    std::expected<std::string_view, FormatError> bytes(std::uint64_t count) {
        if (position_ > data_.size() || count > data_.size() - position_) return failure("truncated");
        const auto result = data_.substr(static_cast<std::size_t>(position_), static_cast<std::size_t>(count));
        position_ += count;
        return result;
    }

    std::expected<std::uint32_t, FormatError> uint32() {
        const auto raw = bytes(4);
        if (!raw) return std::unexpected(raw.error());
        const auto* byte = reinterpret_cast<const unsigned char*>(raw->data());
        return (std::uint32_t{byte[0]} << 24) | (std::uint32_t{byte[1]} << 16) | (std::uint32_t{byte[2]} << 8) |
               std::uint32_t{byte[3]};
    }

    std::expected<Record, FormatError> record() {
        const auto units = uint32();
        if (!units) return std::unexpected(units.error());
        const auto nameBytes = bytes(std::uint64_t{*units} * 2);
        if (!nameBytes) return std::unexpected(nameBytes.error());
        std::u16string name(*units, u'\0');
        for (std::size_t index = 0; index < name.size(); ++index) {
            const auto high = static_cast<unsigned char>((*nameBytes)[2 * index]);
            const auto low = static_cast<unsigned char>((*nameBytes)[2 * index + 1]);
            name[index] = static_cast<char16_t>((high << 8) | low);
        }
        auto decoded = text::fromUTF16(name);
        if (!decoded) return failure("bad name");
        Record record;
        record.name = std::move(*decoded);
        const auto code = bytes(4);
        if (!code) return std::unexpected(code.error());
        const auto type = bytes(4);
        if (!type) return std::unexpected(type.error());
        record.code = std::string(*code);
        record.type = std::string(*type);

        std::uint64_t fixed = 0;
        if (record.type == "bool") fixed = 1;
        else if (record.type == "long" || record.type == "shor" || record.type == "type") fixed = 4;
        else if (record.type == "comp" || record.type == "dutc") fixed = 8;
        if (fixed > 0) {
            const auto value = bytes(fixed);
            if (!value) return std::unexpected(value.error());
            record.value = std::string(*value);
            return record;
        }
        if (record.type != "blob" && record.type != "ustr") return failure("unknown record type " + printable(record.type));
        const auto start = position_;
        const auto count = uint32();
        if (!count) return std::unexpected(count.error());
        const auto body = bytes(record.type == "blob" ? std::uint64_t{*count} : std::uint64_t{*count} * 2);
        if (!body) return std::unexpected(body.error());
        record.value = std::string(data_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(position_ - start)));
        return record;
    }

private:
    std::string_view data_;
    std::uint64_t position_ = 0;
};

struct TreeWalk {
    Reader& reader;
    std::uint64_t fileLength;
    const std::vector<std::uint32_t>& addresses;
    std::set<std::uint32_t> visited;
    std::vector<Record> records;

    // The file position where block `number`'s data begins.
    std::expected<std::uint64_t, FormatError> blockStart(std::uint32_t number) const {
        if (number >= addresses.size()) return failure("missing block " + std::to_string(number));
        const std::uint32_t address = addresses[number];
        const std::uint64_t offset = address & ~std::uint32_t{0x1F};
        const std::uint64_t size = std::uint64_t{1} << (address & 0x1F);
        if (offset + size > fileLength) return failure("block " + std::to_string(number) + " past the end");
        return offset + 4;
    }

    std::expected<void, FormatError> walk(std::uint32_t node, int depth) {
        if (depth > deepestLevel || !visited.insert(node).second) return failure("B-tree loops");
        const auto start = blockStart(node);
        if (!start) return std::unexpected(start.error());
        reader.moveTo(*start);
        const auto rightmost = reader.uint32();
        if (!rightmost) return std::unexpected(rightmost.error());
        const auto count = reader.uint32();
        if (!count) return std::unexpected(count.error());
        for (std::uint32_t entry = 0; entry < *count; ++entry) {
            if (*rightmost != 0) {
                const auto child = reader.uint32();
                if (!child) return std::unexpected(child.error());
                const auto resume = reader.position();
                if (auto walked = walk(*child, depth + 1); !walked) return walked;
                reader.moveTo(resume);
            }
            auto record = reader.record();
            if (!record) return std::unexpected(record.error());
            records.push_back(std::move(*record));
        }
        if (*rightmost != 0) return walk(*rightmost, depth + 1);
        return {};
    }
};

// --- writing ------------------------------------------------------------------------------

// Sort key of a record: its lowercased name as UTF-16 and, for the canonical-equivalence test,
// the decomposed lowercased name.
struct SortKey {
    std::u16string units;
    std::string equivalence;
};

SortKey sortKey(const std::string& name) {
    const std::string lower = text::lowercased(name);
    auto decomposed = text::nfd(lower);
    return {text::utf16(lower), decomposed ? std::move(*decomposed) : lower};
}

// Groups of item indices and the separator indices between them (one fewer than groups).
struct Split {
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::size_t> separators;
};

Split split(const std::vector<std::size_t>& sizes) {
    Split result;
    result.groups.emplace_back();
    std::size_t running = 0;
    for (std::size_t item = 0; item < sizes.size(); ++item) {
        if (running + sizes[item] > nodeCapacity) {
            result.separators.push_back(item);
            result.groups.emplace_back();
            running = 0;
        } else {
            result.groups.back().push_back(item);
            running += sizes[item];
        }
    }
    // The final item became a separator with nothing after it: the last item before it takes
    // its place, and it gets a group of its own.
    if (result.groups.size() >= 2 && result.groups.back().empty() && !result.groups[result.groups.size() - 2].empty()) {
        result.groups.pop_back();
        const std::size_t takenBack = result.separators.back();
        result.separators.back() = result.groups.back().back();
        result.groups.back().pop_back();
        result.groups.push_back({takenBack});
    }
    return result;
}

class BuddyAllocator {
public:
    BuddyAllocator() {
        table_.push_back(2048 | 11);
        for (std::uint32_t width = smallestWidth; width <= 30; ++width) {
            if (width != 11) free_[width].push_back(std::uint32_t{1} << width);
        }
    }

    const std::vector<std::uint32_t>& table() const { return table_; }

    std::expected<std::uint32_t, FormatError> allocate(std::size_t size) {
        const std::uint32_t width = widthFor(size);
        const auto offset = take(width);
        if (!offset) return std::unexpected(offset.error());
        table_.push_back(*offset | width);
        return static_cast<std::uint32_t>(table_.size() - 1);
    }

    std::uint64_t end() const {
        std::uint64_t end = 0;
        for (const std::uint32_t address : table_) end = std::max(end, offsetOf(address) + sizeOf(address));
        return end;
    }

    std::expected<std::string, FormatError> rootBlock(const std::map<std::string, std::uint32_t>& directory) {
        std::string content = rootContent(directory);
        if (sizeOf(table_[0]) >= content.size()) return content;
        insertFree(11, offsetOf(table_[0]));
        const std::uint32_t width = widthFor(content.size() + 64);
        const auto offset = take(width);
        if (!offset) return std::unexpected(offset.error());
        table_[0] = *offset | width;
        content = rootContent(directory);
        if (content.size() > sizeOf(table_[0])) return failure("root block too large");
        return content;
    }

    static std::uint64_t offsetOf(std::uint32_t address) { return address & ~std::uint32_t{0x1F}; }
    static std::uint64_t sizeOf(std::uint32_t address) { return std::uint64_t{1} << (address & 0x1F); }

private:
    static std::uint32_t widthFor(std::size_t size) {
        std::uint32_t width = smallestWidth;
        while (width < 31 && (std::uint64_t{1} << width) < size) ++width;
        return width;
    }

    void insertFree(std::uint32_t width, std::uint64_t offset) {
        auto& list = free_[width];
        list.insert(std::upper_bound(list.begin(), list.end(), offset), static_cast<std::uint32_t>(offset));
    }

    std::expected<std::uint32_t, FormatError> take(std::uint32_t width) {
        std::uint32_t source = width;
        while (source < free_.size() && free_[source].empty()) ++source;
        if (source >= free_.size()) return failure("no free space left for a block");
        for (std::uint32_t v = source; v > width; --v) {
            const std::uint32_t lowest = free_[v].front();
            free_[v].erase(free_[v].begin());
            insertFree(v - 1, lowest);
            insertFree(v - 1, lowest + (std::uint64_t{1} << (v - 1)));
        }
        const std::uint32_t offset = free_[width].front();
        free_[width].erase(free_[width].begin());
        return offset;
    }

    std::string rootContent(const std::map<std::string, std::uint32_t>& directory) const {
        std::string content;
        appendUInt32(content, static_cast<std::uint32_t>(table_.size()));
        appendUInt32(content, 0);
        for (const std::uint32_t address : table_) appendUInt32(content, address);
        if (table_.size() % 256 != 0) content.append(1024 - 4 * (table_.size() % 256), '\0');
        appendUInt32(content, static_cast<std::uint32_t>(directory.size()));
        for (const auto& [name, block] : directory) {
            content.push_back(static_cast<char>(name.size()));
            content += name;
            appendUInt32(content, block);
        }
        for (const auto& list : free_) {
            appendUInt32(content, static_cast<std::uint32_t>(list.size()));
            for (const std::uint32_t offset : list) appendUInt32(content, offset);
        }
        return content;
    }

    std::vector<std::uint32_t> table_;
    std::array<std::vector<std::uint32_t>, 32> free_;
};

// Pads a node to a page and gives it a block; fails when its entries do not fit.
std::expected<std::uint32_t, FormatError> placeNode(std::string node, BuddyAllocator& allocator,
                                                    std::map<std::uint32_t, std::string>& blocks) {
    if (node.size() > pageSize) return failure("B-tree node is larger than a page");
    node.resize(pageSize, '\0');
    const auto block = allocator.allocate(pageSize);
    if (!block) return std::unexpected(block.error());
    blocks[*block] = std::move(node);
    return *block;
}

}  // namespace

Record Record::blob(std::string name, std::string code, std::string_view data) {
    std::string value;
    appendUInt32(value, static_cast<std::uint32_t>(data.size()));
    value += data;
    return Record{std::move(name), std::move(code), "blob", std::move(value)};
}

std::string Record::encoded() const {
    const std::u16string units = text::utf16(name);
    std::string bytes;
    bytes.reserve(12 + 2 * units.size() + value.size());
    appendUInt32(bytes, static_cast<std::uint32_t>(units.size()));
    for (const char16_t unit : units) {
        bytes.push_back(static_cast<char>(unit >> 8));
        bytes.push_back(static_cast<char>(unit & 0xFF));
    }
    bytes += std::string_view(code).substr(0, 4);
    bytes += std::string_view(type).substr(0, 4);
    bytes += value;
    return bytes;
}

std::expected<DSStoreFile, FormatError> DSStoreFile::read(std::string_view data) {
    if (data.size() > maximumFileSize) return failure("larger than 16 MiB");
    Reader reader(data);
    if (data.size() < 36 || reader.uint32().value_or(0) != 1 || data.substr(4, 4) != "Bud1") return failure("not a buddy file");
    reader.moveTo(8);
    const std::uint32_t rootOffset = *reader.uint32();
    const std::uint32_t rootSize = *reader.uint32();
    if (*reader.uint32() != rootOffset) return failure("root addresses differ");
    DSStoreFile file;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(data.data()) + 20, 16, file.headerTail.begin());

    const std::uint64_t rootStart = std::uint64_t{rootOffset} + 4;
    reader.moveTo(rootStart);
    const auto count = reader.uint32();
    if (!count) return std::unexpected(count.error());
    if (!reader.uint32()) return failure("truncated");
    const std::uint64_t padded = (std::uint64_t{*count} + 255) / 256 * 256;
    const auto tableBytes = reader.bytes(padded * 4);  // checks the length before anything is allocated
    if (!tableBytes) return std::unexpected(tableBytes.error());
    std::vector<std::uint32_t> addresses(*count);
    Reader table(*tableBytes);
    for (auto& address : addresses) address = *table.uint32();

    const auto entries = reader.uint32();
    if (!entries) return std::unexpected(entries.error());
    std::map<std::string, std::uint32_t> directory;
    for (std::uint32_t entry = 0; entry < *entries; ++entry) {
        const auto length = reader.bytes(1);
        if (!length) return std::unexpected(length.error());
        const auto name = reader.bytes(static_cast<unsigned char>((*length)[0]));
        if (!name) return std::unexpected(name.error());
        const auto block = reader.uint32();
        if (!block) return std::unexpected(block.error());
        directory[std::string(*name)] = *block;
    }
    if (reader.position() > rootStart + rootSize) return failure("root block overflows");
    const auto header = directory.find("DSDB");
    if (header == directory.end()) return failure("no DSDB");

    TreeWalk walk{reader, data.size(), addresses, {}, {}};
    const auto headerStart = walk.blockStart(header->second);
    if (!headerStart) return std::unexpected(headerStart.error());
    reader.moveTo(*headerStart);
    const auto root = reader.uint32();
    if (!root) return std::unexpected(root.error());
    if (auto walked = walk.walk(*root, 0); !walked) return std::unexpected(walked.error());
    file.records = std::move(walk.records);
    return file;
}

std::expected<std::string, FormatError> DSStoreFile::encoded() const {
    // Record order: lowercased names; canonically equal names by code; else UTF-16 unit order.
    std::vector<std::pair<SortKey, const Record*>> keyed;
    keyed.reserve(records.size());
    for (const Record& record : records) keyed.emplace_back(sortKey(record.name), &record);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first.equivalence == b.first.equivalence) return a.second->code < b.second->code;
        return a.first.units < b.first.units;
    });

    std::vector<std::string> encodings;
    std::vector<std::size_t> sizes;
    for (const auto& [key, record] : keyed) {
        encodings.push_back(record->encoded());
        if (encodings.back().size() > nodeCapacity) {
            return failure("record " + record->name + " " + printable(record->code) + " is larger than a page");
        }
        sizes.push_back(encodings.back().size());
    }

    BuddyAllocator allocator;
    std::map<std::uint32_t, std::string> blocks;
    std::uint32_t nodeCount = 0;

    // Leaves, left to right.
    const Split leaves = split(sizes);
    std::vector<std::uint32_t> level;
    for (const auto& group : leaves.groups) {
        std::string node;
        appendUInt32(node, 0);
        appendUInt32(node, static_cast<std::uint32_t>(group.size()));
        for (const std::size_t item : group) node += encodings[item];
        const auto block = placeNode(std::move(node), allocator, blocks);
        if (!block) return std::unexpected(block.error());
        level.push_back(*block);
        ++nodeCount;
    }
    std::vector<std::size_t> separators = leaves.separators;  // indices into the sorted records

    // Internal levels until one node is left.
    std::uint32_t levels = 0;
    while (level.size() >= 2) {
        ++levels;
        std::vector<std::pair<std::uint32_t, std::size_t>> pairs;  // child block, record index
        std::vector<std::size_t> pairSizes;
        for (std::size_t index = 0; index + 1 < level.size(); ++index) {
            const std::size_t record = separators[index];
            if (encodings[record].size() + 4 > nodeCapacity) {
                return failure("internal record " + keyed[record].second->name + " " +
                               printable(keyed[record].second->code) + " is larger than a page");
            }
            pairs.emplace_back(level[index], record);
            pairSizes.push_back(4 + encodings[record].size());
        }
        const Split groups = split(pairSizes);
        std::vector<std::uint32_t> nextLevel;
        for (std::size_t group = 0; group < groups.groups.size(); ++group) {
            const std::uint32_t rightmost =
                group + 1 < groups.groups.size() ? pairs[groups.separators[group]].first : level.back();
            std::string node;
            appendUInt32(node, rightmost);
            appendUInt32(node, static_cast<std::uint32_t>(groups.groups[group].size()));
            for (const std::size_t item : groups.groups[group]) {
                appendUInt32(node, pairs[item].first);
                node += encodings[pairs[item].second];
            }
            const auto block = placeNode(std::move(node), allocator, blocks);
            if (!block) return std::unexpected(block.error());
            nextLevel.push_back(*block);
            ++nodeCount;
        }
        std::vector<std::size_t> nextSeparators;
        for (const std::size_t item : groups.separators) nextSeparators.push_back(pairs[item].second);
        level = std::move(nextLevel);
        separators = std::move(nextSeparators);
    }

    std::string header;
    for (const std::uint32_t value : {level.front(), levels, static_cast<std::uint32_t>(records.size()), nodeCount,
                                      static_cast<std::uint32_t>(pageSize)}) {
        appendUInt32(header, value);
    }
    const auto headerBlock = allocator.allocate(header.size());
    if (!headerBlock) return std::unexpected(headerBlock.error());
    blocks[*headerBlock] = std::move(header);

    auto root = allocator.rootBlock({{"DSDB", *headerBlock}});
    if (!root) return std::unexpected(root.error());
    blocks[0] = std::move(*root);

    std::string file(static_cast<std::size_t>(allocator.end() + 4), '\0');
    for (const auto& [number, content] : blocks) {
        const std::uint64_t at = BuddyAllocator::offsetOf(allocator.table()[number]) + 4;
        std::copy(content.begin(), content.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const std::uint32_t rootAddress = allocator.table()[0];
    putUInt32(file, 0, 1);
    file.replace(4, 4, "Bud1");
    putUInt32(file, 8, static_cast<std::uint32_t>(BuddyAllocator::offsetOf(rootAddress)));
    putUInt32(file, 12, static_cast<std::uint32_t>(BuddyAllocator::sizeOf(rootAddress)));
    putUInt32(file, 16, static_cast<std::uint32_t>(BuddyAllocator::offsetOf(rootAddress)));
    std::copy(headerTail.begin(), headerTail.end(), file.begin() + 20);
    return file;
}

}  // namespace burlix
