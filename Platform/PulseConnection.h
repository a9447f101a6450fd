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
#include <utility>

#include "Platform/Audio.h"

namespace burlix::audio::pulse {

// How long a connection may take before the server counts as not answering.
inline constexpr pa_usec_t connectTimeoutMicroseconds = 2'000'000;

// How often a connection that keeps itself connected tries again while the server does not
// answer: soon for a while (a sound server restarted after an update answers within seconds,
// and every moment without it is a moment the microphone goes unheard), then seldom, so that a
// server gone for good costs next to nothing.
inline constexpr pa_usec_t reconnectPaceMicroseconds = 200'000;
inline constexpr pa_usec_t quickReconnectMicroseconds = 30'000'000;
inline constexpr pa_usec_t slowReconnectPaceMicroseconds = 2'000'000;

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

    // What a connection that keeps itself connected tells its owner: on the loop's thread, with
    // the lock held.
    class Keeper {
    public:
        // The connection failed or the server ended it: it is being made again.
        virtual void connectionLost() = 0;
        // A connection is ready again after a loss (a fresh context: subscriptions are gone).
        virtual void connectionMade() = 0;

    protected:
        ~Keeper() = default;
    };

    static std::expected<std::unique_ptr<Connection>, OSStatus> open(const std::optional<std::string>& server) {
        auto connection = std::unique_ptr<Connection>(new Connection(server));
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
                keeper_ = nullptr;
                if (retry_) api()->time_free(retry_);
                retry_ = nullptr;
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

    // Lock held, once the connection is ready. From now on a connection that fails, or that the
    // server ends, is made again on the same loop, at `reconnectPaceMicroseconds` while the server
    // does not answer (for `quickReconnectMicroseconds`, then at `slowReconnectPaceMicroseconds`):
    // `keeper` hears of the loss at once and of the new connection as soon as it is ready. The
    // tries wait on the loop's timer between them; nothing spins.
    void keepConnected(Keeper& keeper) {
        keeper_ = &keeper;
        // Lost since it was ready, before anyone kept it: its state was told to nobody.
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) stateChanged(context_, this);
    }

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
    explicit Connection(std::optional<std::string> server) : server_(std::move(server)), loop_(pa_threaded_mainloop_new()) {
        if (loop_) context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Burlix");
    }

    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }

    static void stateChanged(pa_context* context, void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        self->signal();
        if (!self->keeper_ || context != self->context_) return;
        const auto state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY && self->lostAt_) {
            self->lostAt_.reset();
            self->keeper_->connectionMade();
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            if (!self->lostAt_) {
                self->lostAt_ = pa_rtclock_now();
                self->keeper_->connectionLost();
            }
            self->scheduleRetry();
        }
    }

    // Loop thread, lock held: the next try, unless one is waiting.
    void scheduleRetry() {
        if (retry_ || !context_) return;
        const pa_usec_t now = pa_rtclock_now();
        const pa_usec_t pace = lostAt_ && now - *lostAt_ >= quickReconnectMicroseconds ? slowReconnectPaceMicroseconds
                                                                                      : reconnectPaceMicroseconds;
        retry_ = pa_context_rttime_new(context_, now + pace, &Connection::retryNow, this);
    }

    // Loop thread, lock held: a fresh context in place of the failed one (a failed context never
    // connects again), connecting without waiting; its state callback says how it went.
    static void retryNow(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        api->time_free(event);
        self->retry_ = nullptr;
        pa_context* fresh = pa_context_new(api, "Burlix");
        if (!fresh) return self->scheduleRetry();
        pa_context* failed = std::exchange(self->context_, fresh);
        pa_context_set_state_callback(failed, nullptr, nullptr);
        pa_context_set_subscribe_callback(failed, nullptr, nullptr);
        pa_context_disconnect(failed);
        pa_context_unref(failed);
        pa_context_set_state_callback(fresh, &Connection::stateChanged, self);
        if (pa_context_connect(fresh, self->server_ ? self->server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0) {
            self->scheduleRetry();
        }
    }

public:
    // A completion callback for operations that only succeed or fail.
    static void succeeded(pa_context*, int, void* userdata) { static_cast<Connection*>(userdata)->signal(); }

private:
    static void timedOut(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        self->timedOut_ = true;
        self->signal();
    }

    const std::optional<std::string> server_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;  // replaced by a fresh one at each try to reconnect (loop lock)
    bool started_ = false;
    bool timedOut_ = false;  // loop lock
    // Keeping the connection (loop lock): who hears of it, since when it is lost, the next try.
    Keeper* keeper_ = nullptr;
    std::optional<pa_usec_t> lostAt_;
    pa_time_event* retry_ = nullptr;
};

}  // namespace burlix::audio::pulse
