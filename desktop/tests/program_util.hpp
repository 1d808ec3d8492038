// Helpers for tests that run the desktop programs as child processes: private folders, environments, spawning,
// waiting with a bound, and a private X server.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pellax_testing/time_scale.hpp"

// Runs programs as child processes cut off from the user's own session. A TempDir supplies the
// folder, Env a copy of this process's environment pointed into it, and Child spawns a program
// with that environment, logs its output and collects its exit code; Xvfb starts a display whose
// name goes to Env::display. Destructors remove the folder and end the processes, so a TempDir is
// to be declared before whatever uses it. Child::wait and eventually poll a steady clock against
// deadlines passed through pellax_testing::scaled.
extern char** environ;

namespace pellax_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& p) {
    // A file that cannot be opened reads as empty, so callers can poll for one that is not there
    // yet.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is handed to the
    // system before the function returns.
    std::ofstream(p, std::ios::binary) << text;
}

// A private folder removed at the end.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X in place, hence a writable string.
        std::string tmpl = (fs::temp_directory_path() / "pellax-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        // With an error_code a failed removal is ignored instead of throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& s) const { return path_ / s; }

private:
    fs::path path_;
};

// The environment of a child: this process's, with changes.
class Env {
public:
    Env() {
        for (char** e = environ; e && *e; ++e) {
            const std::string kv(*e);
            // Splits at the first =, so A=b=c gives the name A and the value b=c.
            const auto eq = kv.find('=');
            if (eq != std::string::npos) vars_[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    Env& set(const std::string& k, const std::string& v) {
        vars_[k] = v;
        return *this;
    }
    Env& unset(const std::string& k) {
        vars_.erase(k);
        return *this;
    }
    // Every folder the program writes to, under `root`.
    Env& private_folders(const fs::path& root) {
        const fs::path run = root / "run";
        fs::create_directories(run);
        // create_directories follows the umask, while a runtime folder must be open to its owner
        // alone.
        fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
        set("XDG_RUNTIME_DIR", run.string());
        set("XDG_DATA_HOME", (root / "data").string());
        set("XDG_CONFIG_HOME", (root / "config").string());
        set("XDG_CACHE_HOME", (root / "cache").string());
        set("ProgramData", (root / "programdata").string());
        set("HOME", (root / "home").string());
        set("TMPDIR", (root / "tmp").string());
        fs::create_directories(root / "home");
        fs::create_directories(root / "tmp");
        return *this;
    }
    Env& display(const std::string& d) {
        set("DISPLAY", d);
        set("GDK_BACKEND", "x11");
        set("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
        set("LIBGL_ALWAYS_SOFTWARE", "1");
        set("NO_AT_BRIDGE", "1");
        unset("WAYLAND_DISPLAY");
        return *this;
    }
    std::vector<std::string> list() const {
        std::vector<std::string> out;
        for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
        return out;
    }

private:
    std::map<std::string, std::string> vars_;
};

// Owns one process. pid_ is above 0 only until the process is reaped, so a later kill cannot hit a
// number the system has given to another one; status_ keeps the result wait collected for later
// calls.
class Child {
public:
    Child() = default;
    // Starts `argv[0]` with the environment; output (both streams) goes to `log`.
    Child(const std::vector<std::string>& argv, const Env& env, const fs::path& log,
          const std::optional<fs::path>& cwd = std::nullopt) {
        // posix_spawn takes null-ended arrays of writable char pointers; these copies own the text
        // and must outlive the call.
        std::vector<std::string> envs = env.list();
        std::vector<char*> a, e;
        std::vector<std::string> args = argv;
        for (auto& s : args) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : envs) e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The actions run in the child in the order added, so stderr is copied from stdout once
        // that is the log. O_APPEND keeps the output of earlier children that used the same log.
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // Changing folder after the log is open leaves a relative log path resolved from this
        // process's folder.
        if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
        // Locks, sockets and pipes this process opened without O_CLOEXEC would otherwise stay open
        // in the child.
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        const int rc = posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);
    }
    ~Child() { kill_now(); }
    // The source gives up the process, so its destructor does not kill it.
    Child(Child&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = 0; }
    Child& operator=(Child&& o) noexcept {
        kill_now();
        pid_ = o.pid_;
        status_ = o.status_;
        o.pid_ = 0;
        return *this;
    }

    pid_t pid() const { return pid_; }

    // The exit code, or absent when it is still running after `timeout`, stretched for slow builds (or ended
    // by a signal: -signal).
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        if (status_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + pellax_testing::scaled(timeout);
        while (true) {
            int st = 0;
            const pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                // Exit code 4 gives 4, an end by SIGKILL gives -9.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
                pid_ = 0;
                return status_;
            }
            // Tested after the look at the process, so a timeout of 0 still looks once; running()
            // relies on that.
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }
    bool running() { return !wait(0ms).has_value(); }
    void kill_now() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            // Collects the killed process so that it does not stay behind as a zombie.
            waitpid(pid_, &st, 0);
            pid_ = 0;
        }
    }

private:
    pid_t pid_ = 0;
    std::optional<int> status_;
};

// A private X server on a free display, for the life of the object.
class Xvfb {
public:
    explicit Xvfb(const fs::path& log) {
        int fds[2];
        // The server picks a free display itself and writes its number to descriptor 3, as
        // -displayfd asks. O_CLOEXEC closes the pipe's own descriptors in the server; the copy
        // made on 3 stays open.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24",
                                          "-nolisten", "tcp", "-noreset"};
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // If this process kept the writing end, the read below would never see the end of the pipe
        // when the server dies early.
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            throw std::runtime_error("cannot start Xvfb");
        }
        pid_ = pid;
        // Blocks until the server reports its number: 99 and a newline become the display :99.
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) throw std::runtime_error("Xvfb gave no display");
        display_ = ":" + number;
    }
    ~Xvfb() {
        // SIGTERM, unlike SIGKILL, lets the server remove its lock file and socket.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = 0;
    std::string display_;
};

#ifdef PELLAX_TEST_DESKTOP_BIN
inline fs::path desktop_bin() { return PELLAX_TEST_DESKTOP_BIN; }
inline fs::path source_dir() { return PELLAX_TEST_SOURCE_DIR; }
#else
// Programs outside desktop/ (the benchmarks) find the desktop programs beside their own build folder.
inline fs::path desktop_bin() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "desktop"; }
inline fs::path source_dir() {
    const char* d = std::getenv("PELLAX_SOURCE_DIR");
    return d ? fs::path(d) : fs::current_path();
}
#endif

// Waits until `pred` holds or `timeout` (stretched for slow builds) passed; returns the last value of `pred`.
template <class F>
bool eventually(F pred, std::chrono::milliseconds timeout, std::chrono::milliseconds step = 50ms) {
    const auto deadline = std::chrono::steady_clock::now() + pellax_testing::scaled(timeout);
    // pred runs at least once and again after each step, so it may also repeat the work whose
    // effect is awaited, such as sending a datagram.
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

// One datagram to a loopback UDP port.
inline void send_udp(const std::string& text, int port = 9257) {
    // No result is checked: a datagram nobody listens for is lost, so callers repeat it until its
    // effect shows.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
}

}  // namespace pellax_test
