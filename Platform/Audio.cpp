#include "Platform/Audio.h"

#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "Platform/Dispatch.h"
#include "Platform/PulseConnection.h"

namespace burlix::audio {

namespace {

using pulse::Connection;
using pulse::status;

// The layer's own buffer-size property: what a device starts with and what it allows.
constexpr std::uint32_t defaultBufferFrames = 512;
constexpr double minimumBufferFrames = 64;
constexpr double maximumBufferFrames = 8192;

std::uint64_t monotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000'000ull + std::uint64_t(now.tv_nsec);
}

// What the layer reads of one source.
struct Source {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    std::string driver;
    bool isMonitor = false;
    pa_sample_spec spec{};
    pa_channel_map channelMap{};
    std::map<std::string, std::string> properties;
};

Source sourceOf(const pa_source_info& info) {
    Source source;
    source.index = info.index;
    source.name = info.name ? info.name : "";
    source.description = info.description ? info.description : "";
    source.driver = info.driver ? info.driver : "";
    source.isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
    source.spec = info.sample_spec;
    source.channelMap = info.channel_map;
    for (const char* key : {"device.bus", "device.form_factor", "device.vendor.id", "device.product.id",
                            "device.vendor.name", "device.class", "device.string"}) {
        if (const char* value = pa_proplist_gets(info.proplist, key)) source.properties[key] = value;
    }
    return source;
}

struct SourceQuery {
    Connection* connection;
    std::vector<Source> sources;
    bool failed = false;
};

void collectSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<SourceQuery*>(userdata);
    if (eol < 0) query->failed = true;
    if (eol == 0 && info) query->sources.push_back(sourceOf(*info));
    if (eol != 0) query->connection->signal();
}

// Lock held.
std::expected<std::vector<Source>, OSStatus> listSources(Connection& connection) {
    SourceQuery query{&connection, {}, false};
    if (!connection.await(pa_context_get_source_info_list(connection.context(), &collectSource, &query)) ||
        query.failed) {
        return std::unexpected(status(pa_context_errno(connection.context())));
    }
    return std::move(query.sources);
}

// Lock held.
std::expected<Source, OSStatus> sourceAt(Connection& connection, std::uint32_t index) {
    SourceQuery query{&connection, {}, false};
    if (!connection.await(pa_context_get_source_info_by_index(connection.context(), index, &collectSource, &query))) {
        return std::unexpected(status(pa_context_errno(connection.context())));
    }
    if (query.failed || query.sources.empty()) return std::unexpected(OSStatus(PA_ERR_NOENTITY));
    return std::move(query.sources.front());
}

struct ServerQuery {
    Connection* connection;
    std::optional<std::string> defaultSource;
    std::optional<std::string> defaultSink;
};

void collectServer(pa_context*, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<ServerQuery*>(userdata);
    if (info && info->default_source_name) query->defaultSource = std::string(info->default_source_name);
    if (info && info->default_sink_name) query->defaultSink = std::string(info->default_sink_name);
    query->connection->signal();
}

// Lock held.
std::expected<std::optional<std::string>, OSStatus> defaultSourceName(Connection& connection) {
    ServerQuery query{&connection, std::nullopt, std::nullopt};
    if (!connection.await(pa_context_get_server_info(connection.context(), &collectServer, &query))) {
        return std::unexpected(status(pa_context_errno(connection.context())));
    }
    return query.defaultSource;
}

DeviceID deviceOf(std::uint32_t index) { return index == PA_INVALID_INDEX ? unknownDevice : DeviceID(index + 1); }
std::uint32_t indexOf(DeviceID device) { return device == unknownDevice ? PA_INVALID_INDEX : device - 1; }

// The sample format a stream of this source delivers.
pa_sample_format_t deliveredFormat(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_FLOAT32LE:
            return format;
        default:
            return PA_SAMPLE_FLOAT32LE;
    }
}

StreamFormat streamFormatOf(const pa_sample_spec& spec) {
    StreamFormat format;
    format.sampleRate = spec.rate;
    format.formatID = formatLinearPCM;
    const auto delivered = deliveredFormat(spec.format);
    const std::uint32_t bytes = delivered == PA_SAMPLE_S16LE ? 2 : 4;
    format.formatFlags = formatFlagIsPacked |
                         (delivered == PA_SAMPLE_FLOAT32LE ? formatFlagIsFloat : formatFlagIsSignedInteger);
    format.channelsPerFrame = spec.channels;
    format.bitsPerChannel = bytes * 8;
    format.bytesPerFrame = bytes * spec.channels;
    format.bytesPerPacket = format.bytesPerFrame;
    format.framesPerPacket = 1;
    return format;
}

// The transport of a source or sink from its driver module and device properties.
std::uint32_t transportFrom(const std::string& driver, const std::map<std::string, std::string>& properties) {
    const auto property = [&](const char* key) -> std::string {
        const auto found = properties.find(key);
        return found == properties.end() ? std::string() : found->second;
    };
    const auto driverIs = [&](std::string_view module) { return driver.starts_with(module); };
    if (driverIs("module-combine") ) return transport::aggregate;
    if (driverIs("module-null") || driverIs("module-pipe") || driverIs("module-remap") ||
        driverIs("module-virtual")) {
        return transport::isVirtual;
    }
    const std::string bus = property("device.bus");
    const std::string formFactor = property("device.form_factor");
    if (bus == "usb") return transport::usb;
    if (bus == "bluetooth") return transport::bluetooth;
    if (bus == "thunderbolt") return transport::thunderbolt;
    if (bus == "hdmi" || property("device.string").find("hdmi") != std::string::npos) return transport::hdmi;
    if (formFactor == "internal" || bus == "pci") return transport::builtIn;
    return transport::unknown;
}

std::uint32_t transportOf(const Source& source) { return transportFrom(source.driver, source.properties); }

// One started input stream on a connection of its own (its I/O thread).
class CaptureStream {
public:
    static std::expected<std::unique_ptr<CaptureStream>, OSStatus> open(const std::optional<std::string>& server,
                                                                        const Source& source, std::uint32_t frames,
                                                                        IOBlock block,
                                                                        const char* streamName = "Burlix input",
                                                                        bool stampsFromServer = true) {
        auto connection = Connection::open(server);
        if (!connection) return std::unexpected(connection.error());
        auto capture = std::unique_ptr<CaptureStream>(new CaptureStream(std::move(*connection), std::move(block)));
        Connection& loop = *capture->connection_;
        Connection::Lock lock(loop.loop());
        pa_sample_spec spec = source.spec;
        spec.format = deliveredFormat(spec.format);
        pa_channel_map channelMap = source.channelMap;
        if (!pa_channel_map_valid(&channelMap) || channelMap.channels != spec.channels) {
            pa_channel_map_init_auto(&channelMap, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        }
        capture->channels_ = spec.channels;
        capture->frameBytes_ = pa_frame_size(&spec);
        capture->fragmentBytes_ = std::max<std::size_t>(1, frames) * capture->frameBytes_;
        capture->rate_ = double(spec.rate);
        capture->stampsFromServer_ = stampsFromServer;
        capture->stream_ = pa_stream_new(loop.context(), streamName, &spec, &channelMap);
        if (!capture->stream_) return std::unexpected(status(pa_context_errno(loop.context())));
        pa_stream_set_state_callback(capture->stream_, &CaptureStream::stateChanged, capture.get());
        pa_stream_set_read_callback(capture->stream_, &CaptureStream::readable, capture.get());
        pa_buffer_attr attributes{};
        attributes.maxlength = std::uint32_t(-1);
        attributes.tlength = std::uint32_t(-1);
        attributes.prebuf = std::uint32_t(-1);
        attributes.minreq = std::uint32_t(-1);
        attributes.fragsize = std::uint32_t(frames * pa_frame_size(&spec));
        // Timing is fetched only where the stamps read it. Where they do, the server keeps it
        // fresh by itself: with readings requested by hand once a second, a cluck heard from a
        // source that delivers in bursts (a pipe) was stamped so that its action never ran.
        const auto flags = pa_stream_flags_t(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
            (stampsFromServer ? PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE : 0));
        if (pa_stream_connect_record(capture->stream_, source.name.c_str(), &attributes, flags) < 0) {
            return std::unexpected(status(pa_context_errno(loop.context())));
        }
        for (;;) {
            const auto state = pa_stream_get_state(capture->stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state) || !loop.isReady()) {
                return std::unexpected(status(pa_context_errno(loop.context())));
            }
            pa_threaded_mainloop_wait(loop.loop());
        }
        // The server may grant another fragment size than asked: buffers are handed on as granted.
        if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(capture->stream_);
            granted != nullptr && granted->fragsize != std::uint32_t(-1) && granted->fragsize >= capture->frameBytes_) {
            capture->fragmentBytes_ = granted->fragsize - granted->fragsize % capture->frameBytes_;
        }
        return capture;
    }

    ~CaptureStream() {
        if (stream_) {
            Connection::Lock lock(connection_->loop());
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        connection_.reset();
    }

    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // Whether the stream still delivers: a stream the server ended (it went away, or the source
    // did) never delivers again. Not on the stream's own I/O thread.
    bool isRunning() {
        Connection::Lock lock(connection_->loop());
        return connection_->isReady() && pa_stream_get_state(stream_) == PA_STREAM_READY;
    }

    // Asks the server to gather `frames` per fragment from now on, without waiting for its
    // answer: whatever it grants arrives as before, cut into the pieces fixed at opening. Not on
    // the stream's own I/O thread.
    void requestFragment(std::uint32_t frames) {
        Connection::Lock lock(connection_->loop());
        pa_buffer_attr attributes{};
        attributes.maxlength = std::uint32_t(-1);
        attributes.tlength = std::uint32_t(-1);
        attributes.prebuf = std::uint32_t(-1);
        attributes.minreq = std::uint32_t(-1);
        attributes.fragsize = std::uint32_t(std::max<std::size_t>(1, frames) * frameBytes_);
        if (pa_operation* operation = pa_stream_set_buffer_attr(stream_, &attributes, nullptr, nullptr)) {
            pa_operation_unref(operation);
        }
    }

private:
    CaptureStream(std::unique_ptr<Connection> connection, IOBlock block)
        : connection_(std::move(connection)), block_(std::move(block)) {}

    static void stateChanged(pa_stream*, void* userdata) { static_cast<CaptureStream*>(userdata)->connection_->signal(); }

    // A reading of the stream's latency kept between what the stream's own buffer holds and what
    // the source, the transport and that buffer can hold (see `captureLatencyMicros`).
    static pa_usec_t boundedLatency(pa_stream* stream, pa_usec_t reading, bool negative) {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
        const std::size_t readable = pa_stream_readable_size(stream);
        if (!timing || !spec || readable == std::size_t(-1)) return negative ? 0 : reading;
        return captureLatencyMicros(reading, negative, timing->configured_source_usec, timing->source_usec,
                                    timing->transport_usec, pa_bytes_to_usec(readable, spec));
    }

    // On the I/O thread: hands every readable fragment to the block, then drops it. A hole in
    // the stream (no data) is skipped; a vanished source simply stops calling.
    static void readable(pa_stream* stream, std::size_t, void* userdata) {
        auto* self = static_cast<CaptureStream*>(userdata);
        // A stream's own thread late by more than a fragment hands the audio on in one burst,
        // which the recognition mailbox cannot hold whole.
        if (!self->askedPreference_) {
            (void)preferCurrentThread(audioThreadPreference);
            self->askedPreference_ = true;
        }
        // The pieces of one delivery wake each worker thread they reach once, after the last.
        const WakeBatch oneWakePerDelivery;
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t peeked = 0;
            if (pa_stream_peek(stream, &data, &peeked) < 0 || peeked == 0) return;
            if (data) {
                TimeStamp stamp;
                pa_usec_t latency = 0;
                int negative = 0;
                // Without server stamps the block stamps the buffers itself.
                if (self->stampsFromServer_ && pa_stream_get_latency(stream, &latency, &negative) == 0) {
                    const std::uint64_t now = monotonicNanos();
                    const std::uint64_t latencyNanos = std::uint64_t(boundedLatency(stream, latency, negative != 0)) * 1000;
                    stamp.hostTimeValid = latencyNanos <= now;
                    if (stamp.hostTimeValid) stamp.hostTimeNanos = now - latencyNanos;
                }
                // A source may hand over more than one fragment at once: pass it on in pieces no
                // larger than a fragment, as a device's I/O cycle would, each stamped with its own
                // first frame. Equal pieces keep the buffer size steady (a full fragment and a
                // stub in turn would tell the program of a new size twice per delivery).
                const auto* bytes = static_cast<const unsigned char*>(data);
                const std::size_t deliveredFrames = peeked / self->frameBytes_;
                const std::size_t fragmentFrames = self->fragmentBytes_ / self->frameBytes_;
                const std::size_t pieces = capturePieceCount(deliveredFrames, fragmentFrames);
                std::size_t offset = 0;
                for (std::size_t piece = 0; piece < pieces; ++piece) {
                    const std::size_t length =
                        capturePieceFrames(deliveredFrames, fragmentFrames, piece) * self->frameBytes_;
                    TimeStamp pieceStamp = stamp;
                    pieceStamp.hostTimeNanos += std::uint64_t(double(offset / self->frameBytes_) * 1e9 / self->rate_);
                    const InputBuffer buffer{bytes + offset, length, self->channels_};
                    self->block_(std::span<const InputBuffer>(&buffer, 1), pieceStamp);
                    offset += length;
                }
            }
            pa_stream_drop(stream);
        }
    }

    std::unique_ptr<Connection> connection_;
    IOBlock block_;
    pa_stream* stream_ = nullptr;
    std::uint32_t channels_ = 0;
    std::size_t frameBytes_ = 1;
    std::size_t fragmentBytes_ = 1;
    double rate_ = 1;
    bool stampsFromServer_ = true;
    bool askedPreference_ = false;  // touched only on the I/O thread
};

// One property listener on a connection of its own, which it keeps: when the server goes away
// and comes back (a restart), the listener is subscribed again and tells of what may have
// changed meanwhile.
class Watcher final : private Connection::Keeper {
public:
    static std::expected<std::unique_ptr<Watcher>, OSStatus> open(const std::optional<std::string>& server,
                                                                  DeviceID object, WatchedProperty property,
                                                                  std::shared_ptr<Executor> queue,
                                                                  std::function<void()> onChange) {
        auto connection = Connection::open(server);
        if (!connection) return std::unexpected(connection.error());
        auto watcher = std::unique_ptr<Watcher>(new Watcher(std::move(*connection), property, std::move(queue),
                                                            std::move(onChange)));
        Connection& loop = *watcher->connection_;
        Connection::Lock lock(loop.loop());
        pa_subscription_mask_t mask;
        if (property == WatchedProperty::defaultInputDevice) {
            if (object != systemObject) return std::unexpected(OSStatus(PA_ERR_INVALID));
            auto current = defaultSourceName(loop);
            if (!current) return std::unexpected(current.error());
            watcher->lastDefault_ = current->value_or("");
            mask = PA_SUBSCRIPTION_MASK_SERVER;
        } else if (property == WatchedProperty::deviceList) {
            if (object != systemObject) return std::unexpected(OSStatus(PA_ERR_INVALID));
            mask = PA_SUBSCRIPTION_MASK_SOURCE;
        } else if (property == WatchedProperty::outputs) {
            if (object != systemObject) return std::unexpected(OSStatus(PA_ERR_INVALID));
            mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                          PA_SUBSCRIPTION_MASK_SERVER);
        } else if (property == WatchedProperty::serverConnection) {
            if (object != systemObject) return std::unexpected(OSStatus(PA_ERR_INVALID));
            mask = PA_SUBSCRIPTION_MASK_NULL;
        } else {
            watcher->sourceIndex_ = indexOf(object);
            auto source = sourceAt(loop, watcher->sourceIndex_);
            if (!source) return std::unexpected(source.error());
            watcher->lastSpec_ = source->spec;
            watcher->lastMap_ = source->channelMap;
            mask = PA_SUBSCRIPTION_MASK_SOURCE;
        }
        watcher->mask_ = mask;
        if (mask != PA_SUBSCRIPTION_MASK_NULL) {
            pa_context_set_subscribe_callback(loop.context(), &Watcher::event, watcher.get());
            if (!loop.await(pa_context_subscribe(loop.context(), mask, &Connection::succeeded, &loop))) {
                return std::unexpected(status(pa_context_errno(loop.context())));
            }
        }
        loop.keepConnected(*watcher);
        return watcher;
    }

    ~Watcher() {
        alive_->store(false);
        connection_.reset();
    }

private:
    Watcher(std::unique_ptr<Connection> connection, WatchedProperty property, std::shared_ptr<Executor> queue,
            std::function<void()> onChange)
        : connection_(std::move(connection)),
          property_(property),
          queue_(std::move(queue)),
          onChange_(std::move(onChange)),
          alive_(std::make_shared<std::atomic<bool>>(true)) {}

    void post() {
        queue_->post([alive = alive_, onChange = onChange_] {
            if (alive->load()) onChange();
        });
    }

    void connectionLost() override {
        if (property_ == WatchedProperty::serverConnection) post();
    }

    // The server's objects are new: the device list and the outputs may differ in anything, a
    // default or a format is read again and told of only when it differs.
    void connectionMade() override {
        pa_context* context = connection_->context();
        if (mask_ != PA_SUBSCRIPTION_MASK_NULL) {
            pa_context_set_subscribe_callback(context, &Watcher::event, this);
            if (auto* operation = pa_context_subscribe(context, mask_, nullptr, nullptr)) pa_operation_unref(operation);
        }
        switch (property_) {
            case WatchedProperty::defaultInputDevice:
                if (auto* operation = pa_context_get_server_info(context, &Watcher::serverInfo, this)) {
                    pa_operation_unref(operation);
                }
                return;
            case WatchedProperty::nominalSampleRate:
            case WatchedProperty::inputStreamFormat:
                if (auto* operation = pa_context_get_source_info_by_index(context, sourceIndex_, &Watcher::sourceInfo, this)) {
                    pa_operation_unref(operation);
                }
                return;
            case WatchedProperty::deviceList:
            case WatchedProperty::outputs:
            case WatchedProperty::serverConnection:
                post();
                return;
        }
    }

    static void event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
        auto* self = static_cast<Watcher*>(userdata);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (self->property_ == WatchedProperty::defaultInputDevice) {
            if (facility != PA_SUBSCRIPTION_EVENT_SERVER) return;
            if (auto* operation = pa_context_get_server_info(context, &Watcher::serverInfo, self)) {
                pa_operation_unref(operation);
            }
        } else if (self->property_ == WatchedProperty::outputs) {
            if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT ||
                facility == PA_SUBSCRIPTION_EVENT_SERVER) {
                self->post();
            }
        } else if (self->property_ == WatchedProperty::deviceList) {
            const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
            if (facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
            if (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE) self->post();
        } else {
            if (facility != PA_SUBSCRIPTION_EVENT_SOURCE || index != self->sourceIndex_) return;
            if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE) return;
            if (auto* operation = pa_context_get_source_info_by_index(context, index, &Watcher::sourceInfo, self)) {
                pa_operation_unref(operation);
            }
        }
    }

    static void serverInfo(pa_context*, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<Watcher*>(userdata);
        if (!info) return;
        const std::string current = info->default_source_name ? info->default_source_name : "";
        if (current == self->lastDefault_) return;
        self->lastDefault_ = current;
        self->post();
    }

    static void sourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* self = static_cast<Watcher*>(userdata);
        if (eol != 0 || !info) return;
        if (pa_sample_spec_equal(&info->sample_spec, &self->lastSpec_) &&
            pa_channel_map_equal(&info->channel_map, &self->lastMap_)) {
            return;
        }
        self->lastSpec_ = info->sample_spec;
        self->lastMap_ = info->channel_map;
        self->post();
    }

    std::unique_ptr<Connection> connection_;
    WatchedProperty property_;
    std::shared_ptr<Executor> queue_;
    std::function<void()> onChange_;
    std::shared_ptr<std::atomic<bool>> alive_;
    // Touched on the connection's thread only (after set-up).
    std::uint32_t sourceIndex_ = PA_INVALID_INDEX;
    pa_subscription_mask_t mask_ = PA_SUBSCRIPTION_MASK_NULL;
    std::string lastDefault_;
    pa_sample_spec lastSpec_{};
    pa_channel_map lastMap_{};
};

// One query connection to the sound server, opened on first use and opened again when it broke;
// the queries made through it run one at a time.
class QueryConnection {
public:
    explicit QueryConnection(std::optional<std::string> server) : server_(std::move(server)) {}

    // Runs `body` on the connection, opening it first when it is missing or broken.
    template <class Body>
    auto run(Body&& body) -> decltype(body(std::declval<Connection&>())) {
        std::lock_guard guard(mutex_);
        if (connection_) {
            bool ready;
            {
                Connection::Lock lock(connection_->loop());
                ready = connection_->isReady();
            }
            if (!ready) connection_.reset();
        }
        if (!connection_) {
            auto opened = Connection::open(server_);
            if (!opened) return std::unexpected(opened.error());
            connection_ = std::move(*opened);
        }
        Connection::Lock lock(connection_->loop());
        return body(*connection_);
    }

private:
    const std::optional<std::string> server_;
    std::mutex mutex_;  // guards connection_ and serialises queries
    std::unique_ptr<Connection> connection_;
};

class SoundServerHardware final : public AudioHardware {
public:
    explicit SoundServerHardware(std::optional<std::string> server) : server_(std::move(server)) {}

    ~SoundServerHardware() override {
        std::map<IOProcID, Proc> procs;
        std::map<ListenerID, std::unique_ptr<Watcher>> watchers;
        {
            std::lock_guard guard(mutex_);
            procs.swap(procs_);
            watchers.swap(watchers_);
        }
    }

    std::expected<DeviceID, OSStatus> defaultInputDevice() override {
        return withQuery([](Connection& connection) -> std::expected<DeviceID, OSStatus> {
            auto name = defaultSourceName(connection);
            if (!name) return std::unexpected(name.error());
            if (!*name || (*name)->empty()) return unknownDevice;
            auto sources = listSources(connection);
            if (!sources) return std::unexpected(sources.error());
            for (const auto& source : *sources) {
                if (source.name == **name) return source.isMonitor ? unknownDevice : deviceOf(source.index);
            }
            return unknownDevice;
        });
    }

    OSStatus setDefaultInputDevice(DeviceID device) override {
        auto source = sourceFor(device);
        if (!source) return source.error();
        if (source->isMonitor) return OSStatus(PA_ERR_INVALID);
        auto result = withQuery([&name = source->name](Connection& connection) -> std::expected<bool, OSStatus> {
            struct Answer {
                Connection* connection;
                bool accepted = false;
            } answer{&connection};
            const auto answered = [](pa_context*, int success, void* userdata) {
                auto* a = static_cast<Answer*>(userdata);
                a->accepted = success != 0;
                a->connection->signal();
            };
            if (!connection.await(pa_context_set_default_source(connection.context(), name.c_str(), answered, &answer)))
                return std::unexpected(status(pa_context_errno(connection.context())));
            return answer.accepted;
        });
        if (!result) return result.error();
        return *result ? OSStatus(0) : OSStatus(PA_ERR_NOENTITY);
    }

    std::expected<std::vector<DeviceID>, OSStatus> devices() override {
        return withQuery([](Connection& connection) -> std::expected<std::vector<DeviceID>, OSStatus> {
            auto sources = listSources(connection);
            if (!sources) return std::unexpected(sources.error());
            std::vector<DeviceID> ids;
            for (const auto& source : *sources) ids.push_back(deviceOf(source.index));
            return ids;
        });
    }

    std::expected<std::uint32_t, OSStatus> inputStreamCount(DeviceID device) override {
        auto source = sourceFor(device);
        if (!source) return std::unexpected(source.error());
        return source->isMonitor ? 0u : 1u;
    }

    std::expected<std::string, OSStatus> stringProperty(DeviceID device, StringProperty property) override {
        auto source = sourceFor(device);
        if (!source) return std::unexpected(source.error());
        const auto value = [&](const char* key) -> std::string {
            const auto found = source->properties.find(key);
            return found == source->properties.end() ? std::string() : found->second;
        };
        switch (property) {
            case StringProperty::deviceUID:
                return source->name;
            case StringProperty::name:
                return source->description;
            case StringProperty::manufacturer:
                return value("device.vendor.name");
            case StringProperty::modelUID: {
                const std::string product = value("device.product.id");
                const std::string vendor = value("device.vendor.id");
                if (product.empty() || vendor.empty()) return std::string();
                return product + " " + vendor;
            }
        }
        return std::unexpected(OSStatus(PA_ERR_INVALID));
    }

    std::expected<std::uint32_t, OSStatus> transportType(DeviceID device) override {
        auto source = sourceFor(device);
        if (!source) return std::unexpected(source.error());
        return transportOf(*source);
    }

    std::expected<std::uint32_t, OSStatus> bufferFrameSize(DeviceID device) override {
        auto source = sourceFor(device);
        if (!source) return std::unexpected(source.error());
        std::lock_guard guard(mutex_);
        const auto found = bufferFrames_.find(device);
        return found == bufferFrames_.end() ? defaultBufferFrames : found->second;
    }

    OSStatus setBufferFrameSize(DeviceID device, std::uint32_t frames) override {
        auto source = sourceFor(device);
        if (!source) return source.error();
        if (double(frames) < minimumBufferFrames || double(frames) > maximumBufferFrames) return PA_ERR_INVALID;
        std::lock_guard guard(mutex_);
        bufferFrames_[device] = frames;
        return 0;
    }

    std::expected<ValueRange, OSStatus> bufferFrameSizeRange(DeviceID device) override {
        auto source = sourceFor(device);
        if (!source) return std::unexpected(source.error());
        return ValueRange{minimumBufferFrames, maximumBufferFrames};
    }

    std::expected<StreamFormat, OSStatus> inputStreamFormat(DeviceID device) override {
        auto source = sourceFor(device);
        if (!source) return std::unexpected(source.error());
        return streamFormatOf(source->spec);
    }

    std::expected<IOProcID, OSStatus> createIOProc(DeviceID device, IOBlock block) override {
        if (!block) return std::unexpected(OSStatus(PA_ERR_INVALID));
        auto source = sourceFor(device);
        if (!source) return std::unexpected(source.error());
        std::lock_guard guard(mutex_);
        const IOProcID id = nextID_++;
        procs_[id] = Proc{device, std::make_shared<IOBlock>(std::move(block)), nullptr};
        return id;
    }

    OSStatus startDevice(DeviceID device, IOProcID proc) override {
        std::shared_ptr<IOBlock> block;
        {
            std::lock_guard guard(mutex_);
            const auto found = procs_.find(proc);
            if (found == procs_.end() || found->second.device != device) return PA_ERR_NOENTITY;
            if (found->second.stream) return 0;
            block = found->second.block;
        }
        auto source = sourceFor(device);
        if (!source) return source.error();
        auto frames = bufferFrameSize(device);
        if (!frames) return frames.error();
        auto stream = CaptureStream::open(server_, *source, *frames,
                                          [block](std::span<const InputBuffer> buffers, const TimeStamp& stamp) {
                                              (*block)(buffers, stamp);
                                          });
        if (!stream) return stream.error();
        std::lock_guard guard(mutex_);
        const auto found = procs_.find(proc);
        if (found == procs_.end()) return PA_ERR_NOENTITY;
        found->second.stream = std::move(*stream);
        return 0;
    }

    OSStatus stopDevice(DeviceID, IOProcID proc) override {
        std::unique_ptr<CaptureStream> stream;
        {
            std::lock_guard guard(mutex_);
            const auto found = procs_.find(proc);
            if (found == procs_.end()) return PA_ERR_NOENTITY;
            stream = std::move(found->second.stream);
        }
        return 0;  // the stream closes here, outside the lock
    }

    OSStatus destroyIOProc(DeviceID, IOProcID proc) override {
        Proc removed;
        {
            std::lock_guard guard(mutex_);
            const auto found = procs_.find(proc);
            if (found == procs_.end()) return PA_ERR_NOENTITY;
            removed = std::move(found->second);
            procs_.erase(found);
        }
        return 0;
    }

    bool isRunning(DeviceID, IOProcID proc) override {
        std::lock_guard guard(mutex_);
        const auto found = procs_.find(proc);
        return found != procs_.end() && found->second.stream && found->second.stream->isRunning();
    }

    std::expected<ListenerID, OSStatus> addListener(DeviceID object, WatchedProperty property,
                                                    std::shared_ptr<Executor> queue,
                                                    std::function<void()> onChange) override {
        if (!queue || !onChange) return std::unexpected(OSStatus(PA_ERR_INVALID));
        auto watcher = Watcher::open(server_, object, property, std::move(queue), std::move(onChange));
        if (!watcher) return std::unexpected(watcher.error());
        std::lock_guard guard(mutex_);
        const ListenerID id = nextID_++;
        watchers_[id] = std::move(*watcher);
        return id;
    }

    OSStatus removeListener(ListenerID listener) override {
        std::unique_ptr<Watcher> removed;
        {
            std::lock_guard guard(mutex_);
            const auto found = watchers_.find(listener);
            if (found == watchers_.end()) return PA_ERR_NOENTITY;
            removed = std::move(found->second);
            watchers_.erase(found);
        }
        return 0;
    }

private:
    struct Proc {
        DeviceID device = unknownDevice;
        std::shared_ptr<IOBlock> block;
        std::unique_ptr<CaptureStream> stream;
    };

    template <class Body>
    auto withQuery(Body&& body) -> decltype(body(std::declval<Connection&>())) {
        return query_.run(std::forward<Body>(body));
    }

    std::expected<Source, OSStatus> sourceFor(DeviceID device) {
        if (device == unknownDevice || device == systemObject) return std::unexpected(OSStatus(PA_ERR_NOENTITY));
        return withQuery([device](Connection& connection) { return sourceAt(connection, indexOf(device)); });
    }

    const std::optional<std::string> server_;
    QueryConnection query_{server_};
    std::mutex mutex_;  // guards the fields below
    std::map<DeviceID, std::uint32_t> bufferFrames_;
    std::map<IOProcID, Proc> procs_;
    std::map<ListenerID, std::unique_ptr<Watcher>> watchers_;
    std::uint64_t nextID_ = 1;
};

// What the tap records: the default sink's monitor, with the sink's rate and channels.
struct SinkMonitor {
    std::string monitorSource;
    pa_sample_spec spec{};
    pa_channel_map channelMap{};
};

struct SinkQuery {
    Connection* connection;
    std::optional<SinkMonitor> monitor;
};

void collectSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* query = static_cast<SinkQuery*>(userdata);
    if (eol == 0 && info && info->monitor_source_name) {
        query->monitor = SinkMonitor{info->monitor_source_name, info->sample_spec, info->channel_map};
    }
    if (eol != 0) query->connection->signal();
}

class SoundServerOutputTap final : public OutputTapHardware {
public:
    explicit SoundServerOutputTap(std::optional<std::string> server) : server_(std::move(server)) {}

    ~SoundServerOutputTap() override {
        std::map<TapID, Tap> taps;
        {
            std::lock_guard guard(mutex_);
            taps.swap(taps_);
        }
    }

    std::expected<TapID, OSStatus> createTap(const std::string& name) override {
        auto connection = Connection::open(server_);
        if (!connection) return std::unexpected(connection.error());
        std::optional<SinkMonitor> monitor;
        {
            Connection::Lock lock((*connection)->loop());
            ServerQuery server{connection->get(), std::nullopt, std::nullopt};
            if (!(*connection)->await(pa_context_get_server_info((*connection)->context(), &collectServer, &server))) {
                return std::unexpected(status(pa_context_errno((*connection)->context())));
            }
            if (!server.defaultSink || server.defaultSink->empty()) return std::unexpected(OSStatus(PA_ERR_NOENTITY));
            SinkQuery sink{connection->get(), std::nullopt};
            if (!(*connection)->await(pa_context_get_sink_info_by_name((*connection)->context(),
                                                                       server.defaultSink->c_str(), &collectSink,
                                                                       &sink))) {
                return std::unexpected(status(pa_context_errno((*connection)->context())));
            }
            monitor = sink.monitor;
        }
        if (!monitor) return std::unexpected(OSStatus(PA_ERR_NOENTITY));
        std::lock_guard guard(mutex_);
        const TapID id = TapID(nextID_++);
        taps_[id] = Tap{name, std::move(*monitor), {}};
        return id;
    }

    std::expected<StreamFormat, OSStatus> tapFormat(TapID tap) override {
        std::lock_guard guard(mutex_);
        const auto found = taps_.find(tap);
        if (found == taps_.end()) return std::unexpected(OSStatus(PA_ERR_NOENTITY));
        pa_sample_spec spec = found->second.monitor.spec;
        spec.format = PA_SAMPLE_FLOAT32LE;  // the tap always records floats
        return streamFormatOf(spec);
    }

    std::expected<IOProcID, OSStatus> createTapIOProc(TapID tap, IOBlock block) override {
        if (!block) return std::unexpected(OSStatus(PA_ERR_INVALID));
        std::lock_guard guard(mutex_);
        const auto found = taps_.find(tap);
        if (found == taps_.end()) return std::unexpected(OSStatus(PA_ERR_NOENTITY));
        const IOProcID id = nextID_++;
        found->second.procs[id] = Proc{std::make_shared<IOBlock>(std::move(block)), nullptr};
        return id;
    }

    OSStatus startTap(TapID tap, IOProcID proc) override {
        Source source;
        std::string name;
        std::shared_ptr<IOBlock> block;
        {
            std::lock_guard guard(mutex_);
            const auto found = taps_.find(tap);
            if (found == taps_.end()) return PA_ERR_NOENTITY;
            const auto procFound = found->second.procs.find(proc);
            if (procFound == found->second.procs.end()) return PA_ERR_NOENTITY;
            if (procFound->second.stream) return 0;
            block = procFound->second.block;
            name = found->second.name;
            source.name = found->second.monitor.monitorSource;
            source.spec = found->second.monitor.spec;
            source.spec.format = PA_SAMPLE_FLOAT32LE;
            source.channelMap = found->second.monitor.channelMap;
        }
        const std::uint32_t frames = tapFrames(source.spec.rate, promptTapSeconds);
        // The server's latency of a monitor follows whatever the sink is asked to do and jumps
        // by tens of milliseconds when playback starts or stops; an output device's clock does
        // not. Buffers are stamped on a running sample clock instead, anchored at the arrival of
        // the first one and anchored again only when the clock strays half a second from the
        // arrival times.
        struct SampleClock {
            std::optional<std::uint64_t> next;
        };
        const double rate = double(source.spec.rate);
        const std::size_t frameBytes = pa_frame_size(&source.spec);
        auto sampleClock = std::make_shared<SampleClock>();
        auto stream = CaptureStream::open(
            server_, source, frames,
            [block, sampleClock, rate, frameBytes](std::span<const InputBuffer> buffers, const TimeStamp& stamp) {
                TimeStamp steady = stamp;
                std::size_t bytes = 0;
                for (const auto& buffer : buffers) bytes = std::max(bytes, buffer.byteSize);
                const auto duration = std::uint64_t(std::llround(double(bytes / frameBytes) * 1e9 / rate));
                const std::uint64_t arrived = monotonicNanos();
                const std::uint64_t measured = arrived > duration ? arrived - duration : 0;
                constexpr std::int64_t allowedDriftNanos = 500'000'000;
                if (sampleClock->next &&
                    std::llabs(std::int64_t(measured - *sampleClock->next)) < allowedDriftNanos) {
                    steady.hostTimeNanos = *sampleClock->next;
                } else {
                    steady.hostTimeNanos = measured;
                }
                steady.hostTimeValid = true;
                sampleClock->next = steady.hostTimeNanos + duration;
                (*block)(buffers, steady);
            },
            name.c_str(), /*stampsFromServer=*/false);
        if (!stream) return stream.error();
        std::lock_guard guard(mutex_);
        const auto found = taps_.find(tap);
        if (found == taps_.end() || !found->second.procs.contains(proc)) return PA_ERR_NOENTITY;
        found->second.procs[proc].stream = std::move(*stream);
        return 0;
    }

    OSStatus setTapPace(TapID tap, IOProcID proc, TapPace pace) override {
        std::lock_guard guard(mutex_);
        const auto found = taps_.find(tap);
        if (found == taps_.end()) return PA_ERR_NOENTITY;
        const auto procFound = found->second.procs.find(proc);
        if (procFound == found->second.procs.end() || !procFound->second.stream) return PA_ERR_NOENTITY;
        const double seconds = pace == TapPace::relaxed ? relaxedTapSeconds : promptTapSeconds;
        procFound->second.stream->requestFragment(tapFrames(found->second.monitor.spec.rate, seconds));
        return 0;
    }

    bool isTapRunning(TapID tap, IOProcID proc) override {
        std::lock_guard guard(mutex_);
        const auto found = taps_.find(tap);
        if (found == taps_.end()) return false;
        const auto procFound = found->second.procs.find(proc);
        return procFound != found->second.procs.end() && procFound->second.stream &&
               procFound->second.stream->isRunning();
    }

    OSStatus stopTap(TapID tap, IOProcID proc) override {
        std::unique_ptr<CaptureStream> stream;
        {
            std::lock_guard guard(mutex_);
            const auto found = taps_.find(tap);
            if (found == taps_.end()) return PA_ERR_NOENTITY;
            const auto procFound = found->second.procs.find(proc);
            if (procFound == found->second.procs.end()) return PA_ERR_NOENTITY;
            stream = std::move(procFound->second.stream);
        }
        return 0;  // the stream closes here, outside the lock
    }

    OSStatus destroyTapIOProc(TapID tap, IOProcID proc) override {
        Proc removed;
        {
            std::lock_guard guard(mutex_);
            const auto found = taps_.find(tap);
            if (found == taps_.end()) return PA_ERR_NOENTITY;
            const auto procFound = found->second.procs.find(proc);
            if (procFound == found->second.procs.end()) return PA_ERR_NOENTITY;
            removed = std::move(procFound->second);
            found->second.procs.erase(procFound);
        }
        return 0;
    }

    OSStatus destroyTap(TapID tap) override {
        Tap removed;
        {
            std::lock_guard guard(mutex_);
            const auto found = taps_.find(tap);
            if (found == taps_.end()) return PA_ERR_NOENTITY;
            removed = std::move(found->second);
            taps_.erase(found);
        }
        return 0;
    }

private:
    // About 10 ms per buffer, as an output device's I/O cycle would deliver.
    static constexpr double promptTapSeconds = 0.01;

    static std::uint32_t tapFrames(std::uint32_t rate, double seconds) {
        return std::max<std::uint32_t>(64, std::uint32_t(double(rate) * seconds));
    }

    struct Proc {
        std::shared_ptr<IOBlock> block;
        std::unique_ptr<CaptureStream> stream;
    };
    struct Tap {
        std::string name;
        SinkMonitor monitor;
        std::map<IOProcID, Proc> procs;
    };

    const std::optional<std::string> server_;
    std::mutex mutex_;  // guards the fields below
    std::map<TapID, Tap> taps_;
    std::uint64_t nextID_ = 1;
};

// What the output layer reads of one sink.
struct SinkQueryAll {
    Connection* connection;
    std::vector<OutputDevice> devices;
    bool failed = false;
};

void collectOutputDevice(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* query = static_cast<SinkQueryAll*>(userdata);
    if (eol < 0) query->failed = true;
    if (eol == 0 && info) {
        OutputDevice device;
        device.id = info->name ? info->name : "";
        device.objectID = info->index;
        device.name = info->description ? info->description : "";
        std::map<std::string, std::string> properties;
        for (const char* key : {"device.bus", "device.form_factor", "device.string"}) {
            if (const char* value = pa_proplist_gets(info->proplist, key)) properties[key] = value;
        }
        device.transport = transportFrom(info->driver ? info->driver : "", properties);
        if (info->active_port && info->active_port->name) {
            std::string port = info->active_port->name;
            std::transform(port.begin(), port.end(), port.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            if (port.find("headphone") != std::string::npos) device.dataSource = dataSourceHeadphones;
        }
        device.latencySeconds = double(info->configured_latency) / 1e6;
        query->devices.push_back(std::move(device));
    }
    if (eol != 0) query->connection->signal();
}

struct SinkInputQuery {
    Connection* connection;
    std::vector<PlayingProcess> processes;
    bool failed = false;
};

void collectSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* query = static_cast<SinkInputQuery*>(userdata);
    if (eol < 0) query->failed = true;
    if (eol == 0 && info) {
        const char* pidText = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        char* end = nullptr;
        const long pid = pidText ? std::strtol(pidText, &end, 10) : 0;
        // A stream without a process id (or a malformed one) belongs to no process we can name.
        if (pidText && end && *end == '\0' && pid > 0 && pid <= 0x7fffffff) {
            auto found = std::find_if(query->processes.begin(), query->processes.end(),
                                      [&](const PlayingProcess& process) { return process.pid == pid; });
            if (found == query->processes.end()) {
                PlayingProcess process;
                process.pid = std::int32_t(pid);
                if (const char* name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME)) process.applicationName = name;
                if (const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)) {
                    process.binary = binary;
                }
                query->processes.push_back(std::move(process));
                found = std::prev(query->processes.end());
            }
            if (!info->corked) found->runsOutput = true;
            if (std::find(found->devices.begin(), found->devices.end(), info->sink) == found->devices.end()) {
                found->devices.push_back(info->sink);
            }
        }
    }
    if (eol != 0) query->connection->signal();
}

class SoundServerOutputs final : public OutputHardware {
public:
    explicit SoundServerOutputs(std::optional<std::string> server) : server_(std::move(server)) {}

    std::expected<std::vector<OutputDevice>, OSStatus> outputDevices() override {
        return withQuery([](Connection& connection) -> std::expected<std::vector<OutputDevice>, OSStatus> {
            ServerQuery server{&connection, std::nullopt, std::nullopt};
            if (!connection.await(pa_context_get_server_info(connection.context(), &collectServer, &server))) {
                return std::unexpected(status(pa_context_errno(connection.context())));
            }
            SinkQueryAll query{&connection, {}, false};
            if (!connection.await(pa_context_get_sink_info_list(connection.context(), &collectOutputDevice, &query)) ||
                query.failed) {
                return std::unexpected(status(pa_context_errno(connection.context())));
            }
            for (auto& device : query.devices) device.isDefault = server.defaultSink && device.id == *server.defaultSink;
            return std::move(query.devices);
        });
    }

    std::expected<std::vector<PlayingProcess>, OSStatus> playingProcesses() override {
        return withQuery([](Connection& connection) -> std::expected<std::vector<PlayingProcess>, OSStatus> {
            SinkInputQuery query{&connection, {}, false};
            if (!connection.await(pa_context_get_sink_input_info_list(connection.context(), &collectSinkInput, &query)) ||
                query.failed) {
                return std::unexpected(status(pa_context_errno(connection.context())));
            }
            return std::move(query.processes);
        });
    }

private:
    template <class Body>
    auto withQuery(Body&& body) -> decltype(body(std::declval<Connection&>())) {
        return query_.run(std::forward<Body>(body));
    }

    const std::optional<std::string> server_;
    QueryConnection query_{server_};
};

}  // namespace

OutputHardware& OutputHardware::system() {
    static SoundServerOutputs* hardware = new SoundServerOutputs(std::nullopt);
    return *hardware;
}

std::unique_ptr<OutputHardware> makeSoundServerOutputs(std::optional<std::string> server) {
    return std::make_unique<SoundServerOutputs>(std::move(server));
}

AudioHardware& AudioHardware::system() {
    static SoundServerHardware* hardware = new SoundServerHardware(std::nullopt);
    return *hardware;
}

std::unique_ptr<AudioHardware> makeSoundServerHardware(std::optional<std::string> server) {
    return std::make_unique<SoundServerHardware>(std::move(server));
}

std::uint64_t captureLatencyMicros(std::uint64_t reading, bool negative, std::uint64_t sourceConfigured,
                                   std::uint64_t sourceReported, std::uint64_t transport, std::uint64_t buffered) {
    if (negative) return buffered;
    return std::max(buffered, std::min(reading, std::max(sourceConfigured, sourceReported) + transport + buffered));
}

}  // namespace burlix::audio

namespace burlix::audio {

OutputTapHardware& OutputTapHardware::system() {
    static SoundServerOutputTap* hardware = new SoundServerOutputTap(std::nullopt);
    return *hardware;
}

std::size_t capturePieceCount(std::size_t deliveredFrames, std::size_t fragmentFrames) {
    const std::size_t fragment = std::max<std::size_t>(1, fragmentFrames);
    return (deliveredFrames + fragment - 1) / fragment;
}

std::size_t capturePieceFrames(std::size_t deliveredFrames, std::size_t fragmentFrames, std::size_t index) {
    const std::size_t pieces = capturePieceCount(deliveredFrames, fragmentFrames);
    if (index >= pieces) return 0;
    return deliveredFrames / pieces + (index < deliveredFrames % pieces ? 1 : 0);
}

std::unique_ptr<OutputTapHardware> makeSoundServerOutputTap(std::optional<std::string> server) {
    return std::make_unique<SoundServerOutputTap>(std::move(server));
}

}  // namespace burlix::audio
