// Process start-up: the application context on its own thread, the start-up guard, the watchdog, the shell's
// configuration and its event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "shell/single_instance.hpp"

namespace pellax_desktop {

inline constexpr int EXIT_FORWARDED = 0;  // also every normal end
inline constexpr int EXIT_GUARD_TIMEOUT = 4;
inline constexpr int EXIT_NO_WINDOW = 5;
inline constexpr int EXIT_START_FAILED = 101;

inline constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds GUARD_RETRY{25};
inline constexpr std::chrono::seconds GUARD_DEADLINE{5};
inline constexpr std::chrono::seconds WATCHDOG_DELAY{45};
inline constexpr const char* FALLBACK_CAPTION = "Vannodore Pellax";
// Set in the environment of the watchdog's error-box child.
inline constexpr const char* ERROR_BOX_ENV = "PELLAX_ERROR_BOX";

// Set by show_main_window once `main` was shown and focused; read once by the watchdog. Never cleared.
extern std::atomic<bool> main_window_shown;

using ContextBuilder = pellax_shell::AppContext (*)();

struct RunOptions {
    // Test builds: commands tried before the program's own (the fixture page's reporting).
    std::function<bool(const pellax_shell::AppHandle&, pellax_shell::Request&)> extra_commands;
    bool console_to_stdout = false;
};

// The executable's entry: also serves as the watchdog's error-box child when ERROR_BOX_ENV is set.
[[noreturn]] void process_entry(int argc, char** argv, ContextBuilder build, RunOptions options = {});

// Builds the context on a thread with an 8 MiB stack and waits for it; ends the process with 101 when the thread
// cannot start or the building fails.
pellax_shell::AppContext build_context_on_thread(ContextBuilder build);

// The start-up guard's loop, with its world passed in.
struct GuardOps {
    std::function<pellax_shell::single_instance::LockState()> try_lock;
    std::function<int()> find_running;  // a connected descriptor, or -1
    std::function<void(int fd)> forward;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};
enum class GuardOutcome { go_on, forwarded, timed_out };
GuardOutcome run_guard(const GuardOps& ops);

// Returns when this instance may go on; otherwise ends the process with 0 (launch forwarded) or 4.
void startup_guard(const std::string& identifier, const std::vector<std::string>& argv);

// The text of the watchdog's message.
std::string watchdog_message(const std::string& caption, long long seconds);

struct WatchdogOps {
    std::function<void(std::chrono::seconds)> sleep;
    std::function<bool()> window_shown;
    std::function<void(const std::string&)> write_stderr;
    std::function<void(const std::string& text, const std::string& caption)> error_box;
    std::function<void(int)> exit;
};
// The body of the thread "startup-watchdog".
void startup_watchdog(const std::string& caption, const WatchdogOps& ops);

// Shows a modal error message from a child process (so it appears even when the main loop is stuck) and returns
// when the user dismissed it or the box could not be shown.
void error_box(const std::string& text, const std::string& caption);

// Raises the soft limit of open files to the hard limit (the control API and the zone polls hold many sockets).
// Gives the soft limit in force afterwards.
std::uint64_t raise_open_file_limit();

// Puts back the open-file limits raise_open_file_limit found, for a program this one starts (between fork and
// exec: async-signal-safe): other programs may still use select(), which a descriptor above 1023 breaks.
void restore_open_file_limit();

// The program's launch arguments as UTF-8 text (invalid bytes as U+FFFD).
std::vector<std::string> launch_args(int argc, char** argv);

}  // namespace pellax_desktop
