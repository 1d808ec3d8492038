// A simulated household grows beyond single speakers: a My Sonos library (favourites with r:resMD, Sonos
// playlists and their tracks, paged as real speakers page), cover art on "/getaa", topology roles (an
// invisible member, a satellite) and an SSDP responder. Everything here applies to one SpeakerSim.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pellax_testing/speaker_sim.hpp"

namespace pellax_testing {

// --- My Sonos library (household-wide, answered by every speaker)

struct Favorite {
    std::string title;
    std::string uri;          // res
    std::string art_uri;      // upnp:albumArtURI
    std::string description;  // r:description
    std::string res_md;       // r:resMD: the DIDL-Lite that plays it; empty: the element is left out
};

struct Playlist {
    std::string id;  // "SQ:n"; also the object id its tracks are browsed under
    std::string title;
    std::string uri;  // what AddURIToQueue gets to play it; queued, it expands to its tracks
    std::vector<Track> tracks;
};

// How Browse answers report TotalMatches.
enum class TotalMatches { Exact, Omitted, Zero, NotANumber, Inflated };

struct Library {
    std::vector<Favorite> favorites;
    std::vector<Playlist> playlists;
    std::uint32_t page_cap = 100;  // most rows one Browse answers, as real speakers do
    TotalMatches total = TotalMatches::Exact;
    bool endless_favorites = false;  // FV:2 answers full pages for ever, whatever the start index
    bool endless_playlists = false;  // so do SQ: and every playlist under it ("SQ:E<n>")
};

// A generated library: `favorites` favourites ("Favourite 1"...; r:resMD set), `playlists` playlists
// ("Playlist 1"...) of `tracks` tracks each ("Track p.t" by "Artist t % 7").
Library make_library(std::size_t favorites, std::size_t playlists, std::size_t tracks);

// Replaces the household's library (an empty household answers an empty library).
void set_library(SpeakerSim& sim, Library library);

// The DIDL-Lite item of a favourite as Browse FV:2 lists it (within a DIDL-Lite document).
std::string favorite_item(const Favorite& f, std::size_t index);

// --- Topology roles

enum class MemberRole {
    Visible,    // a normal member
    Invisible,  // listed with Invisible="1" (the hidden half of a pair)
    Satellite,  // not a member: a <Satellite> element inside its host's member
};

// `host` is the speaker a satellite belongs to (ignored for the other roles).
void set_member_role(SpeakerSim& sim, const Speaker& speaker, MemberRole role, const Speaker* host = nullptr);

// --- Cover art

// The image every speaker serves on "/getaa" (a small PNG, content type "image/png").
std::string_view sample_art();

// --- Live play: a household as real speakers are at rest

// Every speaker of `sim` plays a queue of `tracks` tracks of its own from a random track and position: texts
// of real lengths, a cover of its own for each track, durations of 2 to 6 minutes, the position advancing; at
// a track's end the next one plays (the queue repeats). Poll answers come to 280 to 1,600 bytes as real
// speakers' do, and "/getaa" serves a 200 x 200 cover that differs with its URL. Same `seed`, same household.
void play_live(SpeakerSim& sim, std::size_t tracks = 20, std::uint32_t seed = 1);

// The cover "/getaa" serves in live play for `path` (a PNG of about 120 KB).
std::string live_art(std::string_view path);

// --- SSDP

struct SsdpResponderOptions {
    std::string address = "127.0.0.1";  // bind address
    std::uint16_t port = 0;             // 0: a free port (unicast tests); 1900 to hear the real search
    std::string multicast_interface;    // when set: join 239.255.255.250 on the interface with this address
};

// Answers every M-SEARCH whose ST is ZonePlayer:1 or ssdp:all with its datagrams, unicast to the sender.
// Records every datagram it receives. Runs one thread, stopped and joined by the destructor.
class SsdpResponder {
  public:
    explicit SsdpResponder(SsdpResponderOptions options = {});
    ~SsdpResponder();
    SsdpResponder(const SsdpResponder&) = delete;
    SsdpResponder& operator=(const SsdpResponder&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }

    // The datagrams sent for each search (replaces the earlier ones), with `gap` between two of them: many
    // answers sent at once would overflow the searcher's receive buffer.
    void set_answers(std::vector<std::string> answers, std::chrono::microseconds gap = {});
    // The standard answer of a speaker: LOCATION, ST, USN...
    static std::string answer_for(const Speaker& speaker);

    struct Received {
        std::string from;  // sender address
        std::string bytes;
    };
    std::vector<Received> received() const;

  private:
    void run(std::stop_token stop);

    int fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex lock_;  // guards answers_ and received_
    std::vector<std::string> answers_;
    std::chrono::microseconds gap_{0};
    std::vector<Received> received_;
    std::jthread thread_;
};

}  // namespace pellax_testing
