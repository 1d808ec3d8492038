// pellax-fixture-host: the desktop program with the fixture page instead of the real one, and two commands the
// fixture page uses to talk to the test that started it:
//   fixture_config {}                  -> the JSON object in PELLAX_FIXTURE_CONFIG
//   fixture_report {name, ok, detail}  -> one JSON line appended to the file PELLAX_FIXTURE_REPORT
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "shell/args.hpp"
#include "startup.hpp"

const pellax_shell::AssetTable& pellax_fixture_assets();

namespace {

// The frames of the fixture page come from a loopback server on this port (each test runs in a network namespace
// of its own).
constexpr const char* FRAME_ORIGIN = "http://127.0.0.1:8765";

pellax_shell::AppContext fixture_context() {
    auto ctx = pellax_desktop::build_app_context_with(pellax_fixture_assets());
    ctx.config.frame_origins = {FRAME_ORIGIN};
    return ctx;
}

bool fixture_commands(const pellax_shell::AppHandle&, pellax_shell::Request& req) {
    if (req.cmd == "fixture_config") {
        const char* text = std::getenv("PELLAX_FIXTURE_CONFIG");
        const auto cfg = nlohmann::json::parse(text ? text : "{}", nullptr, false);
        req.responder.resolve(cfg.is_discarded() ? nlohmann::json::object() : cfg);
        return true;
    }
    if (req.cmd == "fixture_report") {
        pellax_shell::args::Reader r("fixture_report", req.args);
        auto name = r.text("name");
        auto ok = r.boolean("ok");
        auto detail = r.any("detail");
        if (!r.ok()) {
            req.responder.reject(r.error());
            return true;
        }
        if (const char* path = std::getenv("PELLAX_FIXTURE_REPORT")) {
            if (FILE* f = std::fopen(path, "a")) {
                const nlohmann::json line = {{"name", *name}, {"ok", *ok}, {"detail", *detail}};
                std::fprintf(f, "%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
                std::fclose(f);
            }
        }
        req.responder.resolve(nullptr);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    pellax_desktop::RunOptions options;
    options.extra_commands = fixture_commands;
    options.console_to_stdout = true;
    pellax_desktop::process_entry(argc, argv, fixture_context, std::move(options));
}
