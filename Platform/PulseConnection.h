#pragma once
// One connection to the sound server through libpulse, with its own thread (a threaded main
// loop), shared by the audio layers in Platform/: Audio.cpp (devices, capture, the output tap,
// outputs) and AudioPlayback.cpp (playback streams). Every libpulse call on a connection is made
// with the loop's lock held, as libpulse requires. Not for code outside Platform/.
#include <pulse/pulseaudio.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Audio.h"

namespace burlix::audio::pulse {

// How long a connection may take before the server counts as not answering.
inline constexpr pa_usec_t connectTimeoutMicroseconds = 2'000'000;

inline OSStatus status(int paError) { return paError == 0 ? PA_ERR_UNKNOWN : OSStatus(paError); }

// One connection to the server with its own thread (a threaded main loop). Every libpulse call
// on it is made with the loop's lock held, as libpulse requires.
class Connection {
public:
    class Lock {
    public:
        explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    static std::expected<std::unique_ptr<Connection>, OSStatus> open(const std::optional<std::string>& server) {
        auto connection = std::unique_ptr<Connection>(new Connection());
        if (!connection->loop_ || !connection->context_) return std::unexpected(OSStatus(PA_ERR_INTERNAL));
        pa_context_set_state_callback(connection->context_, &Connection::stateChanged, connection.get());
        if (pa_context_connect(connection->context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0) {
            return std::unexpected(status(pa_context_errno(connection->context_)));
        }
        if (pa_threaded_mainloop_start(connection->loop_) < 0) return std::unexpected(OSStatus(PA_ERR_INTERNAL));
        connection->started_ = true;
        Lock lock(connection->loop_);
        pa_time_event* timeout = pa_context_rttime_new(connection->context_, pa_rtclock_now() + connectTimeoutMicroseconds,
                                                       &Connection::timedOut, connection.get());
        for (;;) {
            const auto state = pa_context_get_state(connection->context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state) || connection->timedOut_) {
                const OSStatus failure = connection->timedOut_ ? OSStatus(PA_ERR_TIMEOUT)
                                                               : status(pa_context_errno(connection->context_));
                if (timeout) connection->api()->time_free(timeout);
                return std::unexpected(failure);
            }
            pa_threaded_mainloop_wait(connection->loop_);
        }
        if (timeout) connection->api()->time_free(timeout);
        return connection;
    }

    ~Connection() {
        if (context_) {
            {
                Lock lock(loop_);
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_set_subscribe_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
            }
        }
        if (started_) pa_threaded_mainloop_stop(loop_);
        if (context_) pa_context_unref(context_);
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    // Lock held.
    bool isReady() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

    // Lock held: waits until `operation` has finished (or the connection failed); false when it
    // did not complete.
    bool await(pa_operation* operation) {
        if (!operation) return false;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && isReady()) {
            pa_threaded_mainloop_wait(loop_);
        }
        const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_unref(operation);
        return done;
    }

private:
    Connection() : loop_(pa_threaded_mainloop_new()) {
        if (loop_) context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Burlix");
    }

    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }

    static void stateChanged(pa_context*, void* userdata) { static_cast<Connection*>(userdata)->signal(); }

public:
    // A completion callback for operations that only succeed or fail.
    static void succeeded(pa_context*, int, void* userdata) { static_cast<Connection*>(userdata)->signal(); }

private:
    static void timedOut(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        self->timedOut_ = true;
        self->signal();
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool started_ = false;
    bool timedOut_ = false;  // loop lock
};

}  // namespace burlix::audio::pulse
