// Shared by the zone benchmarks: a household of simulated speakers in a child process (so that the
// benchmark's own CPU time and memory are the back end's alone), percentiles, and process figures from
// procfs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pellax_testing/speaker_sim.hpp"

namespace zones_bench {

using Clock = std::chrono::steady_clock;

// The fixed addresses of a full window: 127.0.0.2 onwards.
inline std::string address(int i) {
    return "127.0.0." + std::to_string(2 + i);
}

// Speakers on 127.0.0.2 .. 127.0.0.(1+count), playing, served by a forked child. Start it before any thread.
// Every SetVolume that reaches a speaker is reported back with its arrival time (steady clock, which is
// CLOCK_MONOTONIC and so the same clock in both processes). With `own_last`, the last speaker is served by an
// I/O thread of its own, so that what its requests wait for is the back end, not the simulator's queue of
// polls.
class HouseholdChild {
  public:
    explicit HouseholdChild(int count, bool own_last = false) {
        int ready[2], control[2], arrivals[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0 || pipe2(arrivals, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ < 0) return;
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(control[1]);
            ::close(arrivals[0]);
            serve(count, own_last, ready[1], control[0], arrivals[1]);
            _exit(0);
        }
        ::close(ready[1]);
        ::close(control[0]);
        ::close(arrivals[1]);
        control_ = control[1];
        arrivals_ = arrivals[0];
        char c = 0;
        ok_ = ::read(ready[0], &c, 1) == 1 && c == 'R';
        ::close(ready[0]);
    }
    ~HouseholdChild() {
        if (control_ >= 0) ::close(control_);  // the child sees EOF and ends
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        if (arrivals_ >= 0) ::close(arrivals_);
    }
    HouseholdChild(const HouseholdChild&) = delete;
    HouseholdChild& operator=(const HouseholdChild&) = delete;

    bool ok() const { return ok_; }

    // The arrival time of the next SetVolume at any speaker.
    std::optional<Clock::time_point> next_set_volume() {
        std::int64_t ns = 0;
        if (::read(arrivals_, &ns, sizeof ns) != sizeof ns) return std::nullopt;
        return Clock::time_point(std::chrono::nanoseconds(ns));
    }

  private:
    static void serve(int count, bool own_last, int ready, int control, int arrivals) {
        {
            pellax_testing::SpeakerSim sim, last;
            bool ok = true;
            for (int i = 0; i < count && ok; ++i) {
                auto* s = (own_last && i == count - 1 ? last : sim).add({.address = address(i)});
                ok = s != nullptr;
                if (ok) pellax_testing::scenario::playing(*s);
            }
            auto observer = [arrivals](const pellax_testing::Request& r) {
                if (r.action != "SetVolume") return;
                std::int64_t ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(r.at.time_since_epoch()).count();
                (void)!::write(arrivals, &ns, sizeof ns);
            };
            sim.set_request_observer(observer);
            last.set_request_observer(observer);
            char c = ok ? 'R' : 'F';
            (void)!::write(ready, &c, 1);
            ::close(ready);
            char sink;
            while (::read(control, &sink, 1) > 0) {
            }
            sim.set_request_observer(nullptr);
            last.set_request_observer(nullptr);
        }
    }

    pid_t pid_ = -1;
    int control_ = -1;
    int arrivals_ = -1;
    bool ok_ = false;
};

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

inline double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

inline double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline double system_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6;
}

inline double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

inline std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Seconds a steady run lasts: PELLAX_BENCH_SECONDS, else `fallback`.
inline int run_seconds(int fallback) {
    if (const char* s = std::getenv("PELLAX_BENCH_SECONDS")) {
        int v = std::atoi(s);
        if (v > 0) return v;
    }
    return fallback;
}

}  // namespace zones_bench
