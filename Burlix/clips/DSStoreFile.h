#pragma once
// A folder's ".DS_Store" file: a "Bud1" buddy-allocated file whose "DSDB" B-tree holds records
// that describe the folder's items to a file manager (list-view settings and the like). A read
// keeps only the tree's records and the 16 header bytes at file offsets 20 to 35; a write makes a
// complete, fresh file from those two things (other directory entries and blocks are dropped).
//
// Record codes and types are held as their raw 4 bytes, so foreign records whose codes are not
// UTF-8 survive a read and a write unchanged. A plain value: any thread; a caller serialises its
// own read-change-write of one folder's file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace burlix {

struct DSStoreFile {
    // Every failure of reading or writing; `description` is the message.
    struct FormatError {
        std::string description;
    };

    struct Record {
        std::string name;   // the item the record belongs to (UTF-8; stored as UTF-16)
        std::string code;   // 4 raw bytes, such as "lsvC"
        std::string type;   // 4 raw bytes: "bool", "long", "shor", "type", "comp", "dutc", "blob", "ustr"
        std::string value;  // the value as stored after the type, length prefix included

        bool operator==(const Record&) const = default;

        // A "blob" record: the data's 4-byte big-endian length, then the data.
        static Record blob(std::string name, std::string code, std::string_view data);
        // The record as the file stores it: UTF-16 unit count, big-endian units, code, type, value.
        std::string encoded() const;
    };

    // One entry of an internal node while a file is written.
    struct Pair {
        std::uint32_t child = 0;
        Record record;
    };

    // Files above this size are refused before any byte is read.
    static constexpr std::uint64_t maximumFileSize = 16u << 20;
    // The tail a file that did not exist yet starts with.
    static constexpr std::array<std::uint8_t, 16> defaultHeaderTail{0x00, 0x00, 0x10, 0x0C, 0x00, 0x00, 0x00, 0x87,
                                                                    0x00, 0x00, 0x20, 0x0B, 0x00, 0x00, 0x00, 0x00};

    std::vector<Record> records;  // after a read: the tree's in-order order
    std::array<std::uint8_t, 16> headerTail = defaultHeaderTail;

    // Parses a whole file's bytes.
    static std::expected<DSStoreFile, FormatError> read(std::string_view data);
    // The bytes of a complete file for `records` (sorted by the writer) and `headerTail`.
    std::expected<std::string, FormatError> encoded() const;
};

}  // namespace burlix
