#pragma once
// Small fixtures for the capture spool's tests: a spool folder under a clips root of the test's
// own, records written by hand as an earlier run would have left them, and file listings.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Burlix/clips/CaptureSpool.h"
#include "tests/support/TestSupport.h"

namespace burlix::test {

// The files directly in `folder` (names, sorted), hidden ones included, folders left out.
inline std::vector<std::string> fileNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string sampleFileBytes(const std::vector<float>& samples) {
    std::string bytes(samples.size() * 4, '\0');
    if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// Writes `record` and its sample file into `folder` as a run would have (mode 0600).
inline void writeSpoolRecord(const std::filesystem::path& folder, const CaptureSpool::Record& record,
                             const std::vector<float>& samples) {
    std::filesystem::create_directories(folder);
    writeFile(folder / (record.id.uuidString() + ".json"), *record.encode());
    if (!record.pcm.empty() && record.pcm.find('/') == std::string::npos) {
        writeFile(folder / record.pcm, sampleFileBytes(samples));
    }
}

// A record of an earlier run with a fresh identifier and sample file name.
inline CaptureSpool::Record earlierRecord(const std::string& payload, Clock::Date createdAt) {
    const Uuid id = Uuid::random();
    return CaptureSpool::Record{id, payload, id.uuidString() + "-" + Uuid::random().uuidString() + ".pcm", {},
                                createdAt, Uuid::random()};
}

// Finishes every record left in `folder`, as a save would. The spool counts the records it knows
// on disk for the whole process: a test's leftovers would be counted by the next test.
inline void finishLeftRecords(const std::filesystem::path& folder) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        if (entry.path().extension() != ".json") continue;
        if (auto id = Uuid::parse(entry.path().stem().string())) (void)CaptureSpool::finish(*id, {}, folder);
    }
}

}  // namespace burlix::test
