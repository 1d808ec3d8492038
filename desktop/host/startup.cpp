#include "startup.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "host.hpp"
#include "shell/window_state.hpp"
#include "pellax_core/text.hpp"

extern char** environ;

namespace pellax_desktop {

std::atomic<bool> main_window_shown{false};

namespace si = pellax_shell::single_instance;

namespace {

constexpr const char* ERROR_BOX_TEXT_ENV = "PELLAX_ERROR_BOX_TEXT";
constexpr const char* ERROR_BOX_CAPTION_ENV = "PELLAX_ERROR_BOX_CAPTION";

struct ContextJob {
    ContextBuilder build;
    std::optional<pellax_shell::AppContext> context;
    std::string failure;
};

void* context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->context = job->build();
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

// The watchdog's error-box child: shows the box and ends.
[[noreturn]] void error_box_child() {
    const char* text = std::getenv(ERROR_BOX_TEXT_ENV);
    const char* caption = std::getenv(ERROR_BOX_CAPTION_ENV);
    if (!gtk_init_check(nullptr, nullptr)) std::_Exit(1);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               text ? text : "");
    gtk_window_set_title(GTK_WINDOW(dialog), caption ? caption : FALLBACK_CAPTION);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_urgency_hint(GTK_WINDOW(dialog), TRUE);
    gtk_window_present(GTK_WINDOW(dialog));
    gtk_dialog_run(GTK_DIALOG(dialog));
    std::_Exit(0);
}

void start_watchdog(const std::string& caption) {
    try {
        std::thread([caption] {
            pthread_setname_np(pthread_self(), "startup-watchdo");  // Linux keeps 15 characters
            startup_watchdog(caption, WatchdogOps{
                                          [](std::chrono::seconds s) { std::this_thread::sleep_for(s); },
                                          [] { return main_window_shown.load(); },
                                          [](const std::string& s) { std::fputs(s.c_str(), stderr); },
                                          error_box,
                                          [](int code) { pellax_shell::exit_process(code); },
                                      });
        }).detach();  // nobody waits for it: it either ends quietly or ends the process
    } catch (const std::system_error&) {
        // Start-up goes on without a watchdog.
    }
}

// The open-file limits as the program found them; written once at start, before any thread or child exists.
rlimit g_found_open_files{};
bool g_found_open_files_known = false;

}  // namespace

std::uint64_t raise_open_file_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    g_found_open_files = lim;
    g_found_open_files_known = true;
    if (lim.rlim_cur != lim.rlim_max) {
        rlimit raised{lim.rlim_max, lim.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return static_cast<std::uint64_t>(lim.rlim_cur);
}

void restore_open_file_limit() {
    if (g_found_open_files_known) setrlimit(RLIMIT_NOFILE, &g_found_open_files);
}

std::vector<std::string> launch_args(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.push_back(pellax_core::text::utf8_lossy(argv[i] ? argv[i] : ""));
    return out;
}

pellax_shell::AppContext build_context_on_thread(ContextBuilder build) {
    ContextJob job{build, std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, CONTEXT_STACK_SIZE);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "pellax: unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        pellax_shell::exit_process(EXIT_START_FAILED);
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "pellax: the generated application context failed during creation: %s\n",
                     job.failure.c_str());
        pellax_shell::exit_process(EXIT_START_FAILED);
    }
    return std::move(*job.context);
}

GuardOutcome run_guard(const GuardOps& ops) {
    const auto first = ops.try_lock();
    if (first != si::LockState::held_elsewhere) return GuardOutcome::go_on;  // ours, or no guard at all
    const auto deadline = ops.now() + GUARD_DEADLINE;
    for (bool first_attempt = true;; first_attempt = false) {
        // The first attempt is the one above; the kernel drops a dead holder's lock, which counts as free.
        if (!first_attempt && ops.try_lock() == si::LockState::acquired) return GuardOutcome::go_on;
        if (const int fd = ops.find_running(); fd >= 0) {
            ops.forward(fd);
            return GuardOutcome::forwarded;
        }
        if (ops.now() >= deadline) return GuardOutcome::timed_out;
        ops.sleep(GUARD_RETRY);
    }
}

void startup_guard(const std::string& identifier, const std::vector<std::string>& argv) {
    const auto dir = si::runtime_dir();
    if (!dir) return;  // no place for the lock: go on without a guard
    static si::LockFile lock(*dir / (identifier + "-startup-guard.lock"));  // held until the process ends
    const auto socket_path = *dir / (identifier + "-siw.sock");
    const GuardOps ops{
        [] { return lock.try_lock(); },
        [&] { return si::connect_socket(socket_path); },
        [&](int fd) {
            // forward_to_running_instance
            const auto text = si::forward_text(si::current_dir_text(), argv);
            si::send_frame(fd, si::encode_frame(text), si::FORWARD_TIMEOUT);
        },
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
    };
    switch (run_guard(ops)) {
    case GuardOutcome::go_on: return;
    case GuardOutcome::forwarded: pellax_shell::exit_process(EXIT_FORWARDED);
    case GuardOutcome::timed_out: pellax_shell::exit_process(EXIT_GUARD_TIMEOUT);
    }
}

std::string watchdog_message(const std::string& caption, long long seconds) {
    return caption + " could not bring up its window within " + std::to_string(seconds) +
           " seconds and will close.\n\nPlease start it again. If this keeps happening, check that the WebKitGTK "
           "runtime (libwebkit2gtk-4.1) is installed and working.";
}

void startup_watchdog(const std::string& caption, const WatchdogOps& ops) {
    ops.sleep(WATCHDOG_DELAY);
    if (ops.window_shown()) return;
    const auto message = watchdog_message(caption, WATCHDOG_DELAY.count());
    ops.write_stderr(message + "\n");
    ops.error_box(message, caption);
    ops.exit(EXIT_NO_WINDOW);  // whatever happened while the box was open
}

void error_box(const std::string& text, const std::string& caption) {
    std::vector<std::string> env_strings;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view kv(*e);
        if (kv.rfind(ERROR_BOX_ENV + std::string("="), 0) == 0 || kv.rfind(ERROR_BOX_TEXT_ENV, 0) == 0 ||
            kv.rfind(ERROR_BOX_CAPTION_ENV, 0) == 0)
            continue;
        env_strings.emplace_back(kv);
    }
    env_strings.push_back(std::string(ERROR_BOX_ENV) + "=1");
    env_strings.push_back(std::string(ERROR_BOX_TEXT_ENV) + "=" + text);
    env_strings.push_back(std::string(ERROR_BOX_CAPTION_ENV) + "=" + caption);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char* child_argv[] = {exe, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // the child holds none of our locks or sockets
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe, &actions, nullptr, child_argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void process_entry(int argc, char** argv, ContextBuilder build, RunOptions options) {
    if (const char* box = std::getenv(ERROR_BOX_ENV); box && std::strcmp(box, "1") == 0) error_box_child();

    // run
    raise_open_file_limit();
    // Left alone, glibc gives the poll and worker threads malloc arenas of their own, each keeping what was freed in
    // it: a program left running for weeks grew by megabytes an hour. Two arenas keep it flat.
    mallopt(M_ARENA_MAX, 2);
    const auto args = launch_args(argc, argv);
    pellax_shell::AppContext context = build_context_on_thread(build);
    const std::string caption = context.config.product_name.value_or(FALLBACK_CAPTION);

    // start_guard_and_watchdog
    startup_guard(context.config.identifier, args);
    start_watchdog(caption);

    host_init();  // the application states AppWsApi and State
    pellax_shell::Builder builder;
    builder.on_second_instance = on_second_instance;
    builder.window_state_file = pellax_shell::window_state::DEFAULT_FILE_NAME;
    builder.on_window_event = on_window_event;
    builder.setup = setup;
    builder.invoke_handler = [extra = std::move(options.extra_commands)](const pellax_shell::AppHandle& app,
                                                                           pellax_shell::Request& req) {
        if (extra && extra(app, req)) return true;
        return invoke_handler(app, req);
    };
    builder.console_to_stdout = options.console_to_stdout;
    pellax_shell::run(context, std::move(builder));
}

}  // namespace pellax_desktop
