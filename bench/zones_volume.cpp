// Latency of a volume operation while a full window is polled: from the call of set_volume to the SetVolume
// request arriving at the simulated speaker (in a child process), beside the bare loopback round trip
// (connect, a request of the same size, the answer, close) measured in the same run under the same load. The
// commanded card is one of the 99 polled ones; its speaker has an I/O thread of its own in the simulator, so
// its requests do not queue behind the other 98 zones' polls there (a real speaker serves only its own).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "pellax_players/operations.hpp"
#include "pellax_sonos/soap.hpp"
#include "zones_support.hpp"

namespace {

constexpr int ZONES = 99;
constexpr int OPERATIONS = 400;
constexpr std::chrono::milliseconds GAP{25};  // between operations: a fader moving on a few cards
zones_bench::HouseholdChild* household = nullptr;

// Accepts, reads one request (head and Content-Length body), answers and closes: the least an exchange costs.
class BareServer {
  public:
    BareServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 64) == 0;
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::jthread([this] { serve(); });
    }
    ~BareServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }

  private:
    void serve() {
        const std::string answer = pellax_testing::soap_answer_body(
            "urn:schemas-upnp-org:service:RenderingControl:1", "SetVolume", "");
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(answer.size()) +
            "\r\nConnection: close\r\n\r\n" + answer;
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string in;
            char buf[4096];
            std::size_t want = std::string::npos;
            while (in.size() < want) {
                auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
                auto end = in.find("\r\n\r\n");
                if (end != std::string::npos && want == std::string::npos) {
                    auto cl = in.find("Content-Length: ");
                    want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16)));
                }
            }
            (void)!::write(c, reply.data(), reply.size());
            ::close(c);
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::jthread thread_;
};

// One exchange with the bare server: connect, the request, the whole answer, close.
double bare_round_trip_ms(std::uint16_t port, const std::string& request) {
    auto t0 = zones_bench::Clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        (void)!::write(fd, request.data(), request.size());
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    }
    ::close(fd);
    return zones_bench::ms(zones_bench::Clock::now() - t0);
}

void BM_VolumeWhilePolling(benchmark::State& state) {
    using namespace zones_bench;
    if (!household || !household->ok()) {
        state.SkipWithError("the simulated household did not start (127.0.0.2-100:1400 taken?)");
        return;
    }
    BareServer bare;
    if (!bare.ok()) {
        state.SkipWithError("no loopback port for the bare server");
        return;
    }
    // The request SetVolume sends, byte for byte in size.
    const auto body = pellax_sonos::device::soap_envelope(
        "urn:schemas-upnp-org:service:RenderingControl:1", "SetVolume",
        "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>42</DesiredVolume>");
    const std::string request =
        "POST /MediaRenderer/RenderingControl/Control HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: "
        "Vannodore-Pellax\r\n"
        "Connection: close\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: "
        "\"urn:schemas-upnp-org:service:RenderingControl:1#SetVolume\"\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;

    for (auto _ : state) {
        auto sink = std::make_shared<const pellax_players::SinkFn>([](pellax_players::PlayerStatusEvent e) {
            benchmark::DoNotOptimize(pellax_sonos::device::status_event_to_json(e));
        });
        pellax_players::ZoneControl zc;
        std::vector<pellax_players::PlayerCfg> cards;
        for (int i = 0; i < ZONES; ++i) cards.push_back({"card" + std::to_string(i), "Card", address(i)});
        zc.set_players(sink, cards);
        std::this_thread::sleep_for(std::chrono::seconds(3));

        std::vector<double> to_speaker, call, round_trip;
        int failed = 0;
        auto t_begin = Clock::now();
        for (int i = 0; i < OPERATIONS; ++i) {
            round_trip.push_back(bare_round_trip_ms(bare.port(), request));
            auto t0 = Clock::now();
            bool ok = zc.set_volume(sink, "card" + std::to_string(ZONES - 1), 20 + i % 60);
            auto t1 = Clock::now();
            auto arrived = household->next_set_volume();
            if (!ok || !arrived) {
                ++failed;
                continue;
            }
            to_speaker.push_back(ms(*arrived - t0));
            call.push_back(ms(t1 - t0));
            std::this_thread::sleep_for(GAP);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t_begin).count());
        zc.set_players(sink, {});
        if (failed) state.SkipWithError("a volume operation failed");
        state.counters["to_speaker_p50_ms"] = percentile(to_speaker, 50);
        state.counters["to_speaker_p99_ms"] = percentile(to_speaker, 99);
        state.counters["call_p50_ms"] = percentile(call, 50);
        state.counters["call_p99_ms"] = percentile(call, 99);
        state.counters["bare_p50_ms"] = percentile(round_trip, 50);
        state.counters["bare_p99_ms"] = percentile(round_trip, 99);
        state.counters["p99_over_bare_ms"] = percentile(to_speaker, 99) - percentile(round_trip, 99);
    }
}
BENCHMARK(BM_VolumeWhilePolling)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    zones_bench::HouseholdChild child(ZONES, true);  // forked before any thread of this process exists
    household = &child;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
