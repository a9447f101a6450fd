#pragma once
// The audio hardware layer: input devices, the default input device and its changes, device
// formats and I/O buffer sizes, and an input I/O procedure that hands every captured buffer to a
// block on the device's own I/O thread, stamped with the uptime of its first frame.
//
// `AudioHardware` is the interface the application's audio code calls; tests replace it with a
// fake. The real one (`AudioHardware::system()`) talks to the sound server through libpulse:
// - a device is a source that is not a monitor of a sink: its identifier is the source index
//   plus 1 (0 names no device), its unique identifier the source name, its name the source
//   description;
// - the input format is the source's rate and channels, in the source's sample format when that
//   is s16le, s32le or float32le, else float32le;
// - the "device buffer size" is a per-device value kept by the layer (the server has none);
//   starting a device asks the server for that many frames per fragment;
// - the I/O thread is one threaded main loop per started device; the time stamp of a buffer is
//   CLOCK_MONOTONIC minus the stream's latency at its first frame (as far as the source and the
//   stream can hold, see `captureLatencyMicros`), and is marked invalid when the server has no
//   timing yet;
// - property listeners call back on the given executor: the default input device when the
//   server's default source changes, the format of a device when its sample format, rate,
//   channel count or channel map changes (nothing else about a source counts as a change), the
//   device list when a source is added or removed, the server connection when the server goes
//   away and when it answers again. A listener outlives a restart of the server: its connection
//   is made again as soon as the server answers (tried every 200 ms for 30 s, then every 2 s),
//   and what may have changed meanwhile is told (the device list and the outputs always, a
//   default or a format when it differs). A started input stream does not come back by itself:
//   the server connection's listener tells its owner to start it anew.
// Where no sound server answers, every operation fails at once with a non-zero status.
//
// Thread safety: every member may be called from any thread, except that `stopDevice`,
// `destroyIOProc` and `removeListener` must not be called from the I/O block or a listener's own
// connection thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Dispatch.h"

namespace burlix::audio {

using DeviceID = std::uint32_t;  // 0: no device (the unknown object)
using OSStatus = std::int32_t;   // 0: success
using IOProcID = std::uint64_t;  // 0: no procedure
using ListenerID = std::uint64_t;

inline constexpr DeviceID unknownDevice = 0;
inline constexpr DeviceID systemObject = 1u << 31;  // the object of system-wide properties

// A four-character code as one 32-bit value, first character in the high byte.
constexpr std::uint32_t fourCharCode(const char (&text)[5]) {
    return (std::uint32_t(std::uint8_t(text[0])) << 24) | (std::uint32_t(std::uint8_t(text[1])) << 16) |
           (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
}

inline constexpr std::uint32_t formatLinearPCM = fourCharCode("lpcm");
inline constexpr std::uint32_t formatFlagIsFloat = 0x1;
inline constexpr std::uint32_t formatFlagIsBigEndian = 0x2;
inline constexpr std::uint32_t formatFlagIsSignedInteger = 0x4;
inline constexpr std::uint32_t formatFlagIsPacked = 0x8;
inline constexpr std::uint32_t formatFlagIsNonInterleaved = 0x20;

// Transport types of a device.
namespace transport {
inline constexpr std::uint32_t builtIn = fourCharCode("bltn");
inline constexpr std::uint32_t usb = fourCharCode("usb ");
inline constexpr std::uint32_t bluetooth = fourCharCode("blue");
inline constexpr std::uint32_t bluetoothLE = fourCharCode("blea");
inline constexpr std::uint32_t aggregate = fourCharCode("grup");
inline constexpr std::uint32_t isVirtual = fourCharCode("virt");
inline constexpr std::uint32_t thunderbolt = fourCharCode("thun");
inline constexpr std::uint32_t hdmi = fourCharCode("hdmi");
inline constexpr std::uint32_t airPlay = fourCharCode("airp");
inline constexpr std::uint32_t continuityWired = fourCharCode("ccwd");
inline constexpr std::uint32_t continuityWireless = fourCharCode("ccwl");
inline constexpr std::uint32_t unknown = fourCharCode("????");
}  // namespace transport

// A stream description: what one frame of a device's input looks like.
struct StreamFormat {
    double sampleRate = 0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;

    bool operator==(const StreamFormat&) const = default;
};

struct ValueRange {
    double minimum = 0;
    double maximum = 0;
};

// One buffer of an input buffer list: `byteSize` bytes at `data` (may be null).
struct InputBuffer {
    const void* data = nullptr;
    std::size_t byteSize = 0;
    std::uint32_t channels = 0;
};

// When the buffer's first frame was captured, in nanoseconds of uptime (CLOCK_MONOTONIC).
struct TimeStamp {
    bool hostTimeValid = false;
    std::uint64_t hostTimeNanos = 0;
};

// Called on the device's I/O thread once per captured buffer list.
using IOBlock = std::function<void(std::span<const InputBuffer> buffers, const TimeStamp& inputTime)>;

enum class StringProperty { deviceUID, modelUID, name, manufacturer };

// Properties that can be watched.
enum class WatchedProperty {
    defaultInputDevice,  // on `systemObject`
    nominalSampleRate,   // on a device
    inputStreamFormat,   // on a device
    deviceList,          // on `systemObject`: a device was added or removed
    outputs,             // on `systemObject`: an output device, a playing stream or the server changed
    serverConnection,    // on `systemObject`: the sound server went away, or answers again after that
};

class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    // The default input device, or the unknown device when there is none.
    virtual std::expected<DeviceID, OSStatus> defaultInputDevice() = 0;
    // Makes `device` the system's default input (the server's default source); 0 when the
    // server accepted it. A monitor, the unknown device or a vanished one is refused.
    virtual OSStatus setDefaultInputDevice(DeviceID device) = 0;
    // Every device, in the order the system lists them.
    virtual std::expected<std::vector<DeviceID>, OSStatus> devices() = 0;
    // How many input streams the device has (0 for an output-only device or a monitor).
    virtual std::expected<std::uint32_t, OSStatus> inputStreamCount(DeviceID device) = 0;
    virtual std::expected<std::string, OSStatus> stringProperty(DeviceID device, StringProperty property) = 0;
    virtual std::expected<std::uint32_t, OSStatus> transportType(DeviceID device) = 0;

    virtual std::expected<std::uint32_t, OSStatus> bufferFrameSize(DeviceID device) = 0;
    virtual OSStatus setBufferFrameSize(DeviceID device, std::uint32_t frames) = 0;
    virtual std::expected<ValueRange, OSStatus> bufferFrameSizeRange(DeviceID device) = 0;
    virtual std::expected<StreamFormat, OSStatus> inputStreamFormat(DeviceID device) = 0;

    // An I/O procedure: created, started, stopped and destroyed by its owner. The block runs on
    // the device's I/O thread between start and stop; after `stopDevice` returns it runs no more.
    virtual std::expected<IOProcID, OSStatus> createIOProc(DeviceID device, IOBlock block) = 0;
    virtual OSStatus startDevice(DeviceID device, IOProcID proc) = 0;
    virtual OSStatus stopDevice(DeviceID device, IOProcID proc) = 0;
    virtual OSStatus destroyIOProc(DeviceID device, IOProcID proc) = 0;
    // Whether a started procedure's stream still runs: false once the sound server or the device
    // ended it (it delivers nothing more until started anew) or when it is not started. Hardware
    // that cannot tell answers true. Not from the I/O block.
    virtual bool isRunning(DeviceID, IOProcID) { return true; }

    // Calls `onChange` on `queue` once per change of the property. After `removeListener`
    // returns no new call is posted.
    virtual std::expected<ListenerID, OSStatus> addListener(DeviceID object, WatchedProperty property,
                                                            std::shared_ptr<Executor> queue,
                                                            std::function<void()> onChange) = 0;
    virtual OSStatus removeListener(ListenerID listener) = 0;

    // The process-wide sound server connection (the default server of the environment).
    static AudioHardware& system();
};

// A layer on the sound server at `server` (a libpulse server string such as "unix:/path"), or
// the environment's default server when absent.
std::unique_ptr<AudioHardware> makeSoundServerHardware(std::optional<std::string> server);

// Seconds of uptime of a host time.
inline double hostTimeSeconds(std::uint64_t nanos) { return double(nanos) / 1'000'000'000.0; }

// The latency (microseconds) a captured buffer is stamped with: the server's reading (below zero
// when `negative`), but never more than can lie between the source and the buffer's first frame:
// what the source may hold (its configured latency, or the latency it last reported when larger),
// what is in transit and what waits in the stream's own buffer. For about a second after a source
// starts delivering (a pipe source fed only now) the server's interpolated reading still follows
// the source's idle clock and says more than half a second too much: every sound would be dated
// that much too early, and none would line up with the output it echoes.
// Nor is it ever less than what waits in the stream's own buffer: all of that was captured
// before now. A source that delivers faster than its clock runs (a pipe fed in bursts after a
// stall, a source whose stream has just been opened again) makes the interpolated reading fall
// below that, even below zero (by more than half a second): every frame would be dated in the
// future. Pure.
std::uint64_t captureLatencyMicros(std::uint64_t reading, bool negative, std::uint64_t sourceConfigured,
                                   std::uint64_t sourceReported, std::uint64_t transport, std::uint64_t buffered);

// How many frames of a delivery of `deliveredFrames` go into its piece `index`: a delivery is
// cut into the fewest pieces of at most `fragmentFrames` (at least one frame), all of one size
// but for one frame more in the first ones. A server that hands over 1.25 fragments at once then
// gives two equal buffers, not a full one and a stub, so the buffer size the program sees stays
// put while deliveries keep their size, and no frame waits for a later delivery. Pure.
std::size_t capturePieceCount(std::size_t deliveredFrames, std::size_t fragmentFrames);
std::size_t capturePieceFrames(std::size_t deliveredFrames, std::size_t fragmentFrames, std::size_t index);

// --- The output tap: what the computer itself is playing ---
//
// On the sound server a tap is a record stream on the monitor of the default sink, float32 at
// the sink's rate and channels, named as the tap was named. A monitor carries everything the sink
// plays, this program's own sound included: it cannot leave one program out. `createTap` fixes
// the sink (the default one at that moment); the block runs on the stream's own I/O thread with
// the same time stamps as an input procedure. Where no sound server answers, or there is no
// default sink, `createTap` fails with a non-zero status.
using TapID = std::uint32_t;  // 0: no tap

// The status of an operation the hardware cannot do, such as a tap format it cannot deliver.
inline constexpr OSStatus unsupportedOperationError = OSStatus(fourCharCode("unop"));

// How soon a started tap hands on what was played: `prompt` in buffers of about 10 ms, as an
// output device's I/O cycle would, while the echo guard compares; `relaxed` while nothing plays,
// in buffers of about `relaxedTapSeconds` gathered by the sound server, cut into the prompt
// pieces on arrival, so that the tap wakes ten times a second instead of a hundred.
enum class TapPace { prompt, relaxed };
inline constexpr double relaxedTapSeconds = 0.1;

class OutputTapHardware {
public:
    virtual ~OutputTapHardware() = default;

    virtual std::expected<TapID, OSStatus> createTap(const std::string& name) = 0;
    virtual std::expected<StreamFormat, OSStatus> tapFormat(TapID tap) = 0;
    virtual std::expected<IOProcID, OSStatus> createTapIOProc(TapID tap, IOBlock block) = 0;
    virtual OSStatus startTap(TapID tap, IOProcID proc) = 0;
    // After this returns the block runs no more.
    virtual OSStatus stopTap(TapID tap, IOProcID proc) = 0;
    virtual OSStatus destroyTapIOProc(TapID tap, IOProcID proc) = 0;
    virtual OSStatus destroyTap(TapID tap) = 0;
    // Asks a started procedure's stream for another pace; the buffers keep their form. Hardware
    // that has only one pace ignores it.
    virtual OSStatus setTapPace(TapID, IOProcID, TapPace) { return 0; }
    // Whether a started procedure's stream still runs: false once the sound server ended it (it
    // went away: the stream delivers nothing more, also after the server answers again, until it
    // is started anew on a tap created anew) or when it is not started. Hardware that cannot tell
    // answers true. Not from the block.
    virtual bool isTapRunning(TapID, IOProcID) { return true; }

    // The environment's default sound server.
    static OutputTapHardware& system();
};

std::unique_ptr<OutputTapHardware> makeSoundServerOutputTap(std::optional<std::string> server);

// --- Output devices and the processes that play to them ---
//
// On the sound server an output device is a sink: its unique identifier is the sink name, its
// object identifier the sink index, its name the sink description. The transport follows the sink's
// driver and bus: internal or PCI "bltn", Bluetooth "blue", USB "usb ", HDMI "hdmi", a null or
// other virtual sink "virt", else "????". Its data source is "hdpn" while the active port is a
// headphone port, else none. Its latency is the one the sink is configured to run at (what its
// streams asked for), which stays put while they play; the sink's measured latency, how full its
// buffer is at the moment of asking, differs at every look. A playing process is the set of a
// process's playback streams (sink inputs with one application.process.id): it runs output while
// any of them is not corked, and plays to the sinks of its streams. Changes are watched with
// `AudioHardware::addListener` and `WatchedProperty::outputs`.
struct OutputDevice {
    std::string id;
    std::uint32_t objectID = 0;
    std::string name;
    std::uint32_t transport = transport::unknown;
    std::optional<std::uint32_t> dataSource;
    bool isDefault = false;
    double latencySeconds = 0;

    bool operator==(const OutputDevice&) const = default;
};

inline constexpr std::uint32_t dataSourceHeadphones = fourCharCode("hdpn");

struct PlayingProcess {
    std::int32_t pid = 0;
    bool runsOutput = false;
    std::vector<std::uint32_t> devices;  // object identifiers of the sinks it plays to
    std::string applicationName;         // application.name; empty when none
    std::string binary;                  // application.process.binary; empty when none

    bool operator==(const PlayingProcess&) const = default;
};

class OutputHardware {
public:
    virtual ~OutputHardware() = default;
    // The output devices in the server's order, the default one marked.
    virtual std::expected<std::vector<OutputDevice>, OSStatus> outputDevices() = 0;
    // The processes with playback streams, in the order of their first stream.
    virtual std::expected<std::vector<PlayingProcess>, OSStatus> playingProcesses() = 0;

    // The environment's default sound server.
    static OutputHardware& system();
};

std::unique_ptr<OutputHardware> makeSoundServerOutputs(std::optional<std::string> server);

}  // namespace burlix::audio
