#pragma once
// The one error value of the clip files: the FLAC writer and metadata rewriter, the capture
// spool, clip saving and moving. An error is a domain and an integer code, as the diagnostics
// lines print them ("domain=2 code=28"), so every clip-file failure can be logged the same way
// whichever layer it came from.
#include <cstdint>
#include <string>

namespace burlix {

struct ClipFileError {
    enum class Domain {
        other = 0,    // any domain outside the table below keeps its own code
        file = 1,     // the system's file errors (the codes below)
        posix = 2,    // errno values
        status = 3,   // an encoder's or library's own status code
        url = 4,      // URL loading errors
    };

    // The system's file error codes used by the clip files.
    static constexpr std::int64_t fileReadCorruptFile = 259;
    static constexpr std::int64_t fileWriteUnknown = 512;
    static constexpr std::int64_t fileWriteFileExists = 516;
    static constexpr std::int64_t fileWriteInapplicableStringEncoding = 517;

    Domain domain = Domain::other;
    std::int64_t code = 0;

    static ClipFileError posix(int errnoValue) { return {Domain::posix, errnoValue}; }
    static ClipFileError file(std::int64_t fileCode) { return {Domain::file, fileCode}; }
    static ClipFileError status(std::int64_t statusCode) { return {Domain::status, statusCode}; }

    // The domain's number in diagnostics lines.
    int domainNumber() const { return static_cast<int>(domain); }

    friend bool operator==(const ClipFileError&, const ClipFileError&) = default;
};

}  // namespace burlix
