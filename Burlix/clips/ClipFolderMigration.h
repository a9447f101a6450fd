#pragma once
// ClipFolderMigration: the one-time background move of the clip library from its old place in
// the home folder into Documents (CaptureLayout::moveClipFolderIntoDocuments), started by the
// application at launch. Whatever is about to write into the default clip root waits for it
// first, off the main thread, so that no clip lands in a new library that the move would then
// find in its way.
//
// The move is attempted at most once per process: `start` runs it once, in the background; a
// later `start` does nothing. `lock` guards `started`; `group` is entered while the move runs.
// Not copyable.
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/Dispatch.h"

namespace burlix {

class ClipFolderMigration {
public:
    // The process's migration: the move of the clip library, on a background queue of its own.
    static ClipFolderMigration& shared();

    // A migration running `work` on `executor` (tests give a manual executor and a recording
    // work).
    ClipFolderMigration(std::function<void()> work, std::shared_ptr<Executor> executor);
    ClipFolderMigration(const ClipFolderMigration&) = delete;
    ClipFolderMigration& operator=(const ClipFolderMigration&) = delete;

    // Starts the move unless it was started before; returns at once. Any thread.
    void start();
    // Blocks until a started move has finished; returns at once when none is running (also
    // before `start`). Never on the main thread.
    void wait();

private:
    std::mutex lock_;
    DispatchGroup group_;
    bool started_ = false;  // guarded by lock_
    std::function<void()> work_;
    std::shared_ptr<Executor> executor_;
};

}  // namespace burlix
