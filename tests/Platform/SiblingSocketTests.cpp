// Connections to sockets of sibling processes: every check on the socket file is made before a
// connection is attempted, and each refusal names its reason.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "Platform/Sockets.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace sibling_socket_tests {
namespace {

using sockets::SiblingSocketMode;

TEST(SiblingSocket, RefusesBeforeConnectingAndSaysWhy) {
    test::TempDir folder("sibling");
    const auto real = folder / "real.sock";
    auto listener = sockets::bind(sockets::Kind::stream, real, sockets::kernelPathLimit(), 0600);
    ASSERT_TRUE(listener);
    ::fcntl(listener->get(), F_SETFL, O_NONBLOCK);

    struct Case {
        std::string name;
        std::function<std::filesystem::path()> prepare;
        SiblingSocketMode mode;
        int error;  // 0: connected
    };
    const std::vector<Case> cases{
        {"private socket", [&] { return real; }, SiblingSocketMode::privateOnly, 0},
        {"missing", [&] { return folder / "none.sock"; }, SiblingSocketMode::privateOnly, ENOENT},
        {"symbolic link",
         [&] {
             std::filesystem::create_symlink(real, folder / "link.sock");
             return folder / "link.sock";
         },
         SiblingSocketMode::noForeignWriters, ENOTSOCK},
        {"plain file",
         [&] {
             test::writeFile(folder / "file", "");
             ::chmod((folder / "file").c_str(), 0600);
             return folder / "file";
         },
         SiblingSocketMode::noForeignWriters, ENOTSOCK},
        {"group may read", [&] { ::chmod(real.c_str(), 0640); return real; }, SiblingSocketMode::privateOnly, EACCES},
        {"others may read", [&] { ::chmod(real.c_str(), 0644); return real; }, SiblingSocketMode::noForeignWriters, 0},
        {"group may write", [&] { ::chmod(real.c_str(), 0660); return real; }, SiblingSocketMode::noForeignWriters,
         EACCES},
        {"over the caller's limit", [&] { ::chmod(real.c_str(), 0600); return real; }, SiblingSocketMode::privateOnly,
         ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        const auto path = c.prepare();
        const std::size_t limit = c.name == "over the caller's limit" ? path.native().size() - 1 : 103;
        const auto connection = sockets::connectToSibling(path, limit, c.mode);
        EXPECT_EQ(connection ? 0 : connection.error().code, c.error) << c.name;
        const bool accepted = sockets::accept(listener->get()).has_value();
        EXPECT_EQ(accepted, c.error == 0) << c.name << ": a refused path must not be connected to";
        if (connection) {
            EXPECT_NE(::fcntl(connection->get(), F_GETFL) & O_NONBLOCK, 0) << c.name;
            EXPECT_NE(::fcntl(connection->get(), F_GETFD) & FD_CLOEXEC, 0) << c.name;
        }
    }

    if (::geteuid() != 0) GTEST_SKIP() << "a foreign owner needs root";
    ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
    const auto foreign = sockets::connectToSibling(real, 103, SiblingSocketMode::privateOnly);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().code, EPERM);
    EXPECT_FALSE(sockets::accept(listener->get()).has_value());
}

}  // namespace
}  // namespace sibling_socket_tests
}  // namespace burlix
