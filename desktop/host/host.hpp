// The host's callbacks registered with the shell, and its application states.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace pellax_desktop {

// Creates the application states AppWsApi and State (both empty) and the zone runtime. Once, before the shell runs.
void host_init();

// The setup hook: SonosSink, the UDP remote from the stored settings, the control API when enabled.
void setup(const pellax_shell::AppHandle& app);

// The command handler: false for a name that is not a command.
bool invoke_handler(const pellax_shell::AppHandle& app, pellax_shell::Request& req);

// A launch forwarded from another instance: brings `main` back (the arguments are ignored).
void on_second_instance(const pellax_shell::AppHandle& app, std::vector<std::string> args, std::string cwd);

// A close request on `main` ends the program with 0.
void on_window_event(const pellax_shell::AppHandle& app, const pellax_shell::Window& window,
                     pellax_shell::WindowEvent event);

}  // namespace pellax_desktop
