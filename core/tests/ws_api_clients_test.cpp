// Independent clients (Debian's python3-websockets, node's ws) against the remote-control harness, which runs
// both servers from a settings folder the way the desktop program does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>

#include "ws_api_test_support.hpp"

// POSIX leaves the declaration of this variable to the program. Child copies the whole list, so a
// spawned program sees the test's own environment plus the extra entries.
extern char** environ;

using namespace ws_test;
namespace fs = std::filesystem;

namespace {

// Without the variable the harness is looked for under the current directory, so a run by hand has
// to start in the build folder.
fs::path build_dir() {
    const char* d = std::getenv("PELLAX_BUILD_DIR");
    return d ? fs::path(d) : fs::path(".");
}

fs::path source_dir() {
    const char* d = std::getenv("PELLAX_SOURCE_DIR");
    return d ? fs::path(d) : fs::path(PELLAX_TEST_SOURCE_DIR);
}

// A child process with its stdin and stdout on pipes; stdout is collected line by line.
class Child {
  public:
    // Starts argv[0] with pipes on its stdin and stdout; stderr stays the test's own. O_CLOEXEC
    // keeps the pipe ends out of the programs spawned here, while the copies made by dup2 on 0 and
    // 1 survive the exec. If a child inherited the write end of its own stdin, closing ours would
    // never give it end of input. For the same reason the parent closes out[1] after the spawn, or
    // the reader would never see end of file.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The extra entries come before the inherited ones, so a lookup that takes the first
        // match, as glibc's getenv does, finds the test's ProgramData even when the environment
        // already has one.
        std::vector<std::string> env_text(extra_env);
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        // The pointers refer into env_text, so they are taken only once that vector is complete:
        // growing it afterwards could move the strings. The list ends with a null pointer, as the
        // spawn call requires.
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        std::vector<std::string> args(argv);
        std::vector<char*> arg_ptrs;
        for (auto& a : args) arg_ptrs.push_back(a.data());
        arg_ptrs.push_back(nullptr);
        // posix_spawn does not search PATH, so argv[0] has to be a path to the program.
        const int rc = ::posix_spawn(&pid_, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << argv[0];
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        // Started in the constructor's body, when the mutex, the condition variable and the line
        // queue that the thread uses are already constructed. The thread owns the read end and
        // closes it.
        reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    }

    // Closing stdin first gives the child end of input and 10 s to leave by itself; then it is
    // killed and waited for again, so no zombie stays. The reader is joined last because it
    // returns only when the write end of the child's stdout is closed.
    ~Child() {
        close_stdin();
        if (pid_ > 0 && !exited_) {
            if (!wait_exit(10s)) {
                ::kill(pid_, SIGKILL);
                wait_exit(10s);
            }
        }
        if (reader_.joinable()) reader_.join();
    }

    void write_line(const std::string& text) {
        const std::string line = text + "\n";
        ASSERT_EQ(::write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // The descriptor is set to -1, so the destructor's call after an earlier one does not close a
    // number that may since belong to something else.
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    // Waits for the first line not seen before that satisfies `match`; lines before it are passed over.
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds limit = patience(20s)) {
        // `match` runs with the mutex held, so it must not call back into this Child. Lines passed
        // over are used up: after "a", "b", "c", a wait for "b" leaves only "c" for the next wait.
        std::unique_lock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            while (next_ < lines_.size()) {
                const std::string& line = lines_[next_++];
                if (match(line)) return line;
            }
            // A line may arrive just as the wait times out or the stream ends, so nullopt is
            // returned only when nothing is left unread; otherwise the loop scans once more. A
            // wake-up without a new line just waits again until the same deadline.
            if (eof_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (next_ >= lines_.size()) return std::nullopt;
            }
        }
    }

    std::string all_output() {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& l : lines_) all += l + "\n";
        return all;
    }

    // Exit code once the child has ended within the limit; -1 otherwise.
    int exit_code(std::chrono::milliseconds limit) { return wait_exit(limit) ? status_ : -1; }
    // With a zero limit this polls once and returns at once. It also reaps a child that has ended,
    // and the status is kept for exit_code.
    bool running() { return !wait_exit(0ms); }

  private:
    // The result is remembered in exited_ because a child can be reaped only once: a second
    // waitpid on it would fail and look like a child still running. The loop tests its deadline at
    // the end, so even a zero limit polls once.
    bool wait_exit(std::chrono::milliseconds limit) {
        if (exited_) return true;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // Death by a signal is reported the way shells do, as 128 plus its number:
                // SIGKILL, which is 9, gives 137.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            if (limit.count() > 0) std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // A read may stop in the middle of a line, so the rest waits in `pending`: "ab\ncd" followed
    // by "e\n" gives the lines "ab" and "cde".
    void read_lines(int fd) {
        std::string pending;
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) {
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl = 0;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::lock_guard lock(mutex_);
                lines_.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
                changed_.notify_all();
            }
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        // Text without a final newline still counts as a line. It is added under the same lock
        // that sets eof_, so a waiter cannot see the end without it.
        if (!pending.empty()) lines_.push_back(pending);
        eof_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::thread reader_;
    std::mutex mutex_;  // guards lines_, next_, eof_
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    // Index of the first line wait_line has not looked at yet. all_output ignores it and returns
    // everything collected.
    std::size_t next_ = 0;
    bool eof_ = false;
};

bool has(const std::string& line, const std::string& part) {
    return line.find(part) != std::string::npos;
}

// Builds the snapshot for three cards. Only card 1's "on" and card 2's volume vary; cards 1 and 3
// stay at 50.
std::string snapshot_line(bool card1_on, double card2_volume) {
    json players = json::array();
    for (int i = 1; i <= 3; ++i) {
        players.push_back({{"name", "Card " + std::to_string(i)},
                           {"volume", i == 2 ? card2_volume : 50.0},
                           {"on", i == 1 && card1_on},
                           {"sel", 0},
                           {"favorites", 4},
                           {"zone", "Zone " + std::to_string(i)},
                           {"take", nullptr}});
    }
    return json{{"players", players}}.dump();
}

// Gives each test its own settings folder and harness process. SetUp reads the output up to the
// reply to the first push, so a test starts with three known cards and no stale reply ahead of its
// own.
class RemoteHarness : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/pellax-harness-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const fs::path settings_dir = dir_ / "Tessaverde" / "Vannodore" / "Pellax";
        fs::create_directories(settings_dir);
        ws_port_ = free_port();
        udp_port_ = free_port();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the harness starts and reads it.
        std::ofstream(settings_dir / "settings.json")
            << json{{"udp", {{"port", udp_port_}, {"enabled", true}}},
                    {"wsApi", {{"port", ws_port_}, {"enabled", true}, {"token", token_}}}}
                   .dump();
        const fs::path harness = build_dir() / "testing" / "pellax-remote-harness";
        ASSERT_TRUE(fs::exists(harness)) << harness;
        harness_ = std::make_unique<Child>(std::vector<std::string>{harness.string()},
                                           std::vector<std::string>{"ProgramData=" + dir_.string()});
        const auto ready = harness_->wait_line([](const std::string& l) { return has(l, "\"ready\""); });
        ASSERT_TRUE(ready);
        // Both values have to be null: anything else under either server's key ends the set-up
        // here.
        ASSERT_EQ(*ready, R"({"ready":{"udp":null,"wsApi":null}})");
        harness_->write_line(snapshot_line(false, 50.0));
        ASSERT_TRUE(
            harness_->wait_line([](const std::string& l) { return l == R"({"reply":"push","ok":true})"; }));
    }

    // The harness is ended before its folder is removed. The error_code form keeps a failed
    // removal from throwing.
    void TearDown() override {
        harness_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Runs a client to its end. Each level write it makes is answered, as the page would, with a snapshot in
    // which card 2 stands at the written percent and card 1's "on" has flipped.
    void run_client(const std::vector<std::string>& argv) {
        Child client(argv, {});
        while (client.running()) {
            // The wait is limited to 100 ms so that the loop soon notices when the client has
            // ended. Writes to other keys, and the harness's replies to the pushed snapshots, do
            // not match and are passed over.
            const auto event = harness_->wait_line(
                [](const std::string& l) { return has(l, R"("event":"ws-api:set")") && has(l, "volume"); },
                100ms);
            if (!event) continue;
            ASSERT_EQ(*event, R"({"event":"ws-api:set","payload":{"key":"volume","player":2,"value":25.0}})");
            card1_on_ = !card1_on_;
            harness_->write_line(snapshot_line(card1_on_, 25.0));
        }
        EXPECT_EQ(client.exit_code(patience(30s)), 0) << client.all_output();
        EXPECT_EQ(client.all_output(), "ok\n");
    }

    fs::path dir_;
    std::string token_ = "t0k\u00e9n";
    std::uint16_t ws_port_ = 0;
    std::uint16_t udp_port_ = 0;
    // Kept across run_client calls, so a second client in the same test goes on flipping from
    // where the first one stopped.
    bool card1_on_ = false;
    std::unique_ptr<Child> harness_;
};

}  // namespace

TEST_F(RemoteHarness, PythonWebsocketsClient) {
    run_client({"/usr/bin/python3", (source_dir() / "testing" / "clients" / "ws_api_client.py").string(),
                std::to_string(ws_port_), token_});
    // The second run meets the same harness, with the state the first client left behind, and
    // passes one more argument.
    run_client({"/usr/bin/python3", (source_dir() / "testing" / "clients" / "ws_api_client.py").string(),
                std::to_string(ws_port_), token_, "limit"});
}

TEST_F(RemoteHarness, NodeWsClient) {
    const fs::path ws_module = source_dir() / "testing" / "node" / "node_modules" / "ws";
    ASSERT_TRUE(fs::exists(ws_module)) << "run scripts/install.sh (npm ci in testing/node)";
    run_client({"/usr/bin/node", (source_dir() / "testing" / "clients" / "ws_api_client.cjs").string(),
                std::to_string(ws_port_), token_});
}

// The harness applies settings through the host's settings commands and forwards UDP datagrams.
TEST_F(RemoteHarness, SettingsCommandsAndUdpRemote) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(udp_port_);
    const std::string datagram = " play07\r\n";
    ASSERT_GT(::sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              0);
    ::close(s);
    // The datagram has a leading blank, lower-case letters and a line ending; the event shows the
    // bare action, and "07" read as the number 7.
    EXPECT_EQ(harness_->wait_line([](const std::string& l) { return has(l, "udp-command"); }),
              R"({"event":"udp-command","payload":{"action":"play","player":7}})");

    // A new token through the settings command: the old client is dropped, the new token writes.
    RawClient before;
    ASSERT_TRUE(before.open(ws_port_));
    // Each command's reply is awaited before the next one is sent, since the waits below match any
    // "reply" line and would otherwise take an earlier one.
    harness_->write_line(json{{"wsApi", {{"port", ws_port_}, {"enabled", true}, {"token", "fresh"}}}}.dump());
    EXPECT_EQ(harness_->wait_line([](const std::string& l) { return has(l, "\"reply\""); }),
              R"({"reply":"wsApi","ok":true})");
    EXPECT_TRUE(before.wait_tcp_closed());
    RawClient after;
    // The new client connects over IPv6, so this also shows that the restarted server listens on
    // both families.
    ASSERT_TRUE(after.open(ws_port_, true));
    EXPECT_EQ((*after.call({{"method", "auth"}, {"token", "fresh"}}))["success"], true);

    // The token is left out here and the command still succeeds. The status that follows shows a
    // stopped server with an empty error text.
    harness_->write_line(R"({"wsApi":{"port":)" + std::to_string(ws_port_) + R"(,"enabled":false}})");
    EXPECT_EQ(harness_->wait_line([](const std::string& l) { return has(l, "\"reply\""); }),
              R"({"reply":"wsApi","ok":true})");
    harness_->write_line(R"({"status":null})");
    EXPECT_EQ(harness_->wait_line([](const std::string& l) { return has(l, "\"reply\""); }),
              R"({"reply":"status","ok":true,"status":{"running":false,"error":""}})");
    // A player without its required fields has the push refused, and the error names the first one
    // missing.
    harness_->write_line(R"({"players":[{"name":"A"}]})");
    EXPECT_EQ(harness_->wait_line([](const std::string& l) { return has(l, "\"reply\""); }),
              R"({"reply":"push","ok":false,"error":"missing field `volume`"})");
}
