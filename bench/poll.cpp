// Zone status poll: polls per second and CPU time per poll of one thread against one simulated speaker, next
// to the bare loopback round trip of the same number of TCP request/answer exchanges (the physical limit).
//
// A poll of a known speaker is five SOAP exchanges, each on its own connection. The bare benchmark makes five
// exchanges of similar sizes per iteration against a minimal blocking server, so the two times per iteration
// compare directly: their ratio is what the HTTP client, the XML reading and the simulator's model cost on
// top.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "pellax_sonos/status.hpp"
#include "pellax_testing/speaker_sim.hpp"

namespace {

constexpr int EXCHANGES_PER_POLL = 5;
// Sizes of a typical poll's requests and answers (GetPositionInfo and GetMediaInfo carry DIDL-Lite).
constexpr std::size_t REQUEST_BYTES = 560;
constexpr std::size_t ANSWER_BYTES = 1100;

void BM_ZoneStatusPoll(benchmark::State& state) {
    pellax_testing::SpeakerSim sim;
    auto* speaker = sim.add();
    if (!speaker) {
        state.SkipWithError("no loopback address for the simulated speaker");
        return;
    }
    pellax_testing::scenario::playing(*speaker);
    sim.keep_requests(false);
    const std::string ip = speaker->address();
    if (!pellax_sonos::device::zone_status(ip).online) {  // also fills the uuid cache, as in steady polling
        state.SkipWithError("the simulated speaker did not answer");
        return;
    }
    std::size_t answered = 0;
    for (auto _ : state) {
        auto status = pellax_sonos::device::zone_status(ip);
        answered += status.online;
        benchmark::DoNotOptimize(status);
    }
    if (answered != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("a poll went unanswered");
    state.SetItemsProcessed(state.iterations());
    state.counters["polls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["exchanges"] = EXCHANGES_PER_POLL;
}

// A blocking server that answers every connection with a fixed answer once the request head and body are in,
// then closes: the least work an HTTP exchange on loopback can take.
class BareServer {
  public:
    BareServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd_, 128) == 0;
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        std::string body(ANSWER_BYTES, 'a');
        answer_ =
            "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        thread_ = std::thread([this] { serve(); });
    }
    ~BareServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }

  private:
    void serve() {
        char buf[16384];
        while (!stop_) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::size_t got = 0;
            std::string in;
            while (true) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
                got += static_cast<std::size_t>(n);
                if (got >= REQUEST_BYTES && in.find("\r\n\r\n") != std::string::npos) break;
            }
            send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            shutdown(c, SHUT_WR);
            close(c);
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
    std::string answer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One exchange the way the product's client makes it: connect, write the request (head and body) at once,
// read until the peer closes.
bool exchange(std::uint16_t port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
              send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    char buf[16384];
    std::size_t got = 0;
    while (ok) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    return ok && got > ANSWER_BYTES;
}

void BM_BareLoopbackExchanges(benchmark::State& state) {
    BareServer server;
    if (!server.ok()) {
        state.SkipWithError("cannot listen on loopback");
        return;
    }
    const std::string body(REQUEST_BYTES - 240, 'b');
    const std::string head =
        "POST /MediaRenderer/AVTransport/Control HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "User-Agent: Vannodore-Pellax\r\nConnection: close\r\n"
        "Content-Type: text/xml; charset=\"utf-8\"\r\n"
        "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#GetPositionInfo\"\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    const std::string request = head + body;
    bool all = true;
    for (auto _ : state) {
        for (int i = 0; i < EXCHANGES_PER_POLL; ++i) all &= exchange(server.port(), request);
    }
    if (!all) state.SkipWithError("an exchange failed");
    state.SetItemsProcessed(state.iterations());
    state.counters["polls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["exchanges"] = EXCHANGES_PER_POLL;
}

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The two above taken in turns, one poll then one round of bare exchanges per iteration, so that both meet
// the same load of a shared machine: the ratio of their CPU times is steadier than that of two runs.
void BM_PollThenBare(benchmark::State& state) {
    pellax_testing::SpeakerSim sim;
    auto* speaker = sim.add();
    BareServer server;
    if (!speaker || !server.ok()) {
        state.SkipWithError("no loopback address for the simulated speaker or the bare server");
        return;
    }
    pellax_testing::scenario::playing(*speaker);
    sim.keep_requests(false);
    const std::string ip = speaker->address();
    if (!pellax_sonos::device::zone_status(ip).online) {
        state.SkipWithError("the simulated speaker did not answer");
        return;
    }
    const std::string body(REQUEST_BYTES - 240, 'b');
    const std::string request =
        "POST /MediaRenderer/AVTransport/Control HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "User-Agent: Vannodore-Pellax\r\nConnection: close\r\n"
        "Content-Type: text/xml; charset=\"utf-8\"\r\n"
        "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#GetPositionInfo\"\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    double poll_us = 0, bare_us = 0;
    bool all = true;
    for (auto _ : state) {
        const double t0 = thread_cpu_us();
        auto status = pellax_sonos::device::zone_status(ip);
        const double t1 = thread_cpu_us();
        for (int i = 0; i < EXCHANGES_PER_POLL; ++i) all &= exchange(server.port(), request);
        const double t2 = thread_cpu_us();
        all &= status.online;
        poll_us += t1 - t0;
        bare_us += t2 - t1;
    }
    if (!all) state.SkipWithError("a poll or an exchange failed");
    const auto n = static_cast<double>(state.iterations());
    state.counters["poll_cpu_us"] = poll_us / n;
    state.counters["bare_cpu_us"] = bare_us / n;
    state.counters["cpu_ratio"] = poll_us / bare_us;
}

BENCHMARK(BM_ZoneStatusPoll)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareLoopbackExchanges)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PollThenBare)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
