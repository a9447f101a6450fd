#include "Burlix/guards/RoviroContextMonitor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/guards/RoviroContextGuard.h"
#include "Burlix/guards/RoviroContextState.h"
#include "Burlix/guards/RoviroKeyboardMonitor.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/ReadSource.h"
#include "Platform/Sockets.h"

namespace burlix {

namespace {

constexpr double tickSeconds = 0.25;
constexpr double reconnectSeconds = 1;
constexpr double staleSpeechSeconds = 2.5;
constexpr double meetingReadSeconds = 0.5;
constexpr std::size_t monitorSocketPathBytes = 103;
constexpr std::size_t receiveBytes = 4096;
constexpr int receivesPerEvent = 16;
constexpr std::string_view subscription = "{\"op\":\"subscribe\"}\n";

double systemWallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A folder or socket of this user that grants nothing to group or others, checked without
// following a link.
bool isPrivate(const std::filesystem::path& path, mode_t type) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    return status.st_uid == ::geteuid() && (status.st_mode & S_IFMT) == type && (status.st_mode & 077) == 0;
}

}  // namespace

std::shared_ptr<RoviroContextMonitor> RoviroContextMonitor::make(std::weak_ptr<RoviroContextGuard> guard,
                                                                 std::function<double()> clock, Options options,
                                                                 RoviroGuardSettings settings,
                                                                 bool speechConsumerEnabled) {
    return std::shared_ptr<RoviroContextMonitor>(new RoviroContextMonitor(
        std::move(guard), std::move(clock), std::move(options), settings, speechConsumerEnabled));
}

RoviroContextMonitor::RoviroContextMonitor(std::weak_ptr<RoviroContextGuard> guard, std::function<double()> clock,
                                           Options options, RoviroGuardSettings settings, bool speechConsumerEnabled)
    : contextGuard_(std::move(guard)),
      clock_(std::move(clock)),
      options_(std::move(options)),
      settings_(settings),
      speechConsumerEnabled_(speechConsumerEnabled),
      meetingReadAt_(-std::numeric_limits<double>::infinity()) {
    const std::string label = std::string(Bundle::identifier) + ".context-feeds";
    queue_ = options_.target ? std::make_unique<SerialQueue>(label, options_.target) : std::make_unique<SerialQueue>(label);
}

RoviroContextMonitor::~RoviroContextMonitor() {
    // The handlers hold this monitor weakly; they are gone before the queue they run on.
    timer_.reset();
    speechSource_.reset();
    keys_.reset();
    queue_.reset();
}

namespace {

// Runs `work` on the monitor's queue while the monitor exists, charged to "contextFeeds".
template <typename Work>
void onQueue(SerialQueue& queue, std::weak_ptr<RoviroContextMonitor> weak, Work work) {
    queue.async([weak = std::move(weak), work = std::move(work)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        CPULedger::shared().measure(CPULedger::contextFeeds, [&] { work(*self); });
    });
}

}  // namespace

void RoviroContextMonitor::start() {
    onQueue(*queue_, weak_from_this(), [](RoviroContextMonitor& self) {
        if (self.running_ || self.stopped_) return;
        self.running_ = true;
        self.configure();
    });
}

void RoviroContextMonitor::setSettings(const RoviroGuardSettings& settings) {
    onQueue(*queue_, weak_from_this(), [settings](RoviroContextMonitor& self) {
        if (self.stopped_ || settings == self.settings_) return;
        if (settings.speech != self.settings_.speech) self.reconnectAt_ = 0;
        if (settings.meeting != self.settings_.meeting) self.meetingReadAt_ = -std::numeric_limits<double>::infinity();
        self.settings_ = settings;
        if (self.running_) self.configure();
    });
}

void RoviroContextMonitor::setSpeechConsumerEnabled(bool enabled) {
    onQueue(*queue_, weak_from_this(), [enabled](RoviroContextMonitor& self) {
        if (self.stopped_) return;
        self.speechConsumerEnabled_ = enabled;
        self.reconnectAt_ = 0;
        if (self.running_) self.configure();
    });
}

void RoviroContextMonitor::stop() {
    // Holds the monitor until its stop has run: the guard lets go of it before stopping it.
    auto self = shared_from_this();
    queue_->async([self] {
        CPULedger::shared().measure(CPULedger::contextFeeds, [&] {
            self->stopped_ = true;
            self->running_ = false;
            if (self->timer_) self->timer_->cancel();
            self->timer_.reset();
            self->closeLink();
            self->keys_.reset();
        });
    });
}

std::filesystem::path RoviroContextMonitor::socketPath(const std::filesystem::path& home) {
    return home / ".local/share/quennivar/activity/events.sock";
}

std::filesystem::path RoviroContextMonitor::meetingPath(const std::filesystem::path& home) {
    return home / ".local/state/quarnel.json";
}

void RoviroContextMonitor::configure() {
    if (settings_.typing && !keys_) {
        std::weak_ptr<RoviroContextMonitor> weakMonitor = weak_from_this();
        std::weak_ptr<RoviroContextGuard> weakGuard = contextGuard_;
        keys_ = std::make_shared<RoviroKeyboardMonitor>(
            clock_,
            [weakMonitor, weakGuard](const RoviroKeyboardMonitor::Change& change) {
                auto guard = weakGuard.lock();
                auto monitor = weakMonitor.lock();
                if (guard && monitor) guard->update(monitor.get(), change);
            },
            options_.displayName);
        keys_->start();
    } else if (!settings_.typing && keys_) {
        keys_.reset();
    }

    if (!speechWanted()) {
        closeLink();
        speechPID_.reset();
        speechExecutable_.reset();
    }

    const bool needed = settings_.typing || settings_.speech || settings_.meeting || speechConsumerEnabled_;
    if (needed && !timer_) {
        std::weak_ptr<RoviroContextMonitor> weak = weak_from_this();
        timer_ = std::make_unique<Timer>(*queue_, 0, tickSeconds, [weak] {
            if (auto self = weak.lock()) CPULedger::shared().measure(CPULedger::contextFeeds, [&] { self->tick(); });
        });
    } else if (!needed && timer_) {
        timer_->cancel();
        timer_.reset();
    }
}

void RoviroContextMonitor::tick() {
    if (!running_) return;
    const double now = clock_();
    if (speechWanted()) {
        if (speechPID_ && speechExecutable_) {
            const auto path = executablePath(*speechPID_);
            if (!path || *path != *speechExecutable_) {
                speechPID_.reset();
                speechExecutable_.reset();
                change([now](RoviroContextState& state) { state.speechProcessExited(now); });
                disconnectSpeech("Quennivar is not running");
            }
        }
        if (!descriptor_) {
            if (reconnectAt_ <= now) connectSpeech(now);
        } else if (lastSpeechReceipt_ && now - *lastSpeechReceipt_ > staleSpeechSeconds) {
            disconnectSpeech("Quennivar activity stale");
        }
    }
    if (settings_.meeting && now - meetingReadAt_ >= meetingReadSeconds) {
        meetingReadAt_ = now;
        readMeeting(now);
    }
    publish();
}

void RoviroContextMonitor::connectSpeech(double now) {
    reconnectAt_ = now + reconnectSeconds;
    const auto path = socketPath(options_.home);
    if (!isPrivate(path.parent_path(), S_IFDIR) || !isPrivate(path, S_IFSOCK)) {
        setSpeechIssue("Quennivar unavailable");
        return;
    }
    const std::string& bytes = path.native();
    if (bytes.size() > monitorSocketPathBytes) return;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bytes.data(), bytes.size());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;

    const auto peer = sockets::peerCredentials(fd.get());
    std::optional<std::string> executable;
    if (peer && peer->uid == ::geteuid() && peer->pid > 0) executable = executablePath(peer->pid);
    if (!executable || std::filesystem::path(*executable).filename() != "Quennivar") {
        setSpeechIssue("Quennivar socket owner invalid");
        return;
    }
    const auto sent = sockets::send(fd.get(), subscription);
    if (!sent || *sent != subscription.size()) return;

    descriptor_ = std::move(fd);
    ++connection_;
    speechPID_ = peer->pid;
    speechExecutable_ = executable;
    lastSpeechReceipt_ = now;
    lines_ = {};
    change([](RoviroContextState& state) {
        if (!state.settings.speech && !state.speechConsumerEnabled) return;
        state.speechConnected = false;
        state.awaitingSpeechSnapshot = true;
        state.speechIssue = "Quennivar status pending";
    });

    std::weak_ptr<RoviroContextMonitor> weak = weak_from_this();
    const std::uint64_t connection = connection_;
    const std::int32_t pid = peer->pid;
    speechSource_ = std::make_unique<ReadSource>(descriptor_.get(), queue_->executor(), [weak, connection, pid] {
        if (auto self = weak.lock()) {
            CPULedger::shared().measure(CPULedger::contextFeeds, [&] { self->readSpeech(connection, pid); });
        }
    });
}

void RoviroContextMonitor::closeLink() {
    speechSource_.reset();
    descriptor_.reset();
    lastSpeechReceipt_.reset();
    lines_ = {};
}

void RoviroContextMonitor::disconnectSpeech(const std::string& reason) {
    closeLink();
    reconnectAt_ = clock_() + reconnectSeconds;
    setSpeechIssue(reason);
}

void RoviroContextMonitor::setSpeechIssue(const std::string& issue) {
    change([issue](RoviroContextState& state) {
        if (!state.settings.speech && !state.speechConsumerEnabled) return;
        state.speechConnected = false;
        state.speechIssue = issue;
    });
}

void RoviroContextMonitor::readSpeech(std::uint64_t connection, std::int32_t pid) {
    if (!running_ || !speechWanted() || connection != connection_ || !descriptor_) return;
    std::vector<char> buffer(receiveBytes);
    for (int attempt = 0; attempt < receivesPerEvent; ++attempt) {
        const ssize_t received = ::recv(descriptor_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) {
            disconnectSpeech("Quennivar disconnected");
            return;
        }
        auto lines = lines_.append(std::string_view(buffer.data(), static_cast<std::size_t>(received)));
        if (!lines) {
            disconnectSpeech("Quennivar activity exceeded size limit");
            return;
        }
        for (const std::string& line : *lines) {
            const double now = clock_();
            bool kept = false;
            change([&](RoviroContextState& state) { kept = state.receiveSpeech(line, pid, now); });
            if (!kept) {
                disconnectSpeech("Quennivar sent invalid activity");
                return;
            }
            lastSpeechReceipt_ = now;
        }
    }
}

void RoviroContextMonitor::readMeeting(double now) {
    const auto content = readPrivateFile(meetingPath(options_.home), RoviroMeetingPacket::maximumBytes);
    if (content) {
        const double wallNow = options_.wallNow ? options_.wallNow() : systemWallNow();
        change([&](RoviroContextState& state) { state.receiveMeeting(*content, wallNow, now); });
        return;
    }
    change([](RoviroContextState& state) {
        if (state.settings.meeting) state.meetingIssue = "meeting status unavailable";
    });
}

void RoviroContextMonitor::change(const std::function<void(RoviroContextState&)>& apply) {
    // The guard publishes after applying; a replaced or detached monitor changes nothing.
    if (auto guard = contextGuard_.lock()) guard->update(this, apply);
}

void RoviroContextMonitor::publish() {
    if (auto guard = contextGuard_.lock()) guard->publishStatus();
}

std::optional<std::string> RoviroContextMonitor::readPrivateFile(const std::filesystem::path& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return std::nullopt;
    if (status.st_uid != ::geteuid() || !S_ISREG(status.st_mode) || (status.st_mode & 077) != 0) return std::nullopt;
    if (status.st_size <= 0 || static_cast<std::uint64_t>(status.st_size) > limit) return std::nullopt;
    std::string content(limit + 1, '\0');
    ssize_t count = 0;
    do {
        count = ::read(fd.get(), content.data(), content.size());
    } while (count < 0 && errno == EINTR);
    if (count < 1 || static_cast<std::size_t>(count) > limit) return std::nullopt;
    content.resize(static_cast<std::size_t>(count));
    return content;
}

std::optional<std::string> RoviroContextMonitor::executablePath(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::vector<char> buffer(4096);
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0) return std::nullopt;
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    if (const auto zero = path.find('\0'); zero != std::string::npos) path.resize(zero);
    if (path.empty()) return std::nullopt;
    return path;
}

}  // namespace burlix
