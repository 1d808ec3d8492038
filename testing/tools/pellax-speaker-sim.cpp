// pellax-speaker-sim: simulated speakers for whole-program runs. Prints the address of each speaker on its
// own line, then logs every request it receives as one JSON line (to stdout, or to the file given with
// --log), and stops on SIGTERM or SIGINT.
#include <signal.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellax_testing/speaker_sim.hpp"
#include "pellax_testing/speaker_sim_household.hpp"

namespace {

using namespace pellax_testing;
using namespace std::literals;

// Turns the command line into a set of simulated speakers, logs what they are asked and runs until
// a stop signal. main reads all options into Options first, then blocks the signals, opens the
// log, creates the speakers and applies the scenario and faults to each. The request observer is
// installed before the addresses are printed, so a client that waits for an address finds its
// speaker set up and its requests logged. On a signal the simulator is destroyed before the log
// file closes.
constexpr std::string_view HELP = R"(usage: pellax-speaker-sim [OPTIONS]

Speakers:
  --address A        a speaker on A:1400 (repeatable)
  --count N          N more speakers on free 127.1.x.y addresses
Scenario (applied to every speaker):
  --stopped          an empty, stopped zone (default)
  --playing          a queue of one track, playing
  --paused           the same, paused
  --radio            a radio station playing
  --follow           every speaker after the first follows the first one's group
  --frozen           positions do not advance while playing
  --live             every speaker plays a queue of its own as real speakers do at rest: texts of real
                     lengths, positions advancing, tracks changing at their end, covers of their own
                     (replaces the scenario)
Household:
  --library F,P,T    a My Sonos library of F favourites and P playlists of T tracks each
  --ssdp IFADDR      answer SSDP searches: listen on port 1900, joined to 239.255.255.250 on the interface
                     with address IFADDR (only inside a network namespace of your own)
Faults:
  --delay-ms N       wait N ms before every answer
  --fail KEY=STATUS  answer STATUS to requests for KEY (an action such as SetVolume, or a GET path; repeatable)
  --garbage MODE     answer every request with garbage: "body" (status 200, a body that is neither XML nor
                     UTF-8) or "raw" (bytes that are not HTTP at all)
  --hang             accept every request and never answer it
Output:
  --log FILE         write the request log (JSON lines) to FILE instead of stdout
  --help             this text

Addresses are printed one per line on stdout once every speaker listens.
)";

// A body that breaks the XML reader and the UTF-8 decoder at once; and a reply from something that is not a
// web server.
constexpr std::string_view GARBAGE_BODY =
    "<s:Envelope><s:Body><u:\xff\xfe Curr<<entTransportState>&bogus;\0\x01\xc3(</s:Bod"sv;
// The sv suffix takes the length from the literal, here and above. Built from a plain character
// pointer, the view would end at the first zero byte.
constexpr std::string_view GARBAGE_RAW = "\x16\x03\x01\x02\x00garbage\r\n\xff\x00\x00\r\n\r\n"sv;

// The defaults stand for options not given. A count of 0 with no addresses later becomes one
// speaker.
struct Options {
    std::vector<std::string> addresses;
    int count = 0;
    std::string scenario = "stopped";
    bool follow = false;
    bool frozen = false;
    bool live = false;
    int delay_ms = 0;
    std::vector<std::pair<std::string, int>> failures;
    std::string garbage;
    bool hang = false;
    std::string log_path;
    // Kept optional so that "0,0,0", a library with nothing in it, differs from no --library at
    // all.
    std::optional<std::array<int, 3>> library;
    std::string ssdp_interface;
};

// Takes whole non-negative decimal numbers only. `out` may already be overwritten when this
// returns false ("-5" stores -5), so callers must not go on with it.
bool parse_int(std::string_view text, int& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size() && !text.empty() && out >= 0;
}

int usage_error(const std::string& what) {
    std::fprintf(stderr, "pellax-speaker-sim: %s (see --help)\n", what.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Moves `i` on to the value, so the loop does not read it again as an option. The value is
        // taken whatever it looks like: "--log --hang" names a file "--hang".
        auto value = [&](std::string_view& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string_view v;
        if (a == "--help" || a == "-h") {
            std::fwrite(HELP.data(), 1, HELP.size(), stdout);
            return 0;
        } else if (a == "--address") {
            if (!value(v) || v.empty()) return usage_error("--address needs an address");
            o.addresses.emplace_back(v);
        } else if (a == "--count") {
            if (!value(v) || !parse_int(v, o.count)) return usage_error("--count needs a number");
        } else if (a == "--stopped" || a == "--playing" || a == "--paused" || a == "--radio") {
            // The scenario is the option without its two dashes, and the last one given wins. The
            // comparisons in the speaker loop depend on these words.
            o.scenario = std::string(a.substr(2));
        } else if (a == "--follow") {
            o.follow = true;
        } else if (a == "--frozen") {
            o.frozen = true;
        } else if (a == "--live") {
            o.live = true;
        } else if (a == "--delay-ms") {
            if (!value(v) || !parse_int(v, o.delay_ms)) return usage_error("--delay-ms needs a number");
        } else if (a == "--fail") {
            int status = 0;
            // Splits at the first equals sign: "SetVolume=500" gives the key "SetVolume" and the
            // status 500. A missing value is treated like a missing sign.
            auto eq = value(v) ? v.find('=') : std::string_view::npos;
            if (eq == std::string_view::npos || eq == 0 || !parse_int(v.substr(eq + 1), status) ||
                status < 100 || status > 999)
                return usage_error("--fail needs KEY=STATUS");
            o.failures.emplace_back(std::string(v.substr(0, eq)), status);
        } else if (a == "--garbage") {
            if (!value(v) || (v != "body" && v != "raw")) return usage_error("--garbage needs body or raw");
            o.garbage = std::string(v);
        } else if (a == "--hang") {
            o.hang = true;
        } else if (a == "--library") {
            std::array<int, 3> n{};
            bool ok = value(v);
            for (int k = 0; ok && k < 3; ++k) {
                // The first two numbers end at a comma, the third takes all that is left. "3,2,40"
                // gives 3, 2 and 40; "3,2,40,1" fails because "40,1" is not a number.
                auto comma = k < 2 ? v.find(',') : v.size();
                ok = comma != std::string_view::npos && parse_int(v.substr(0, comma), n[k]);
                if (ok && k < 2) v.remove_prefix(comma + 1);
            }
            if (!ok) return usage_error("--library needs F,P,T");
            o.library = n;
        } else if (a == "--ssdp") {
            if (!value(v) || v.empty()) return usage_error("--ssdp needs an interface address");
            o.ssdp_interface = std::string(v);
        } else if (a == "--log") {
            if (!value(v) || v.empty()) return usage_error("--log needs a file");
            o.log_path = std::string(v);
        } else {
            return usage_error("unknown option " + std::string(a));
        }
    }
    // Runs only if neither option asked for a speaker, so "--count 0" alone also gives one.
    if (o.addresses.empty() && o.count == 0) o.count = 1;

    // Block the stop signals before any thread starts, so only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A new thread inherits the mask of the thread that creates it, so blocking here covers those
    // started later. A signal that arrives during setup stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::FILE* log = stdout;
    if (!o.log_path.empty()) {
        // "w" empties an existing file; "e" closes the descriptor on exec.
        log = std::fopen(o.log_path.c_str(), "we");
        if (!log) {
            std::fprintf(stderr, "pellax-speaker-sim: cannot open %s: %s\n", o.log_path.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    // Line buffering also when stdout is a pipe. It has to be set before anything is written to
    // the stream.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Zero point of the "ms" field in the log; it includes the time spent setting up the speakers.
    auto start = std::chrono::steady_clock::now();
    std::mutex log_lock;  // declared before the simulator: its thread may still be logging while it stops
    {
        SpeakerSim sim;
        std::vector<Speaker*> speakers;
        // Speakers with a given address come first, so with --follow the first --address leads the
        // group and the counted ones come after it.
        for (const auto& address : o.addresses) {
            auto* s = sim.add({.address = address});
            if (!s) {
                std::fprintf(stderr, "pellax-speaker-sim: cannot listen on %s:%u\n", address.c_str(),
                             SPEAKER_PORT);
                return 1;
            }
            speakers.push_back(s);
        }
        for (int i = 0; i < o.count; ++i) {
            auto* s = sim.add();
            if (!s) {
                std::fprintf(stderr, "pellax-speaker-sim: no free loopback address\n");
                return 1;
            }
            speakers.push_back(s);
        }
        for (std::size_t i = 0; i < speakers.size(); ++i) {
            auto& s = *speakers[i];
            // "stopped" has no branch: a speaker is left in the state that add gave it.
            if (o.scenario == "playing")
                scenario::playing(s);
            else if (o.scenario == "paused")
                scenario::paused(s);
            else if (o.scenario == "radio")
                scenario::radio(s);
            // The first speaker was set up in the first pass, so it already has its scenario when
            // the others start to follow it.
            if (o.follow && i > 0) scenario::follow(s, *speakers[0]);
            // Comes after the scenario so that --frozen has the last word on whether positions
            // move.
            s.update([&](SpeakerState& st) { st.position_advances = !o.frozen; });
            // Without a delay no general answer is set, and the speaker responds normally.
            if (o.delay_ms > 0) s.answer(ANY_REQUEST, Answer{.delay = std::chrono::milliseconds(o.delay_ms)});
            for (const auto& [key, code] : o.failures) s.answer(key, Answer{.status = code});
            if (o.garbage == "body")
                s.answer(ANY_REQUEST, Answer{.body = std::string(GARBAGE_BODY),
                                             .delay = std::chrono::milliseconds(o.delay_ms)});
            else if (o.garbage == "raw")
                s.answer(ANY_REQUEST, Answer{.raw = std::string(GARBAGE_RAW),
                                             .delay = std::chrono::milliseconds(o.delay_ms)});
            // Last of the answers for ANY_REQUEST, so --hang wins over --delay-ms and --garbage.
            if (o.hang) s.answer(ANY_REQUEST, Answer{.hang = true});
        }

        // Runs after the loop because it replaces the scenario on all speakers at once.
        if (o.live) play_live(sim);
        if (o.library)
            set_library(sim, make_library(static_cast<std::size_t>((*o.library)[0]),
                                          static_cast<std::size_t>((*o.library)[1]),
                                          static_cast<std::size_t>((*o.library)[2])));
        // Declared after the simulator and so destroyed before it: searches are no longer answered
        // once the speakers begin to go.
        std::optional<SsdpResponder> ssdp;
        if (!o.ssdp_interface.empty()) {
            ssdp.emplace(SsdpResponderOptions{
                .address = "0.0.0.0", .port = 1900, .multicast_interface = o.ssdp_interface});
            if (!ssdp->ok()) {
                std::fprintf(stderr, "pellax-speaker-sim: cannot answer SSDP on %s\n",
                             o.ssdp_interface.c_str());
                return 1;
            }
            std::vector<std::string> answers;
            // Each answer describes one speaker, so the list can be made only now that they all
            // exist.
            for (auto* s : speakers) answers.push_back(SsdpResponder::answer_for(*s));
            ssdp->set_answers(std::move(answers));
        }

        sim.keep_requests(false);  // the log goes out as JSON lines; nothing needs it in memory
        // Called for requests from the simulator's side, while this thread waits in sigwait. It
        // refers to `log`, `start` and `log_lock`, all declared outside this block and so still
        // alive while the simulator stops.
        sim.set_request_observer([&](const Request& r) {
            nlohmann::ordered_json j;
            j["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(r.at - start).count();
            j["address"] = r.address;
            j["method"] = r.method;
            j["path"] = r.path;
            j["action"] = r.action;
            j["soapAction"] = r.soap_action;
            j["head"] = r.head;
            j["body"] = r.body;
            // A client may send bytes that are not UTF-8; they are replaced, since by default dump
            // would throw here.
            auto line = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            // Covers the write and the flush, so lines stay whole and a reader following the file
            // sees each request at once.
            std::lock_guard guard(log_lock);
            std::fprintf(log, "%s\n", line.c_str());
            std::fflush(log);
        });

        for (auto* s : speakers) std::printf("%s\n", s->address().c_str());
        // Pushes out the last address before the wait, which may be long.
        std::fflush(stdout);

        int sig = 0;
        // Blocks until one of the two signals arrives and takes it without a handler, so the
        // shutdown below runs as ordinary code.
        sigwait(&stop_signals, &sig);
        sim.set_request_observer(nullptr);
    }
    // Reached only after the simulator is gone, so nothing can still write to the file. stdout is
    // left for the normal program exit.
    if (log != stdout) std::fclose(log);
    return 0;
}
