#pragma once
// An X server that ends under its client at a request of the test's choosing: a socket peer that
// answers the connection's set-up and then the requests a client of the program's input layers
// makes (extensions: XInput 2, XTest and the screen saver's; properties: none; an input device
// list: empty; anything else: an error), and closes the connection, without answering, when the
// client's request number `endAt` arrives (1 is the first request after the set-up). Each connection is served anew and
// counted from 1, so one server serves one client after another. Its display number is held (a
// lock file naming this process) so that no Xvfb of a parallel test takes it.
//
//     EndingXServer server;
//     server.endAt(4);
//     auto pointer = PointerActivitySource::openDisplay(server.name());
//
// No X11 header here (see XvfbDisplay.h).
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace burlix::test {

class EndingXServer {
public:
    EndingXServer();
    ~EndingXServer();
    EndingXServer(const EndingXServer&) = delete;
    EndingXServer& operator=(const EndingXServer&) = delete;

    bool started() const { return listener_ >= 0; }
    // ":N", for XOpenDisplay.
    const std::string& name() const { return name_; }

    // The request number at which the next connections end; 0: never (they end when the client
    // closes them).
    void endAt(int request) { endAt_ = request; }
    // Waits (up to 20 s) until a connection has ended since the last call, and tells how many
    // requests it saw (the one it ended at included); none when none ended.
    std::optional<int> requestsOfEndedConnection();

private:
    void serve(std::stop_token stop);
    int serveConnection(int connection, const std::stop_token& stop);

    int listener_ = -1;
    std::string name_;
    std::string lockFile_;
    std::atomic<int> endAt_ = 0;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::deque<int> endedRequests_;  // guarded by mutex_: per ended connection, its requests
    std::jthread server_;
};

}  // namespace burlix::test
