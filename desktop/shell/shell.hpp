// The desktop web-view shell: one GTK window per configured window (the program has one, `main`), a WebKitGTK view
// that shows the page from the asset table under pellax://localhost/, the page's command bridge with replies,
// events to the page, single-instance handling and window-state persistence. It knows nothing of Pellax: the host
// hands it a context and callbacks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/context.hpp"

namespace pellax_shell {

inline constexpr std::string_view APP_ORIGIN = "pellax://localhost";

// One pending answer to the page. Copies share it; the first answer wins and later ones are ignored. Safe to use
// from any thread. When the last copy goes without an answer the request is rejected, so the page never waits
// forever.
class Responder {
public:
    // Receives (true, JSON text) or (false, error text), exactly once.
    using Deliver = std::function<void(bool ok, std::string text)>;

    Responder() = default;
    static Responder make(Deliver deliver);

    void resolve(const nlohmann::json& value) const;  // written as compact JSON, invalid UTF-8 replaced
    void resolve_json(std::string json_text) const;   // already written
    void reject(std::string text) const;
    bool answered() const;

private:
    struct Slot;
    std::shared_ptr<Slot> slot_;
};

// One command request of the page.
struct Request {
    std::string cmd;
    nlohmann::json args;  // the argument object as sent
    Responder responder;
};

enum class WindowEvent { close_requested, destroyed, focused, resized, moved };

namespace detail {
struct Core;
}

// A window of the application. Main thread only. The GTK calls report no failures; the error texts exist for
// platforms whose calls can fail.
class Window {
public:
    const std::string& label() const;
    std::optional<std::string> show() const;
    std::optional<std::string> unminimize() const;  // restores a minimized window and raises it
    std::optional<std::string> set_focus() const;   // raises and focuses; a minimized window stays minimized
    bool is_visible() const;

private:
    friend struct detail::Core;
    explicit Window(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::Core> core_;
};

// The running application, handed to the setup hook and to every command. Copyable.
class AppHandle {
public:
    // Any thread. Queued and delivered on the main thread, in emission order (but see batch_event), to every
    // listener of the page; dropped when nobody listens to that event. `payload_json` must be JSON text; anything
    // else is dropped.
    void emit(std::string_view event, std::string payload_json) const;
    void emit(std::string_view event, const nlohmann::json& payload) const;
    // Any thread. Events named `event` may wait up to `window` for others, so that one JavaScript call carries
    // many (for frequent events whose delay nobody can see). Any other event still goes at once, without the
    // waiting ones, so they may reach the page after it; each kind keeps its order of emission.
    void batch_event(std::string event, std::chrono::milliseconds window) const;
    // Any thread. Ends the process with `code` from the main thread after saving the window state.
    void request_exit(int code) const;
    // Any thread.
    void run_on_main(std::function<void()> fn) const;
    // Main thread only.
    std::optional<Window> get_window(std::string_view label) const;

private:
    friend struct detail::Core;
    explicit AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::Core> core_;
};

struct Builder {
    // Set: single-instance handling. A second launch of the same identifier is forwarded here (main thread) and
    // ends with 0.
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)> on_second_instance;
    // Set: window geometry is restored from this file in the data folder and saved there at exit.
    std::optional<std::string> window_state_file;
    // Every event of every window, main thread.
    std::function<void(const AppHandle&, const Window&, WindowEvent)> on_window_event;
    // Once, on the main thread, after the windows exist and before any request is handled.
    std::function<void(const AppHandle&)> setup;
    // Every command of the page that is not the shell's own. Returns false when the command is unknown (the shell
    // then rejects it). Main thread; the responder may be answered later from any thread.
    std::function<bool(const AppHandle&, Request&)> invoke_handler;
    // Test builds: the page's console messages go to standard output.
    bool console_to_stdout = false;
};

// Exit codes the shell itself uses.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_START_FAILED = 101;

// Builds the application and runs the event loop on this thread. Never returns: the process ends with the code of
// the exit request (0 when the loop ends by itself), or with 101 when the window system or a window cannot be set
// up, after a report on standard error.
[[noreturn]] void run(const AppContext& context, Builder builder);

// Ends the process now with `code`, after flushing standard streams and log sinks. Any thread.
[[noreturn]] void exit_process(int code);

// Folders of the shell, named after the identifier: the web view's data (local storage) and the window-state file
// live in ${XDG_DATA_HOME:-$HOME/.local/share}/<identifier>.
std::string data_dir(std::string_view identifier);

}  // namespace pellax_shell
