#pragma once
// Small fixtures shared by the journal's tests.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Burlix/persistence/JournalRecordFile.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Dispatch.h"
#include "tests/support/TestSupport.h"

namespace burlix::test {

// The records of a journal file, in file order (complete lines only).
inline std::vector<JournalRecordFile::Record> recordsIn(const std::filesystem::path& file) {
    std::vector<JournalRecordFile::Record> records;
    if (!std::filesystem::exists(file)) return records;
    const std::string bytes = readFile(file);
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
        auto record = JournalRecordFile::decode(std::string_view(bytes).substr(start, end - start));
        EXPECT_TRUE(record.has_value()) << "line " << records.size() + 1 << " of " << file;
        if (record) records.push_back(*record);
    }
    return records;
}

// A handler that counts its calls and answers from a script (true once the script runs out).
class ScriptedHandler {
public:
    explicit ScriptedHandler(std::vector<bool> answers = {}) : answers_(std::move(answers)) {}

    PersistenceJournal::Handler handler() {
        return [this](const Uuid& id, std::string_view payload) {
            std::lock_guard lock(mutex_);
            calls_.emplace_back(id, std::string(payload));
            if (next_ < answers_.size()) return static_cast<bool>(answers_[next_++]);
            return true;
        };
    }
    std::vector<std::pair<Uuid, std::string>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t count() const { return calls().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<bool> answers_;
    std::size_t next_ = 0;
    std::vector<std::pair<Uuid, std::string>> calls_;
};

// A journal whose queues all run on one ManualExecutor over a FakeClock, so a test decides when
// work runs and how much time passes. `settle` lets submissions, apply attempts (due 1 ms after
// they are scheduled) and their results run.
class ManualJournalTest : public ::testing::Test {
protected:
    std::unique_ptr<PersistenceJournal> makeJournal(std::int64_t maximumBytes = PersistenceJournal::sharedMaximumBytes) {
        return std::make_unique<PersistenceJournal>(folder, maximumBytes, false, *clock, executor);
    }
    void settle() { executor->advance(0.05); }
    std::filesystem::path file() const { return folder / "intents.ndjson"; }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>(clock);
    TempDir temp{"journal"};
    std::filesystem::path folder = temp.path() / "Journal";
};

}  // namespace burlix::test
