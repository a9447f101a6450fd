#pragma once
// ReadSource: calls a handler on an executor whenever a descriptor has data to read (or its peer
// hung up), as the Mac's read dispatch sources do. A watcher thread of its own polls the
// descriptor; after posting one call it waits until that call has run before it watches again, so
// a handler that leaves data unread is simply called again and calls never pile up.
//
// The descriptor stays the caller's: it must stay open until `cancel` (or the destructor) has
// returned, and the caller closes it afterwards. Every member may be called from any thread,
// including from the handler itself on the target.
#include <functional>
#include <memory>

namespace burlix {

class Executor;

class ReadSource {
public:
    ReadSource(int fd, std::shared_ptr<Executor> target, std::function<void()> handler);
    // Cancels.
    ~ReadSource();
    ReadSource(const ReadSource&) = delete;
    ReadSource& operator=(const ReadSource&) = delete;

    // After this returns no handler call starts, and the watcher thread has ended (a call that is
    // running on the target, the caller's own included, may still finish). Idempotent.
    void cancel();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace burlix
