// The real program started without a display: the exit codes of start-up and the forwarding of a second launch.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <sstream>

#include "program_util.hpp"
#include "shell/single_instance.hpp"

using namespace pellax_test;

namespace {

// Starts the real binary with no display and judges it by its exit code: 101 when it gets as far
// as the missing display, 4 when the start-up guard stays taken, 0 when another instance took the
// launch over. The tests play that other instance: hold_guard locks the guard file, listen_forward
// binds the forwarding socket, and receive reads the frame the child sends. Both must be in place
// before the child starts, or it goes past the guard.
constexpr const char* ID = "ch.tessaverde.vannodore.pellax";

struct Launch : ::testing::Test {
    TempDir tmp;
    Env env;
    fs::path run = tmp / "run";
    fs::path log = tmp / "out.log";
    void SetUp() override {
        // Env copies this process's environment, so the display of a session running the tests has
        // to be removed here. private_folders also creates `run`, which the lock file and the
        // socket need.
        env.private_folders(tmp.path()).unset("DISPLAY").unset("WAYLAND_DISPLAY").set("GDK_BACKEND", "x11");
    }
    Child start(std::vector<std::string> extra = {}, std::optional<fs::path> cwd = std::nullopt) {
        std::vector<std::string> argv = {(desktop_bin() / "vannodore-pellax").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return Child(argv, env, log, cwd);
    }
    // Holds the start-up guard as a running instance would.
    int hold_guard() {
        // The lock belongs to the open file, so a descriptor inherited by the child would keep it
        // held after the test closes its own; O_CLOEXEC prevents that.
        const int fd = open((run / (std::string(ID) + "-startup-guard.lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                            0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        return fd;
    }
    // Listens where a running instance takes forwarded launches.
    int listen_forward() {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string p = (run / (std::string(ID) + "-siw.sock")).string();
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd, 4), 0);
        return fd;
    }
    // Accepts one connection and reads until the peer stops sending for a moment.
    static std::string receive(int listen_fd, int* conn_out) {
        // On a timeout the result is empty and conn_out stays untouched. Otherwise the connection
        // is left open for the caller, who decides whether to answer.
        pollfd p{listen_fd, POLLIN, 0};
        const auto limit = pellax_testing::scaled(std::chrono::milliseconds(30000));
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
        const int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        std::string got;
        char buf[4096];
        pollfd q{c, POLLIN, 0};
        while (poll(&q, 1, 1000) == 1) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
            // The header is 8 bytes, a tag and then the payload length: with a length of 20 the
            // frame is complete at 28 bytes, and reading ends without waiting for a second of
            // silence.
            if (got.size() >= 8) {
                std::uint32_t len = 0;
                std::memcpy(&len, got.data() + 4, 4);
                if (got.size() >= 8 + len) break;
            }
        }
        *conn_out = c;
        return got;
    }
};

TEST_F(Launch, WithoutADisplayItEndsWith101AndSaysWhy) {
    Child c = start();
    EXPECT_EQ(c.wait(60s), 101);
    EXPECT_NE(read_file(log).find("failed to set up the application"), std::string::npos) << read_file(log);
}

TEST_F(Launch, AGuardHeldForFiveSecondsEndsWith4AndWritesNothing) {
    const int guard = hold_guard();
    const auto t0 = std::chrono::steady_clock::now();
    Child c = start();
    EXPECT_EQ(c.wait(60s), 4);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(read_file(log), "");
    close(guard);
}

TEST_F(Launch, AGuardFreedWhileWaitingLetsTheLaunchGoOn) {
    const int guard = hold_guard();
    Child c = start();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(c.running());
    close(guard);  // as when the first instance ends
    EXPECT_EQ(c.wait(60s), 101);  // past the guard; no display to go further
}

TEST_F(Launch, TheSoftLimitOfOpenFilesIsRaisedToTheHardLimit) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to tell";
    const rlimit low{256, lim.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);  // the child starts from this
    const int guard = hold_guard();                // keeps the program waiting where it can be read
    Child c = start();
    // Puts back this process's own limit; the child keeps the one it inherited at the spawn.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    // "Max open files   <soft>   <hard>   files"
    auto limits = [&] {
        const std::string text = read_file("/proc/" + std::to_string(c.pid()) + "/limits");
        const auto at = text.find("Max open files");
        if (at == std::string::npos) return std::pair<std::string, std::string>{};
        // 14 is the length of "Max open files"; the rest of the line is split at the blanks into
        // soft and hard.
        std::istringstream line(text.substr(at + 14, text.find('\n', at) - at - 14));
        std::pair<std::string, std::string> out;
        line >> out.first >> out.second;
        return out;
    };
    const std::string hard = std::to_string(lim.rlim_max);
    // Four seconds, before scaling, stay below the five the program waits for the guard, after
    // which its /proc entry would be gone.
    EXPECT_TRUE(eventually([&] { return limits() == std::pair{hard, hard}; }, 4s))
        << limits().first << " " << limits().second;
    close(guard);
    EXPECT_EQ(c.wait(60s), 101);
}

TEST_F(Launch, ASecondLaunchIsForwardedWithItsFolderAndArgumentsAndEndsWith0) {
    const int guard = hold_guard();
    const int server = listen_forward();
    const fs::path cwd = tmp / "launch dir";
    fs::create_directories(cwd);
    Child c = start({"a|b", "two words"}, cwd);
    int conn = -1;
    const std::string frame = receive(server, &conn);
    const std::string exe = (desktop_bin() / "vannodore-pellax").string();
    // The fields are joined with |, and a | inside an argument goes out as it is, so "a|b" is not
    // escaped.
    const std::string text = cwd.string() + "|" + exe + "|a|b|two words";
    ASSERT_GE(frame.size(), 8u);
    std::uint32_t tag = 0, len = 0;
    std::memcpy(&tag, frame.data(), 4);
    std::memcpy(&len, frame.data() + 4, 4);
    EXPECT_EQ(tag, 1542u);
    EXPECT_EQ(len, text.size() + 1);  // the NUL counts
    EXPECT_EQ(frame.substr(8), text + std::string(1, '\0'));
    const char ack = 1;
    // One byte from the instance ends the child's wait. MSG_NOSIGNAL turns a peer that has already
    // gone into an error instead of a SIGPIPE that would end the test program.
    send(conn, &ack, 1, MSG_NOSIGNAL);
    EXPECT_EQ(c.wait(30s), 0);
    close(conn);
    close(server);
    close(guard);
}

TEST_F(Launch, AnInstanceThatNeverAnswersHoldsTheLaunchAtMostThreeSeconds) {
    const int guard = hold_guard();
    const int server = listen_forward();
    const auto t0 = std::chrono::steady_clock::now();
    Child c = start();
    int conn = -1;
    // The frame is read but no byte is sent back. conn stays open until the child has ended, so
    // the child waits for an answer rather than seeing a closed connection.
    EXPECT_FALSE(receive(server, &conn).empty());
    EXPECT_EQ(c.wait(30s), 0);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, pellax_testing::scaled(20s));
    close(conn);
    close(server);
    close(guard);
}

TEST_F(Launch, ALaunchFromADeletedFolderForwardsAnEmptyFolder) {
    const int guard = hold_guard();
    const int server = listen_forward();
    const fs::path gone = tmp / "gone";
    fs::create_directories(gone);
    // The child changes into the folder, which is removed before it reads it.
    const std::string exe = (desktop_bin() / "vannodore-pellax").string();
    // sh takes the word after the script as $0, so the folder is $1 and the program $2. exec keeps
    // the process id, so wait sees the exit code of the program and not of a shell.
    Child c({"/bin/sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\"", "sh", gone.string(), exe}, env, log);
    int conn = -1;
    const std::string frame = receive(server, &conn);
    ASSERT_GE(frame.size(), 9u);
    // The folder field is empty but its separator stays, so the text starts with |.
    EXPECT_EQ(frame.substr(8), "|" + exe + std::string(1, '\0'));
    const char ack = 1;
    send(conn, &ack, 1, MSG_NOSIGNAL);
    EXPECT_EQ(c.wait(30s), 0);
    close(conn);
    close(server);
    close(guard);
}

}  // namespace
