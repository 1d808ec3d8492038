// The desktop program, measured from the outside and from its own page (pellax-fixture-host under Xvfb):
//   BM_StartToShown         process start until the page's show_main_window has answered
//   BM_RoundTripAppVersion  page -> host -> page for app_version (p50, p99 in ms, from the page's clock)
//   BM_RoundTripSetVolume   the same for sonos_set_volume against a simulated speaker
//   BM_StatusesPerSecond    sonos://status events the page receives with 99 players polled
//   BM_RemoteToSpeaker      the real program with the real page: a UDP datagram (PLAY01/STOP01) or a control-API
//                           set (fader 1 "on") until the Play/Stop request reaches card 1's simulated speaker,
//                           interleaved with the same datagrams through a bare UDP-to-SOAP forwarder (the limit)
//                           and through a bare web view that routes them through its page (bench_remote_bare)
//   BM_AtRest               the real program with 99 playing cards and 5 subscribed consoles, nobody touching it:
//                           CPU of the program (all threads, main thread) and of WebKit's web process
//   BM_AtRestHousehold      the same with no consoles, against speakers that play as real ones do (answers of
//                           real sizes, positions advancing, tracks changing, covers of their own), by thread,
//                           beside a bare client polling the same speakers in the same run
// Each run is one program session; the whole benchmark runs in a private network namespace (it re-executes itself
// there), with its own X server and D-Bus session.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "../desktop/tests/desktop_rig.hpp"
#include "bare_exchange.hpp"
#include "pellax_players/registry.hpp"
#include "pellax_testing/speaker_sim.hpp"
#include "pellax_testing/speaker_sim_household.hpp"

using namespace pellax_test;
using nlohmann::json;

namespace {

constexpr const char* NETNS_MARK = "PELLAX_BENCH_IN_NETNS";

// Runs the fixture page's `phase` and gives the detail of its report `name`.
std::optional<json> page_measure(DesktopRig& rig, const json& config, const std::string& name,
                                 std::chrono::milliseconds timeout = 300s) {
    Child program = rig.start(config);
    auto r = rig.wait_report(name, program, timeout);
    program.kill_now();
    if (!r) return std::nullopt;
    return (*r)["detail"];
}

void BM_StartToShown(benchmark::State& state) {
    for (auto _ : state) {
        DesktopRig rig;
        const auto t0 = std::chrono::steady_clock::now();
        Child program = rig.start({{"phase", "idle"}});
        const bool shown = eventually([&] { return rig.report("shown").has_value(); }, 120s, 1ms);
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0);
        program.kill_now();
        if (!shown) {
            state.SkipWithError("the window was never shown");
            return;
        }
        state.SetIterationTime(took.count());
    }
}
BENCHMARK(BM_StartToShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void report_latency(benchmark::State& state, const json& d) {
    state.counters["p50_ms"] = d["p50"].get<double>();
    state.counters["p99_ms"] = d["p99"].get<double>();
    state.counters["mean_ms"] = d["mean"].get<double>();
    state.counters["calls"] = d["n"].get<double>();
}

void BM_RoundTrip(benchmark::State& state, const char* which) {
    for (auto _ : state) {
        DesktopRig rig;
        pellax_testing::SpeakerSim sim;
        auto* speaker = sim.add();
        if (!speaker) {
            state.SkipWithError("no simulated speaker");
            return;
        }
        const auto d = page_measure(rig, {{"phase", "bench-roundtrip"}, {"n", 1000}, {"speaker", speaker->address()}},
                                    std::string("bench ") + which);
        if (!d) {
            state.SkipWithError("the page reported nothing");
            return;
        }
        state.SetIterationTime((*d)["mean"].get<double>() / 1000.0);
        report_latency(state, *d);
    }
}
BENCHMARK_CAPTURE(BM_RoundTrip, AppVersion, "app_version")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_RoundTrip, SetVolume, "sonos_set_volume")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1);

void BM_StatusesPerSecond(benchmark::State& state) {
    for (auto _ : state) {
        DesktopRig rig;
        pellax_testing::SpeakerSim sim;
        json ips = json::array();
        for (int i = 0; i < 99; ++i) {
            auto* s = sim.add();
            if (!s) {
                state.SkipWithError("not enough simulated speakers");
                return;
            }
            pellax_testing::scenario::playing(*s);
            ips.push_back(s->address());
        }
        const auto d = page_measure(
            rig, {{"phase", "bench-status"}, {"speakers", ips}, {"warmupMs", 3000}, {"measureMs", 10000}},
            "bench statuses");
        if (!d) {
            state.SkipWithError("the page reported nothing");
            return;
        }
        state.counters["statuses_per_s"] = (*d)["perSecond"].get<double>();
        state.counters["players"] = (*d)["players"].get<double>();
    }
}
BENCHMARK(BM_StatusesPerSecond)->Unit(benchmark::kSecond)->Iterations(1);

// ---- the real program ----

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int UDP_PORT = 9257;
constexpr int WS_PORT = 9258;
constexpr int WEBKIT_BARE_PORT = 9259;
static_assert(pellax_bench::SPEAKER_PORT == pellax_testing::SPEAKER_PORT);
constexpr const char* WS_TOKEN = "bench";

// Settings with one card per speaker (card n on speakers[n-1]), the UDP remote and the control API on.
json real_settings(const std::vector<pellax_testing::Speaker*>& speakers) {
    json players = json::array();
    for (std::size_t i = 0; i < speakers.size(); ++i)
        players.push_back({{"id", "bench-card-" + std::to_string(i + 1)},
                           {"name", "Card " + std::to_string(i + 1)},
                           {"ip", speakers[i]->address()},
                           {"zone", ""}});
    return {{"players", players},
            {"udp", {{"port", UDP_PORT}, {"enabled", true}}},
            {"wsApi", {{"port", WS_PORT}, {"enabled", true}, {"token", WS_TOKEN}}}};
}

Child start_real(DesktopRig& rig) {
    return Child({(desktop_bin() / "vannodore-pellax").string()}, rig.env, rig.tmp / "real.log");
}

// Play and Stop requests as they reach one speaker (the observer runs on the simulator's I/O thread).
struct Arrivals {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Clock::time_point> at;
    std::atomic<std::uint64_t> polled{0};

    void watch(pellax_testing::SpeakerSim& sim) {
        sim.keep_requests(false);
        sim.set_request_observer([this](const pellax_testing::Request& r) {
            if (r.action == "GetTransportInfo") polled.fetch_add(1);
            if (r.action != "Play" && r.action != "Stop") return;
            {
                std::lock_guard lock(m);
                at.push_back(r.at);
            }
            cv.notify_all();
        });
    }
    std::size_t count() {
        std::lock_guard lock(m);
        return at.size();
    }
    // The first arrival after the first `seen`, waiting at most `timeout`.
    std::optional<Clock::time_point> wait_after(std::size_t seen, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, timeout, [&] { return at.size() > seen; })) return std::nullopt;
        return at[seen];
    }
};

// The limit: a thread that turns each datagram into the same SOAP request on a fresh connection, as directly as
// a program can (blocking receive, connect, write, read the answer, close).
class BareForwarder {
public:
    explicit BareForwarder(std::string speaker) : speaker_(std::move(speaker)) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        timeval tv{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~BareForwarder() {
        thread_.request_stop();
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    void run(std::stop_token stop) {
        char buf[256];
        while (!stop.stop_requested()) {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            const bool play = std::string_view(buf, static_cast<std::size_t>(n)).starts_with("PLAY");
            pellax_bench::bare_exchange(speaker_, play ? "Play" : "Stop");
        }
    }
    std::string speaker_;
    int fd_ = -1;
    int port_ = 0;
    std::jthread thread_;
};

// A blocking control-API connection, authenticated.
struct Console {
    net::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};

    bool open() {
        boost::system::error_code ec;
        ws.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), WS_PORT), ec);
        if (ec) return false;
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.handshake("127.0.0.1", "/audio", ec);
        if (ec) return false;
        ws.text(true);
        const auto r = call({{"msgID", 1}, {"method", "auth"}, {"token", WS_TOKEN}});
        return r && (*r)["success"] == true;
    }
    void send(const json& request) { ws.write(net::buffer(request.dump())); }
    std::optional<json> read() {
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws.read(buffer, ec);
        if (ec) return std::nullopt;
        return json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
    }
    // The reply to `request`, skipping updates.
    std::optional<json> call(const json& request) {
        send(request);
        while (auto m = read())
            if (!m->is_discarded() && m->value("method", "") != "update") return m;
        return std::nullopt;
    }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Nearest rank: the smallest value with at least p % of the values at or below it.
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

void report_ms(benchmark::State& state, const std::string& prefix, const std::vector<double>& ms) {
    state.counters[prefix + "_p50_ms"] = percentile(ms, 50);
    state.counters[prefix + "_p99_ms"] = percentile(ms, 99);
    state.counters[prefix + "_max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
}

enum class Remote { udp, ws_set };
constexpr int REMOTE_COMMANDS = 200;

// Card 1's speaker has a simulator (and I/O thread) of its own; with `cards` > 1 the other cards' speakers play
// in a second one, so card 1's requests never queue behind their polls there.
void BM_RemoteToSpeaker(benchmark::State& state, Remote remote) {
    const int cards = static_cast<int>(state.range(0));
    for (auto _ : state) {
        DesktopRig rig;
        pellax_testing::SpeakerSim target_sim, others_sim;
        std::vector<pellax_testing::Speaker*> speakers{target_sim.add()};
        for (int i = 1; i < cards; ++i) speakers.push_back(others_sim.add());
        if (std::find(speakers.begin(), speakers.end(), nullptr) != speakers.end()) {
            state.SkipWithError("not enough simulated speakers");
            return;
        }
        for (auto* s : speakers) pellax_testing::scenario::playing(*s);
        others_sim.keep_requests(false);
        Arrivals arrivals;
        arrivals.watch(target_sim);
        rig.write_settings(real_settings(speakers));
        Child program = start_real(rig);
        // Card 1 is polled once the page has handed its cards to zone control; its listeners are set by then.
        if (!eventually([&] { return arrivals.polled.load() >= 2 || !program.running(); }, 120s, 10ms) ||
            !program.running()) {
            state.SkipWithError("the program never polled card 1");
            return;
        }
        std::this_thread::sleep_for(2s);
        Console console;
        if (remote == Remote::ws_set && !console.open()) {
            state.SkipWithError("no control API");
            return;
        }
        BareForwarder bare(speakers[0]->address());
        const fs::path web_bare_log = rig.tmp / "remote-bare.log";
        Child web_bare({(fs::read_symlink("/proc/self/exe").parent_path() / "bench_remote_bare").string(),
                        std::to_string(WEBKIT_BARE_PORT), speakers[0]->address()},
                       rig.env, web_bare_log);
        if (!eventually([&] { return read_file(web_bare_log).find("ready") != std::string::npos; }, 60s, 10ms)) {
            state.SkipWithError("the bare web view never loaded its page");
            return;
        }
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> pause_ms(80, 160);
        enum Path { ours, forwarder, webview };
        std::array<std::vector<double>, 3> ms;  // by path
        for (int i = 0; i < REMOTE_COMMANDS; ++i) {
            const bool play = i % 2 == 0;
            const std::string datagram = play ? "PLAY01" : "STOP01";
            for (const Path path : {ours, forwarder, webview}) {
                const auto seen = arrivals.count();
                const auto t0 = Clock::now();
                if (path == forwarder) {
                    send_udp(datagram, bare.port());
                } else if (path == webview) {
                    send_udp(datagram, WEBKIT_BARE_PORT);
                } else if (remote == Remote::udp) {
                    send_udp(datagram, UDP_PORT);
                } else {
                    const auto r = console.call({{"msgID", 10 + i},
                                                 {"method", "set"},
                                                 {"path", "/audio/mixers/0/faders/1/on"},
                                                 {"payload", play}});
                    if (!r || (*r)["success"] != true) {
                        state.SkipWithError("the control API refused the set");
                        return;
                    }
                }
                const auto at = arrivals.wait_after(seen, 5s);
                if (!at) {
                    state.SkipWithError("a command never reached the speaker");
                    return;
                }
                ms[path].push_back(std::chrono::duration<double, std::milli>(*at - t0).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
            }
        }
        program.kill_now();
        state.SetIterationTime(percentile(ms[ours], 50) / 1000.0);
        report_ms(state, "ours", ms[ours]);
        report_ms(state, "bare", ms[forwarder]);
        report_ms(state, "webview", ms[webview]);
        state.counters["commands"] = static_cast<double>(ms[ours].size());
    }
}
BENCHMARK_CAPTURE(BM_RemoteToSpeaker, Udp, Remote::udp)
    ->Arg(1)
    ->Arg(99)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_RemoteToSpeaker, WsSet, Remote::ws_set)
    ->Arg(99)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// utime + stime of a /proc stat file, in seconds.
double cpu_seconds(const fs::path& stat) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::istringstream rest(text.substr(close_paren + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
        if (i == 15) break;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A child process of `parent` whose name starts with `name`.
std::optional<pid_t> child_named(pid_t parent, std::string_view name) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const auto file = e.path().filename().string();
        if (file.empty() || !std::isdigit(static_cast<unsigned char>(file[0]))) continue;
        std::ifstream in(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = text.find('('), close_paren = text.rfind(')');
        if (open == std::string::npos || close_paren == std::string::npos) continue;
        const std::string comm = text.substr(open + 1, close_paren - open - 1);
        std::istringstream rest(text.substr(close_paren + 2));
        std::string st;
        pid_t ppid = 0;
        rest >> st >> ppid;
        if (ppid == parent && comm.starts_with(name)) return std::stoi(file);
    }
    return std::nullopt;
}

constexpr int CONSOLES = 5;

void BM_AtRest(benchmark::State& state) {
    const int cards = static_cast<int>(state.range(0));
    const auto measure = std::chrono::seconds(std::getenv("PELLAX_BENCH_SECONDS")
                                                  ? std::atoi(std::getenv("PELLAX_BENCH_SECONDS"))
                                                  : 20);
    for (auto _ : state) {
        DesktopRig rig;
        pellax_testing::SpeakerSim sim;
        sim.keep_requests(false);
        std::vector<pellax_testing::Speaker*> speakers;
        for (int i = 0; i < cards; ++i) {
            auto* s = sim.add();
            if (!s) {
                state.SkipWithError("not enough simulated speakers");
                return;
            }
            pellax_testing::scenario::playing(*s);
            speakers.push_back(s);
        }
        std::atomic<std::uint64_t> polls{0};
        sim.set_request_observer([&](const pellax_testing::Request& r) {
            if (r.action == "GetTransportInfo") polls.fetch_add(1);
        });
        rig.write_settings(real_settings(speakers));
        Child program = start_real(rig);
        if (!eventually([&] { return polls.load() >= static_cast<std::uint64_t>(2 * cards) || !program.running(); },
                        120s, 20ms) ||
            !program.running()) {
            state.SkipWithError("the program never polled its cards");
            return;
        }
        // Consoles that subscribe to every fader and read whatever comes.
        std::vector<std::unique_ptr<Console>> consoles;
        std::vector<std::jthread> readers;
        std::atomic<std::uint64_t> updates{0};
        for (int i = 0; i < CONSOLES; ++i) {
            auto c = std::make_unique<Console>();
            if (!c->open() ||
                !c->call({{"msgID", 2}, {"method", "subscribe"}, {"path", "/audio/mixers/0/faders"}})) {
                state.SkipWithError("a console could not subscribe");
                return;
            }
            readers.emplace_back([&updates, c = c.get()] {
                while (c->read()) updates.fetch_add(1);
            });
            consoles.push_back(std::move(c));
        }
        std::this_thread::sleep_for(5s);
        const auto web = child_named(program.pid(), "WebKitWebProces");
        const auto network = child_named(program.pid(), "WebKitNetworkPr");
        const fs::path proc = "/proc/" + std::to_string(program.pid());
        auto sample = [&] {
            return std::array<double, 4>{cpu_seconds(proc / "stat"), cpu_seconds(proc / "task" / proc.filename() / "stat"),
                                         web ? cpu_seconds("/proc/" + std::to_string(*web) + "/stat") : 0.0,
                                         network ? cpu_seconds("/proc/" + std::to_string(*network) + "/stat") : 0.0};
        };
        const auto polls0 = polls.load();
        const auto updates0 = updates.load();
        const auto before = sample();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(measure);
        const auto after = sample();
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const auto polls1 = polls.load();
        const auto updates1 = updates.load();
        program.kill_now();
        for (auto& c : consoles) {
            boost::system::error_code ec;
            c->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        }
        readers.clear();
        auto pct = [&](int i) { return 100.0 * (after[i] - before[i]) / seconds; };
        state.counters["program_pct"] = pct(0);
        state.counters["main_thread_pct"] = pct(1);
        state.counters["web_process_pct"] = pct(2);
        state.counters["network_process_pct"] = pct(3);
        state.counters["polls_per_s"] = static_cast<double>(polls1 - polls0) / seconds;
        state.counters["console_updates_per_s"] = static_cast<double>(updates1 - updates0) / seconds / CONSOLES;
        if (!web) state.SkipWithError("no web process found");
    }
}
BENCHMARK(BM_AtRest)->Arg(99)->Unit(benchmark::kSecond)->Iterations(1);

// Each thread of `pid`: its name (the thread whose id is `pid` as "(main)") and CPU seconds so far, from the
// scheduler's own count (schedstat, in ns: the clock the bare client's threads are read with, where the ticks of
// /proc/PID/task/TID/stat are too coarse for threads that run a few milliseconds at a time).
std::map<std::string, std::pair<std::string, double>> cpu_by_thread(pid_t pid) {
    std::map<std::string, std::pair<std::string, double>> out;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tasks, ec)) {
        std::ifstream in(e.path() / "comm");
        std::string name;
        std::getline(in, name);
        const auto tid = e.path().filename().string();
        std::ifstream sched(e.path() / "schedstat");
        double ns = 0;
        sched >> ns;
        out[tid] = {tid == std::to_string(pid) ? "(main)" : name, ns / 1e9};
    }
    return out;
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

struct BarePoll {
    double cpu_pct = 0;     // of one core, the client's threads alone
    double polls_per_s = 0;
};

// The floor: one thread per speaker that sends the poll's five requests, byte for byte, each on a fresh blocking
// connection, reads each answer until the speaker closes, and pauses as the product's poll threads do. `polls`
// counts the GetTransportInfo requests the speakers receive.
BarePoll bare_poll(const std::vector<std::string>& ips, std::chrono::seconds measure,
                   const std::atomic<std::uint64_t>& polls) {
    std::vector<std::jthread> clients;
    for (const auto& ip : ips)
        clients.emplace_back([ip](std::stop_token stop) {
            const auto to = pellax_bench::speaker_address(ip);
            const auto requests = pellax_bench::poll_requests(ip);
            std::mutex pause_lock;
            std::condition_variable_any pause;
            while (!stop.stop_requested()) {
                for (const auto& r : requests) pellax_bench::bare_poll_exchange(to, r);
                std::unique_lock held(pause_lock);
                pause.wait_for(held, stop, pellax_players::POLL_INTERVAL, [] { return false; });
            }
        });
    std::this_thread::sleep_for(3 * pellax_players::POLL_INTERVAL);
    auto cpu = [&] {
        double sum = 0;
        for (auto& c : clients) {
            clockid_t id{};
            timespec ts{};
            if (pthread_getcpuclockid(c.native_handle(), &id) == 0 && clock_gettime(id, &ts) == 0)
                sum += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
        }
        return sum;
    };
    const double cpu0 = cpu();
    const auto polls0 = polls.load();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(measure);
    const double cpu1 = cpu();
    const auto polls1 = polls.load();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    clients.clear();
    return {100.0 * (cpu1 - cpu0) / seconds, static_cast<double>(polls1 - polls0) / seconds};
}

// The program at rest against speakers that play as real ones do, with nobody at it (no consoles either). The
// bare client polls the same speakers before and after the program's window, so both meet the machine's load.
void BM_AtRestHousehold(benchmark::State& state) {
    const int cards = static_cast<int>(state.range(0));
    const auto measure = std::chrono::seconds(std::getenv("PELLAX_BENCH_SECONDS")
                                                  ? std::atoi(std::getenv("PELLAX_BENCH_SECONDS"))
                                                  : 20);
    for (auto _ : state) {
        const double load0 = load_average();
        DesktopRig rig;
        pellax_testing::SpeakerSim sim;
        sim.keep_requests(false);
        std::vector<pellax_testing::Speaker*> speakers;
        std::vector<std::string> ips;
        for (int i = 0; i < cards; ++i) {
            auto* s = sim.add();
            if (!s) {
                state.SkipWithError("not enough simulated speakers");
                return;
            }
            speakers.push_back(s);
            ips.push_back(s->address());
        }
        pellax_testing::play_live(sim);
        std::atomic<std::uint64_t> polls{0};
        sim.set_request_observer([&](const pellax_testing::Request& r) {
            if (r.action == "GetTransportInfo") polls.fetch_add(1);
        });
        const BarePoll bare_before = bare_poll(ips, measure, polls);

        rig.write_settings(real_settings(speakers));
        Child program = start_real(rig);
        const auto polls_at_start = polls.load();
        if (!eventually([&] { return polls.load() >= polls_at_start + 2 * cards || !program.running(); }, 120s,
                        20ms) ||
            !program.running()) {
            state.SkipWithError("the program never polled its cards");
            return;
        }
        std::this_thread::sleep_for(15s);  // the first covers fetched and drawn
        const auto web = child_named(program.pid(), "WebKitWebProces");
        const auto network = child_named(program.pid(), "WebKitNetworkPr");
        auto process = [](std::optional<pid_t> pid) {
            return pid ? cpu_seconds("/proc/" + std::to_string(*pid) + "/stat") : 0.0;
        };
        const auto threads0 = cpu_by_thread(program.pid());
        const double program0 = process(program.pid());
        const double web0 = process(web), network0 = process(network);
        const auto polls0 = polls.load();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(measure);
        const auto threads1 = cpu_by_thread(program.pid());
        const double program1 = process(program.pid());
        const double web1 = process(web), network1 = process(network);
        const auto polls1 = polls.load();
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const bool alive = program.running();
        program.kill_now();
        const BarePoll bare_after = bare_poll(ips, measure, polls);
        const double load1 = load_average();
        if (!alive || !web) {
            state.SkipWithError(!alive ? "the program ended during the run" : "no web process found");
            return;
        }

        // By thread name: threads that ended within the window are left out, those that began count from zero.
        // The program's whole figure is its process's, which keeps what its ended threads spent.
        std::map<std::string, double> pct;
        for (const auto& [tid, after] : threads1) {
            const auto before = threads0.find(tid);
            pct[after.first] +=
                100.0 * (after.second - (before == threads0.end() ? 0.0 : before->second.second)) / seconds;
        }
        const double program_pct = 100.0 * (program1 - program0) / seconds;
        const double web_pct = 100.0 * (web1 - web0) / seconds;
        const double bare_pct = (bare_before.cpu_pct + bare_after.cpu_pct) / 2;
        const double bare_rate = (bare_before.polls_per_s + bare_after.polls_per_s) / 2;
        const double polls_per_s = static_cast<double>(polls1 - polls0) / seconds;
        state.counters["program_pct"] = program_pct;
        state.counters["main_thread_pct"] = pct["(main)"];
        state.counters["poll_threads_pct"] = pct["zone-poll"];
        state.counters["web_process_pct"] = web_pct;
        state.counters["network_process_pct"] = 100.0 * (network1 - network0) / seconds;
        state.counters["program_and_web_pct"] = program_pct + web_pct;
        state.counters["polls_per_s"] = polls_per_s;
        state.counters["bare_pct"] = bare_pct;
        state.counters["bare_polls_per_s"] = bare_rate;
        state.counters["poll_ratio"] = bare_pct > 0 ? pct["zone-poll"] / bare_pct : 0;
        state.counters["poll_ratio_per_poll"] =
            bare_pct > 0 && polls_per_s > 0 ? (pct["zone-poll"] / polls_per_s) / (bare_pct / bare_rate) : 0;
        state.counters["load_start"] = load0;
        state.counters["load_end"] = load1;
        // The program's threads by name, largest first (stderr: the counters hold numbers only).
        std::vector<std::pair<double, std::string>> by_cpu;
        for (const auto& [name, p] : pct) by_cpu.emplace_back(p, name);
        std::sort(by_cpu.rbegin(), by_cpu.rend());
        std::string line = "BM_AtRestHousehold: program threads by name, % of a core:";
        for (const auto& [p, name] : by_cpu) {
            char figure[32];
            std::snprintf(figure, sizeof figure, " %.2f;", p);
            if (p >= 0.05) line += " " + name + figure;
        }
        std::fprintf(stderr, "%s bare before %.2f, after %.2f\n", line.c_str(), bare_before.cpu_pct,
                     bare_after.cpu_pct);
    }
}
BENCHMARK(BM_AtRestHousehold)->Arg(99)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // Whole-program runs never touch the real network: start over inside a namespace of our own.
    if (!std::getenv(NETNS_MARK)) {
        setenv(NETNS_MARK, "1", 1);
        std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-n"), const_cast<char*>("sh"),
                                   const_cast<char*>("-c"),
                                   const_cast<char*>("ip link set lo up && exec dbus-run-session -- \"$@\""),
                                   const_cast<char*>("bench")};
        std::string self = fs::read_symlink("/proc/self/exe").string();
        args.push_back(self.data());
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("unshare", args.data());
        std::perror("bench_desktop: unshare");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
