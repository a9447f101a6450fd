// Raised priorities for threads that may not raise their own, as in a desktop session: they ask
// the desktop's RealtimeKit service (a stand-in on a private bus here, which answers as the
// service does), and where nothing grants it the log says so once.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/RealtimeKit.h"
#include "tests/support/CheckoutPaths.h"
#include "tests/support/PipedProcess.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace realtime_kit_tests {
namespace {

namespace fs = std::filesystem;

// A message bus of the test's own: dbus-daemon with a configuration that lets anyone own any name
// and call anything, listening in `folder`; stopped by its PID.
class PrivateBus {
public:
    explicit PrivateBus(const fs::path& folder) : daemon_(arguments(folder)) {
        address_ = daemon_.readLine().value_or("");
    }
    const std::string& address() const { return address_; }

private:
    static std::vector<std::string> arguments(const fs::path& folder) {
        fs::create_directories(folder);
        test::writeFile(folder / "bus.conf", "<busconfig><type>session</type><listen>unix:dir=" + folder.string() +
                                                 "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
        return {"/usr/bin/dbus-daemon", "--config-file=" + (folder / "bus.conf").string(), "--nofork", "--nopidfile",
                "--nosyslog", "--print-address=1"};
    }

    test::PipedProcess daemon_;
    std::string address_;
};

// The stand-in service on `bus`, granting or refusing, once it owns the service's name.
std::unique_ptr<test::PipedProcess> startService(const PrivateBus& bus, const std::string& mode, int minNice) {
    auto service = std::make_unique<test::PipedProcess>(
        std::vector<std::string>{test::realtimeKitStandInProgram().string(), bus.address(), mode, std::to_string(minNice)});
    EXPECT_EQ(service->readLine(), "ready");
    return service;
}

// A thread named `name` that may not raise its own priority: its CAP_SYS_NICE is dropped (a
// capability belongs to one thread) and the process's RLIMIT_NICE is 0. It asks to be preferred
// as the audio threads do, then waits until the object goes.
class ThreadWithoutTheRight {
public:
    explicit ThreadWithoutTheRight(std::string name) {
        std::promise<pid_t> started;
        auto id = started.get_future();
        thread_ = std::thread([this, name = std::move(name), started = std::move(started)]() mutable {
            ::pthread_setname_np(::pthread_self(), name.c_str());
            const bool dropped = dropRightToRaise();
            raisedItself_ = preferCurrentThread(audioThreadPreference);
            started.set_value(dropped ? pid_t(::syscall(SYS_gettid)) : -1);
            release_.get_future().wait();
        });
        id_ = id.get();
    }
    ~ThreadWithoutTheRight() {
        release_.set_value();
        thread_.join();
    }

    pid_t id() const { return id_; }  // -1 when the right could not be dropped
    bool raisedItself() const { return raisedItself_; }

private:
    static bool dropRightToRaise() {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NICE, &limit) != 0) return false;
        limit.rlim_cur = 0;
        if (::setrlimit(RLIMIT_NICE, &limit) != 0) return false;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        if (::syscall(SYS_capget, &header, data) != 0) return false;
        data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
        return ::syscall(SYS_capset, &header, data) == 0;
    }

    std::promise<void> release_;
    std::thread thread_;
    pid_t id_ = -1;
    bool raisedItself_ = true;
};

// The level an audio thread asks for: `audioThreadPreference` below the process's nice value.
int preferredLevel() { return std::max(-20, ::getpriority(PRIO_PROCESS, 0) - audioThreadPreference); }

class RealtimeKitTest : public ::testing::Test {
protected:
    void TearDown() override {
        RealtimeKit::waitForRequests();
        RealtimeKit::busAddress.clear();
    }
    test::TempDir temp{"realtimekit"};
};

// The request names this process, the asking thread and its level, or the lowest level the
// service grants (MinNiceLevel); the thread then runs at it, and nothing is logged.
TEST_F(RealtimeKitTest, AThreadThatMayNotRaiseItselfIsRaisedByTheService) {
    struct Case {
        const char* name;
        int minNice;
        int granted;
    };
    const Case cases[] = {
        {"the level asked", -15, std::max(-15, preferredLevel())},
        {"the service's lowest", preferredLevel() + 3, preferredLevel() + 3},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateBus bus(temp.path() / std::to_string(++row));
        RealtimeKit::busAddress = bus.address();
        auto service = startService(bus, "grant", c.minNice);
        Log::Capture capture;
        ThreadWithoutTheRight asking("audio-asking");
        ASSERT_NE(asking.id(), -1) << "the thread's right to raise its priority could not be dropped";
        EXPECT_FALSE(asking.raisedItself());
        EXPECT_EQ(service->readLine(), "MakeThreadHighPriorityWithPID " + std::to_string(::getpid()) + " " +
                                           std::to_string(asking.id()) + " " + std::to_string(c.granted));
        RealtimeKit::waitForRequests();
        // The stand-in sets the level as the service does: as root (CI), as the service runs.
        if (::geteuid() != 0) continue;
        EXPECT_EQ(::getpriority(PRIO_PROCESS, id_t(asking.id())), c.granted);
        EXPECT_TRUE(capture.lines().empty());
    }
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in may set a thread's level only as root";
}

// Where nothing grants a raised priority, a line says so and names every thread refused: the
// threads that ask together share one line, and one answered after a line was written brings a
// line naming them all.
struct Refusal {
    const char* name;
    const char* service;  // the stand-in's mode; none: no service on the bus
    bool gdbus;           // whether gdbus is found
    const char* reason;
};

class RealtimeKitRefusalTest : public RealtimeKitTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RealtimeKitRefusalTest, NamesEveryThreadThatWasNotRaised) {
    const Refusal& c = GetParam();
    PrivateBus bus(temp.path() / "bus");
    RealtimeKit::busAddress = bus.address();
    std::unique_ptr<test::PipedProcess> service;
    if (c.service != nullptr) service = startService(bus, c.service, -15);
    std::optional<test::OwnPath> noTools;
    if (!c.gdbus) noTools.emplace(temp.path() / "no-tools");
    Log::Capture capture;
    {
        ThreadWithoutTheRight first("audio-first"), second("audio-second");
        ASSERT_NE(first.id(), -1) << "the thread's right to raise its priority could not be dropped";
        RealtimeKit::waitForRequests();
        EXPECT_EQ(::getpriority(PRIO_PROCESS, id_t(first.id())), ::getpriority(PRIO_PROCESS, 0));
        EXPECT_EQ(::getpriority(PRIO_PROCESS, id_t(second.id())), ::getpriority(PRIO_PROCESS, 0));
        // The same name asking again (a capture thread of a device opened anew) says nothing new.
        ThreadWithoutTheRight again("audio-first");
        RealtimeKit::waitForRequests();
    }
    const std::string tail = " level=" + std::to_string(preferredLevel()) + " reason=" + c.reason;
    const auto lines = capture.lines();
    // Whether the second thread asked before the first was answered is the scheduler's choice.
    const std::vector<std::string> together{"[Burlix] thread-priority-not-raised threads=audio-first,audio-second" + tail};
    const std::vector<std::string> apart{"[Burlix] thread-priority-not-raised threads=audio-first" + tail,
                                         together.front()};
    EXPECT_TRUE(lines == together || lines == apart) << testing::PrintToString(lines);
}

INSTANTIATE_TEST_SUITE_P(Refusals, RealtimeKitRefusalTest,
                         ::testing::Values(Refusal{"refused", "refuse", true, "refused"},
                                           Refusal{"no_service", nullptr, true, "no-service"},
                                           Refusal{"no_gdbus", "grant", false, "gdbus-missing"}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace realtime_kit_tests
}  // namespace burlix
