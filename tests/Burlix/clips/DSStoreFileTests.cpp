#include "Burlix/clips/DSStoreFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include <fmt/format.h>
#include <string>
#include <vector>

namespace burlix {
namespace ds_store_file_tests {
namespace {

using Record = DSStoreFile::Record;

std::uint32_t wordAt(const std::string& bytes, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(bytes[at + 3])};
}

void putWord(std::string& bytes, std::size_t at, std::uint32_t value) {
    bytes[at] = static_cast<char>(value >> 24);
    bytes[at + 1] = static_cast<char>(value >> 16);
    bytes[at + 2] = static_cast<char>(value >> 8);
    bytes[at + 3] = static_cast<char>(value);
}

std::string word(std::uint32_t value) {
    std::string bytes(4, '\0');
    putWord(bytes, 0, value);
    return bytes;
}

Record longRecord(std::string name, std::string code, std::uint32_t value) {
    return Record{std::move(name), std::move(code), "long", word(value)};
}

// A "blob" record whose encoding is `encodingLength` bytes (name "n" of one unit: 4 + 2 + 4 + 4 + 4).
Record recordOfEncodedLength(std::string name, std::size_t encodingLength) {
    return Record::blob(std::move(name), "bwsp", std::string(encodingLength - 18, 'x'));
}

// The parts of a written file a test looks at: the block address table and the DSDB header.
struct Layout {
    std::vector<std::uint32_t> addresses;
    std::uint32_t root = 0, levels = 0, records = 0, nodes = 0, pageSize = 0;
};

Layout layoutOf(const std::string& file) {
    Layout layout;
    const std::size_t rootStart = wordAt(file, 8) + 4;
    const std::uint32_t count = wordAt(file, rootStart);
    for (std::uint32_t index = 0; index < count; ++index) layout.addresses.push_back(wordAt(file, rootStart + 8 + 4 * index));
    const std::size_t directory = rootStart + 8 + 4 * ((count + 255) / 256 * 256);
    EXPECT_EQ(wordAt(file, directory), 1u);
    EXPECT_EQ(file.substr(directory + 4, 5), std::string("\x04" "DSDB", 5));
    const std::uint32_t headerBlock = wordAt(file, directory + 9);
    const std::size_t header = (layout.addresses.at(headerBlock) & ~0x1Fu) + 4;
    layout.root = wordAt(file, header);
    layout.levels = wordAt(file, header + 4);
    layout.records = wordAt(file, header + 8);
    layout.nodes = wordAt(file, header + 12);
    layout.pageSize = wordAt(file, header + 16);
    return layout;
}

std::uint32_t address(std::uint32_t offset, std::uint32_t width) { return offset | width; }

TEST(DSStoreFile, OneLeafAndTwoLeavesLieWhereTheAllocatorPutsThem) {
    DSStoreFile small;
    small.records = {longRecord("2026-01-01", "lsvC", 1)};
    const auto one = small.encoded();
    ASSERT_TRUE(one) << one.error().description;
    EXPECT_EQ(one->size(), 8196u);
    EXPECT_EQ(one->substr(0, 8), std::string("\0\0\0\1Bud1", 8));
    EXPECT_EQ(wordAt(*one, 8), 2048u);
    EXPECT_EQ(wordAt(*one, 12), 2048u);
    EXPECT_EQ(wordAt(*one, 16), 2048u);
    Layout layout = layoutOf(*one);
    EXPECT_EQ(layout.addresses, (std::vector<std::uint32_t>{address(2048, 11), address(4096, 12), address(32, 5)}));
    EXPECT_EQ(layout.root, 1u);
    EXPECT_EQ(layout.levels, 0u);
    EXPECT_EQ(layout.nodes, 1u);
    EXPECT_EQ(layout.records, 1u);
    EXPECT_EQ(layout.pageSize, 4096u);

    DSStoreFile big;
    for (int index = 0; index < 3; ++index) big.records.push_back(recordOfEncodedLength("r" + std::to_string(index), 2000));
    const auto two = big.encoded();
    ASSERT_TRUE(two) << two.error().description;
    EXPECT_EQ(two->size(), 16388u);
    layout = layoutOf(*two);
    EXPECT_EQ(layout.addresses, (std::vector<std::uint32_t>{address(2048, 11), address(4096, 12), address(8192, 12),
                                                            address(12288, 12), address(32, 5)}));
    EXPECT_EQ(layout.root, 3u);
    EXPECT_EQ(layout.levels, 1u);
    EXPECT_EQ(layout.nodes, 3u);
    EXPECT_EQ(layout.records, 3u);
    const auto back = DSStoreFile::read(*two);
    ASSERT_TRUE(back) << back.error().description;
    EXPECT_EQ(back->records, big.records);
}

TEST(DSStoreFile, AnEmptyListIsOneEmptyLeafWithTheDefaultTail) {
    const auto bytes = DSStoreFile{}.encoded();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 8196u);
    const Layout layout = layoutOf(*bytes);
    EXPECT_EQ(layout.root, 1u);
    EXPECT_EQ(wordAt(*bytes, 4096 + 4 + 4), 0u);  // the leaf's count
    EXPECT_EQ(bytes->substr(20, 16), std::string("\0\0\x10\x0C\0\0\0\x87\0\0\x20\x0B\0\0\0\0", 16));
    const auto back = DSStoreFile::read(*bytes);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->records.empty());
}

TEST(DSStoreFile, TheWriterSortsByLowercasedNameThenCodeAndKeepsTiesInOrder) {
    DSStoreFile file;
    file.records = {longRecord("b", "lsvp", 1), longRecord("B", "lsvp", 2), longRecord("a", "lsvp", 3),
                    longRecord("c", "lsvp", 4), longRecord("c", "lsvC", 5), longRecord("ab", "lsvp", 6),
                    longRecord("e\xCC\x81", "lsvp", 7), longRecord("\xC3\x89", "lsvC", 8)};
    const auto bytes = file.encoded();
    ASSERT_TRUE(bytes);
    const auto back = DSStoreFile::read(*bytes);
    ASSERT_TRUE(back);
    std::vector<std::uint32_t> order;
    for (const Record& record : back->records) order.push_back(wordAt(record.value, 0));
    // a, ab, b, B, c by code, then É and e + accent (canonically equal: smaller code first).
    EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 6, 1, 2, 5, 4, 8, 7}));
}

TEST(DSStoreFile, EveryValueTypeAndForeignCodesSurviveARoundTripByteForByte) {
    DSStoreFile file;
    file.headerTail = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::string ustr = word(4) + std::string("\0h\0i\xD8\x3D\xDE\x00", 8);
    file.records = {Record{"a", "flag", "bool", std::string(1, '\1')},
                    longRecord("b", "lsvC", 1),
                    Record{"c", "shrt", "shor", word(7)},
                    Record{"d", "kind", "type", "icnv"},
                    Record{"e", "cmp_", "comp", std::string(8, '\x7F')},
                    Record{"f", "modD", "dutc", std::string("\0\0\0\0\0\0\0\1", 8)},
                    Record::blob("g", "lsvp", std::string("bplist00\0\xFF", 10)),
                    Record{"h", "cmmt", "ustr", ustr},
                    Record{"i", std::string("\xFF\xFEzz", 4), "long", word(9)},
                    Record{"\xF0\x9F\x98\x80 folder", "lsvC", "long", word(2)}};
    const auto bytes = file.encoded();
    ASSERT_TRUE(bytes) << bytes.error().description;
    const auto back = DSStoreFile::read(*bytes);
    ASSERT_TRUE(back) << back.error().description;
    EXPECT_EQ(back->records, file.records);
    EXPECT_EQ(back->headerTail, file.headerTail);
    EXPECT_EQ(back->records[6].value.substr(0, 4), word(10));
    const auto again = back->encoded();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *bytes);
}

TEST(DSStoreFile, ManyRecordsBuildSeveralLevelsAndReadBackInOrder) {
    DSStoreFile file;
    for (int index = 0; index < 3000; ++index) {
        file.records.push_back(recordOfEncodedLength(fmt::format("{:05d}", index), 600));
    }
    const auto bytes = file.encoded();
    ASSERT_TRUE(bytes) << bytes.error().description;
    const Layout layout = layoutOf(*bytes);
    EXPECT_GE(layout.levels, 2u);
    EXPECT_EQ(layout.records, 3000u);
    const auto back = DSStoreFile::read(*bytes);
    ASSERT_TRUE(back) << back.error().description;
    EXPECT_EQ(back->records, file.records);
}

TEST(DSStoreFile, ARecordOfExactlyAPageFitsALeafButNotASeparator) {
    DSStoreFile single;
    single.records = {recordOfEncodedLength("a", 4088)};
    const auto written = single.encoded();
    ASSERT_TRUE(written) << written.error().description;
    ASSERT_TRUE(DSStoreFile::read(*written));

    DSStoreFile pair;
    pair.records = {recordOfEncodedLength("a", 4088), recordOfEncodedLength("b", 4088)};
    EXPECT_EQ(pair.encoded().error().description, "internal record a bwsp is larger than a page");

    DSStoreFile tooBig;
    tooBig.records = {recordOfEncodedLength("a", 4089)};
    EXPECT_EQ(tooBig.encoded().error().description, "record a bwsp is larger than a page");
}

// A file with one leaf record, then edited by hand into the damaged shapes below.
struct Fixture {
    std::string bytes;
    std::size_t rootStart = 0;   // file position of the root block's content
    std::size_t leafStart = 0;   // file position of the leaf node
    std::size_t headerStart = 0; // file position of the DSDB header
    std::size_t directory = 0;   // file position of the directory count
};

Fixture oneLeafFile() {
    DSStoreFile file;
    file.records = {longRecord("a", "lsvC", 1)};
    Fixture fixture;
    fixture.bytes = *file.encoded();
    fixture.rootStart = 2048 + 4;
    fixture.leafStart = 4096 + 4;
    fixture.headerStart = 32 + 4;
    fixture.directory = fixture.rootStart + 8 + 1024;
    return fixture;
}

TEST(DSStoreFile, DamagedFilesFailWithTheirOwnMessage) {
    struct Case {
        const char* what;
        std::function<void(Fixture&)> damage;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"35 bytes", [](Fixture& f) { f.bytes.resize(35); }, "not a buddy file"},
        {"first word 2", [](Fixture& f) { putWord(f.bytes, 0, 2); }, "not a buddy file"},
        {"magic Bud2", [](Fixture& f) { f.bytes[7] = '2'; }, "not a buddy file"},
        {"root addresses differ", [](Fixture& f) { putWord(f.bytes, 16, 4096); }, "root addresses differ"},
        {"root block past the end", [](Fixture& f) { putWord(f.bytes, 8, 0x7FFFFFE0); putWord(f.bytes, 16, 0x7FFFFFE0); },
         "truncated"},
        {"address count beyond the bytes", [](Fixture& f) { putWord(f.bytes, f.rootStart, 0xFFFFFFFF); }, "truncated"},
        {"directory beyond the root block", [](Fixture& f) { putWord(f.bytes, 12, 64); }, "root block overflows"},
        {"no DSDB", [](Fixture& f) { f.bytes[f.directory + 5] = 'X'; }, "no DSDB"},
        {"missing header block", [](Fixture& f) { putWord(f.bytes, f.directory + 9, 77); }, "missing block 77"},
        {"leaf past the end", [](Fixture& f) { f.bytes.resize(6000); }, "block 1 past the end"},
        {"last 4 bytes cut", [](Fixture& f) { f.bytes.resize(8192); putWord(f.bytes, f.leafStart + 8, 2040); },
         "truncated"},
        {"root names itself", [](Fixture& f) { putWord(f.bytes, f.leafStart, 1); }, "B-tree loops"},
        {"bad name", [](Fixture& f) { f.bytes[f.leafStart + 12] = '\xDC'; }, "bad name"},
        {"unknown type", [](Fixture& f) { f.bytes.replace(f.leafStart + 18, 4, "zzzz"); }, "unknown record type zzzz"},
    };
    for (const Case& c : cases) {
        Fixture fixture = oneLeafFile();
        c.damage(fixture);
        const auto read = DSStoreFile::read(fixture.bytes);
        ASSERT_FALSE(read) << c.what;
        EXPECT_EQ(read.error().description, c.message) << c.what;
    }
    EXPECT_EQ(DSStoreFile::read(std::string(DSStoreFile::maximumFileSize + 1, '\0')).error().description,
              "larger than 16 MiB");
}

// A hand-built foreign file: extra directory entries and blocks, an internal root whose two
// children are leaves (and, in the damaged forms, a chain of internal nodes or a shared child).
struct Builder {
    std::vector<std::string> blocks;  // contents, block number = index + 1
    std::vector<std::pair<std::string, std::uint32_t>> directory;
    std::string tail = std::string(16, '\x55');

    std::uint32_t add(std::string content) {
        blocks.push_back(std::move(content));
        return static_cast<std::uint32_t>(blocks.size());
    }

    std::string build() const {
        // Block 0 (root) at 4096, width 12; block n at 8192 * n, width 13.
        std::string file(8192 * (blocks.size() + 1) + 4, '\0');
        std::string root = word(static_cast<std::uint32_t>(blocks.size() + 1)) + word(0) + word(4096 | 12);
        for (std::size_t index = 0; index < blocks.size(); ++index) root += word(static_cast<std::uint32_t>(8192 * (index + 1)) | 13);
        root.append(4 * (256 - (blocks.size() + 1) % 256), '\0');
        root += word(static_cast<std::uint32_t>(directory.size()));
        for (const auto& [name, block] : directory) root += static_cast<char>(name.size()) + name + word(block);
        file.replace(4096 + 4, root.size(), root);
        for (std::size_t index = 0; index < blocks.size(); ++index) {
            file.replace(8192 * (index + 1) + 4, blocks[index].size(), blocks[index]);
        }
        file.replace(0, 20, word(1) + "Bud1" + word(4096) + word(4096) + word(4096));
        file.replace(20, 16, tail);
        return file;
    }
};

std::string leaf(const std::vector<Record>& records) {
    std::string node = word(0) + word(static_cast<std::uint32_t>(records.size()));
    for (const Record& record : records) node += record.encoded();
    return node;
}

TEST(DSStoreFile, AForeignTreeReadsInOrderAndLosesOnlyItsExtras) {
    Builder builder;
    const std::uint32_t header = builder.add("");  // filled below
    const std::uint32_t left = builder.add(leaf({longRecord("a", "lsvC", 1)}));
    const std::uint32_t right = builder.add(leaf({longRecord("c", "lsvC", 3)}));
    const std::uint32_t root = builder.add(word(right) + word(1) + word(left) + longRecord("b", "lsvC", 2).encoded());
    builder.add("unrelated block");
    builder.blocks[header - 1] = word(root) + word(1) + word(3) + word(3) + word(4096);
    builder.directory = {{"DSDB", header}, {"Other", 5}};
    const auto read = DSStoreFile::read(builder.build());
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ(read->records, (std::vector<Record>{longRecord("a", "lsvC", 1), longRecord("b", "lsvC", 2),
                                                  longRecord("c", "lsvC", 3)}));
    for (const std::uint8_t byte : read->headerTail) EXPECT_EQ(byte, 0x55);
    const auto rewritten = read->encoded();
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->size(), 8196u);  // one leaf now; the extra block and entry are gone
    EXPECT_EQ(rewritten->substr(20, 16), std::string(16, '\x55'));
    EXPECT_EQ(DSStoreFile::read(*rewritten)->records, read->records);
}

TEST(DSStoreFile, LoopsAndTooDeepTreesAreRefused) {
    {  // two entries of the root share one child
        Builder builder;
        const std::uint32_t header = builder.add("");
        const std::uint32_t child = builder.add(leaf({longRecord("a", "lsvC", 1)}));
        const std::uint32_t root = builder.add(word(child) + word(2) + word(child) + longRecord("b", "lsvC", 2).encoded() +
                                               word(child) + longRecord("c", "lsvC", 3).encoded());
        builder.blocks[header - 1] = word(root);
        builder.directory = {{"DSDB", header}};
        EXPECT_EQ(DSStoreFile::read(builder.build()).error().description, "B-tree loops");
    }
    for (const int depth : {31, 32}) {  // a chain of internal nodes, each with one entry, then a leaf
        Builder builder;
        const std::uint32_t header = builder.add("");
        std::uint32_t below = builder.add(leaf({longRecord("z", "lsvC", 0)}));
        for (int level = 0; level < depth; ++level) {
            const std::uint32_t extra = builder.add(leaf({}));
            below = builder.add(word(extra) + word(1) + word(below) +
                                longRecord("n" + std::to_string(level), "lsvC", 0).encoded());
        }
        builder.blocks[header - 1] = word(below);
        builder.directory = {{"DSDB", header}};
        const auto read = DSStoreFile::read(builder.build());
        if (depth == 31) {
            EXPECT_TRUE(read) << read.error().description;
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().description, "B-tree loops");
        }
    }
}

}  // namespace
}  // namespace ds_store_file_tests
}  // namespace burlix
