// pellax-probe: runs one zone-control operation against a speaker and prints its result, for acceptance
// checks and whole-program scripts. One subcommand per operation.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "pellax_players/operations.hpp"
#include "pellax_sonos/status.hpp"

namespace {

// Looks up the first command-line argument in a table, checks how many arguments follow it and
// hands them to the function that runs the operation and prints the result. The run functions
// index their arguments without checking, so the count in the table is what protects them. Many of
// them use a temporary zone control from card_at; others build one directly. Usage mistakes end
// with 2, while an operation that ran ends with 0 even if it printed false, so scripts have to
// read the output.
struct Subcommand {
    std::string_view name;
    std::string_view usage;  // the arguments after the name
    std::string_view help;
    std::size_t arg_count;
    int (*run)(std::span<char*> args);
};

// Asks the speaker directly through zone_status, without a zone control, and returns 0 whatever
// the status says.
int run_status(std::span<char*> args) {
    pellax_sonos::device::PlayerStatusEvent event;
    event.id = "probe";
    event.ip = args[0];
    event.status = pellax_sonos::device::zone_status(event.ip);
    std::printf("%s\n", pellax_sonos::device::status_event_to_json(event).c_str());
    return 0;
}

// --- Zone operations: each runs through a zone control of its own, with the card "probe" pointed at ADDRESS.
// Its poll thread asks nothing of the speaker, so the speaker sees only the operation's own requests.

using pellax_players::ZoneControl;

constexpr const char* CARD = "probe";

// Callers use the result as a temporary, which lives to the end of the full expression: through
// the operation and, where there is one, the conversion of its result to JSON.
std::unique_ptr<ZoneControl> card_at(std::string_view address) {
    ZoneControl::Options options;
    options.poll = [](std::string_view) { return pellax_sonos::device::ZoneStatus{}; };
    auto zc = std::make_unique<ZoneControl>(options);
    zc->set_players(nullptr, {{CARD, CARD, std::string(address)}});
    return zc;
}

// Accepts the text only if it is a number from first to last character. "12a", "+5", " 5" and ""
// give no value, nor does a number too large for T; "-5" passes for signed types only.
template <typename T>
std::optional<T> number(std::string_view text) {
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops happily at the first character that does not fit, so the end position must
    // be checked as well as the error code.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// No value means the text was neither form, which callers must tell apart from a valid false. The
// match is exact: "TRUE" is refused.
std::optional<bool> flag(std::string_view text) {
    if (text == "1" || text == "true") return true;
    if (text == "0" || text == "false") return false;
    return std::nullopt;
}

// Returns the exit status for a usage mistake, so a caller can print and leave in one statement.
int bad_argument(std::string_view what) {
    std::fprintf(stderr, "pellax-probe: %.*s\n", static_cast<int>(what.size()), what.data());
    return 2;
}

// The outcome is in the printed word only; the exit status is 0 for false too.
int print_bool(bool b) {
    std::printf("%s\n", b ? "true" : "false");
    return 0;
}

int print_json(const nlohmann::ordered_json& j) {
    // Text from a speaker may hold invalid UTF-8, on which dump throws by default; `replace`
    // substitutes those bytes. The indent of -1 keeps the output on one line.
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    return 0;
}

int run_volume(std::span<char*> args) {
    // Only the type's range is checked here: 150 is passed on to set_volume, while 3000000000 does
    // not fit and is refused.
    auto v = number<std::int32_t>(args[1]);
    if (!v) return bad_argument("VOLUME must be a whole number");
    return print_bool(card_at(args[0])->set_volume(nullptr, CARD, *v));
}

int run_mute(std::span<char*> args) {
    auto m = flag(args[1]);
    if (!m) return bad_argument("MUTE must be 0 or 1");
    return print_bool(card_at(args[0])->set_mute(nullptr, CARD, *m));
}

int run_seek(std::span<char*> args) {
    auto ms = number<std::int64_t>(args[1]);
    if (!ms) return bad_argument("MS must be a whole number");
    return print_bool(card_at(args[0])->seek(nullptr, CARD, *ms));
}

int run_transport(std::span<char*> args) {
    // The action word goes through unchecked; the zone control decides what it accepts.
    return print_bool(card_at(args[0])->transport(nullptr, CARD, args[1]));
}

int run_leave_group(std::span<char*> args) {
    return print_bool(card_at(args[0])->leave_group(nullptr, CARD));
}

int run_play(std::span<char*> args) {
    auto track = number<std::uint32_t>(args[3]);
    auto automation = flag(args[4]);
    auto randomize = flag(args[5]);
    // Tests whether each argument could be read, not its value: "0" yields a present false and
    // passes. All three are settled before any zone control is made.
    if (!track || !automation || !randomize)
        return bad_argument("TRACK is a number, AUTOMATION and RANDOMIZE 0 or 1");
    return print_bool(
        card_at(args[0])->play_item(nullptr, CARD, args[1], args[2], *track, *automation, *randomize));
}

int run_group_join(std::span<char*> args) {
    ZoneControl zc;
    // Must come before group_join, because this zone control starts with no zones and no cards.
    zc.add_zone(args[0]);  // the topology that the two uuids are looked up in
    return print_bool(zc.group_join(args[1], args[2]));
}

int run_discover(std::span<char*> args) {
    std::string_view seed = args[0];
    // Only the full sweep passes true, and it needs no card; a seeded discovery starts from the
    // one card that card_at sets up.
    if (seed == "-")
        return print_json(pellax_players::discover_result_json(ZoneControl().discover_zones(true)));
    return print_json(pellax_players::discover_result_json(card_at(seed)->discover_zones(false)));
}

int run_add_zone(std::span<char*> args) {
    return print_json(pellax_players::discover_result_json(ZoneControl().add_zone(args[0])));
}

int run_browse(std::span<char*> args) {
    auto refresh = flag(args[3]);
    if (!refresh) return bad_argument("REFRESH must be 0 or 1");
    return print_json(
        pellax_players::browse_result_json(card_at(args[0])->browse(CARD, args[1], args[2], *refresh)));
}

int run_artwork(std::span<char*> args) {
    // Wrapping the string as JSON adds the quotes and escapes, so no cover prints as a visible "".
    return print_json(nlohmann::ordered_json(card_at(args[0])->artwork(CARD, args[1])));
}

int run_watch(std::span<char*> args) {
    auto seconds = number<unsigned>(args[0]);
    if (!seconds) return bad_argument("SECONDS must be a whole number");
    std::mutex out;
    auto sink = std::make_shared<const pellax_players::SinkFn>([&out](pellax_players::PlayerStatusEvent e) {
        // The line is built before the lock is taken, so the poll threads wait for each other only
        // while printing.
        auto line = pellax_sonos::device::status_event_to_json(e);
        std::lock_guard guard(out);
        std::printf("%s\n", line.c_str());
        // Through a pipe stdout is block buffered; without the flush a reader would see events
        // late and in batches.
        std::fflush(stdout);
    });
    std::vector<pellax_players::PlayerCfg> cards;
    // Starts at 1 because args[0] is the duration, which also makes the first address "card1". The
    // table admits two arguments, so one address arrives here.
    for (std::size_t i = 1; i < args.size(); ++i)
        cards.push_back({"card" + std::to_string(i), args[i], args[i]});
    {
        ZoneControl zc;
        zc.set_players(sink, cards);
        std::this_thread::sleep_for(std::chrono::seconds(*seconds));
    }  // stops and joins every poll thread before `out` goes
    return 0;
}

// Each count must cover the highest index its function reads: run_play goes up to args[5], so
// "play" has 6. main compares for equality, so there are no optional arguments.
constexpr Subcommand SUBCOMMANDS[] = {
    {"status", "ADDRESS",
     "poll the zone at ADDRESS once and print its status event (id \"probe\") as one JSON line", 1,
     run_status},
    {"watch", "SECONDS ADDRESS",
     "poll ADDRESS as the card \"card1\" for SECONDS seconds, one status event per line", 2, run_watch},
    {"volume", "ADDRESS VOLUME", "set_volume on a card at ADDRESS (clamped to 0..100); prints true or false",
     2, run_volume},
    {"mute", "ADDRESS 0|1", "set_mute; prints true or false", 2, run_mute},
    {"seek", "ADDRESS MS", "seek to MS milliseconds; prints true or false", 2, run_seek},
    {"transport", "ADDRESS ACTION", "play, pause, stop, next or previous; prints true or false", 2,
     run_transport},
    {"leave-group", "ADDRESS", "take the zone out of its group; prints true or false", 1, run_leave_group},
    {"play", "ADDRESS URI METADATA TRACK AUTOMATION RANDOMIZE",
     "start a take through the queue (METADATA may be \"\"; switches 0 or 1); prints true or false", 6,
     run_play},
    {"group-join", "ADDRESS UUID TARGET_UUID",
     "read the topology at ADDRESS, then let zone UUID join TARGET_UUID's group; prints true or false", 3,
     run_group_join},
    {"discover", "ADDRESS|-",
     "quick discovery seeded from ADDRESS, or with - a full SSDP sweep of every interface; prints "
     "{\"zones\":[...]}",
     1, run_discover},
    {"add-zone", "ADDRESS", "the zones ADDRESS reports; prints {\"zones\":[...]}", 1, run_add_zone},
    {"browse", "ADDRESS KIND ARG REFRESH",
     "KIND favorites, playlists, playlist (ARG: its id) or search (ARG: the text); prints "
     "{\"ok\":..,\"items\":[...]}",
     4, run_browse},
    {"artwork", "ADDRESS ART_KEY", "the cover as a data URL (a JSON string, \"\" for none)", 2, run_artwork},
};

void print_help(std::FILE* out) {
    std::fprintf(out,
                 "usage: pellax-probe SUBCOMMAND [ARGS...]\n       pellax-probe --help\n\nsubcommands:\n");
    for (const auto& s : SUBCOMMANDS) {
        std::string call = std::string(s.name) + " " + std::string(s.usage);
        // Pads the call to 24 columns: "volume ADDRESS VOLUME" has 21 characters and gets 3
        // spaces. A longer call is not cut but pushes its help text to the right.
        std::fprintf(out, "  %-24s %.*s\n", call.c_str(), static_cast<int>(s.help.size()), s.help.data());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        // Called without arguments this is a mistake, so the help goes to stderr with status 2;
        // asked for, it goes to stdout with 0.
        print_help(stderr);
        return 2;
    }
    std::string_view name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        print_help(stdout);
        return 0;
    }
    for (const auto& s : SUBCOMMANDS) {
        if (s.name != name) continue;
        // argc is at least 2 here, so the count cannot wrap below zero; with the name alone the
        // span is empty.
        std::span<char*> args(argv + 2, static_cast<std::size_t>(argc - 2));
        if (args.size() != s.arg_count) {
            std::fprintf(stderr, "usage: pellax-probe %.*s %.*s\n", static_cast<int>(s.name.size()),
                         s.name.data(), static_cast<int>(s.usage.size()), s.usage.data());
            return 2;
        }
        return s.run(args);
    }
    std::fprintf(stderr, "pellax-probe: unknown subcommand '%s' (see --help)\n", argv[1]);
    return 2;
}
