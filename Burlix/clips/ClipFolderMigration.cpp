#include "Burlix/clips/ClipFolderMigration.h"

#include <utility>

#include "BurlixCore/clips/CaptureLayout.h"

namespace burlix {

ClipFolderMigration& ClipFolderMigration::shared() {
    // The move blocks on the disk: it gets a thread of its own rather than a caller's queue.
    static ClipFolderMigration migration(CaptureLayout::moveClipFolderIntoDocuments,
                                         std::make_shared<ThreadExecutor>("clip-folder-migration"));
    return migration;
}

ClipFolderMigration::ClipFolderMigration(std::function<void()> work, std::shared_ptr<Executor> executor)
    : work_(std::move(work)), executor_(std::move(executor)) {}

void ClipFolderMigration::start() {
    {
        std::lock_guard guard(lock_);
        if (started_) return;
        started_ = true;
        group_.enter();
    }
    executor_->post([this] {
        if (work_) work_();
        group_.leave();
    });
}

void ClipFolderMigration::wait() { group_.wait(); }

}  // namespace burlix
