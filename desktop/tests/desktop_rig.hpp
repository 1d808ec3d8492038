// What a whole-program test of the window needs: private folders, an X server, a stand-in default browser that
// records what it was asked to open, the fixture program and the reports its page writes.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <sstream>

#include "program_util.hpp"

namespace pellax_test {

inline constexpr const char* APP_ID = "ch.tessaverde.vannodore.pellax";

class DesktopRig {
public:
    TempDir tmp;
    Env env;
    std::unique_ptr<Xvfb> x;
    fs::path report_file = tmp / "report.jsonl";
    fs::path opened_file = tmp / "opened.txt";
    fs::path opened_limits_file = tmp / "opened-limits.txt";
    // The soft limit of open files the program starts with; 0: this process's own.
    rlim_t open_files = 0;

    DesktopRig() {
        env.private_folders(tmp.path());
        x = std::make_unique<Xvfb>(tmp / "xvfb.log");
        env.display(x->display());
        env.set("PELLAX_FIXTURE_REPORT", report_file.string());
        install_fake_browser();
    }

    fs::path settings_dir() const { return tmp / "programdata/Tessaverde/Vannodore/Pellax"; }
    fs::path data_dir() const { return tmp / "data" / APP_ID; }

    void write_settings(const nlohmann::json& doc) { write_file(settings_dir() / "settings.json", doc.dump(2)); }
    void write_maker(const nlohmann::json& doc) { write_file(settings_dir() / "maker.json", doc.dump(2)); }

    Child start(const nlohmann::json& config, const std::string& log_name = "program.log") {
        env.set("PELLAX_FIXTURE_CONFIG", config.dump());
        rlimit own{};
        getrlimit(RLIMIT_NOFILE, &own);
        if (open_files) {
            const rlimit low{open_files, own.rlim_max};
            setrlimit(RLIMIT_NOFILE, &low);  // the child starts from this
        }
        Child child({(desktop_bin() / "pellax-fixture-host").string()}, env, tmp / log_name);
        if (open_files) setrlimit(RLIMIT_NOFILE, &own);
        return child;
    }

    std::vector<nlohmann::json> reports() const {
        std::vector<nlohmann::json> out;
        std::istringstream in(read_file(report_file));
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded()) out.push_back(std::move(j));
        }
        return out;
    }
    std::optional<nlohmann::json> report(const std::string& name) const {
        for (auto& r : reports())
            if (r["name"] == name) return r;
        return std::nullopt;
    }
    // Waits for the page's report `name`; also gives up when the program ended.
    std::optional<nlohmann::json> wait_report(const std::string& name, Child& program,
                                              std::chrono::milliseconds timeout = 120s) const {
        std::optional<nlohmann::json> found;
        eventually([&] { return (found = report(name)).has_value() || !program.running(); }, timeout);
        if (!found) found = report(name);
        return found;
    }
    std::string log(const std::string& name = "program.log") const { return read_file(tmp / name); }

    std::vector<std::string> opened() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(opened_file));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The soft open-file limit each opening ran with, in the same order.
    std::vector<std::string> opened_limits() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(opened_limits_file));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // ImageMagick's import, into test-output/ of the source tree.
    fs::path screenshot(const std::string& name) const {
        const fs::path dir = source_dir() / "test-output";
        fs::create_directories(dir);
        const fs::path file = dir / name;
        Child c({"/usr/bin/import", "-display", x->display(), "-window", "root", file.string()}, env,
                tmp / "import.log");
        c.wait(60s);
        return file;
    }

private:
    // The desktop's default handler for web addresses and packages: a script that writes down its soft open-file
    // limit and then its argument.
    void install_fake_browser() {
        const fs::path script = tmp / "fake-browser.sh";
        write_file(script, "#!/bin/sh\nulimit -n >> '" + opened_limits_file.string() + "'\nprintf '%s\\n' \"$1\" >> '" +
                               opened_file.string() + "'\n");
        fs::permissions(script, fs::perms::owner_all);
        write_file(tmp / "data/applications/fake-browser.desktop",
                   "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" + script.string() +
                       " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                       "application/vnd.debian.binary-package;\nNoDisplay=true\n");
        write_file(tmp / "config/mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
                   "x-scheme-handler/https=fake-browser.desktop\n"
                   "application/vnd.debian.binary-package=fake-browser.desktop\n");
    }
};

}  // namespace pellax_test
