// The My Sonos index: the household's favourites, Sonos playlists and every playlist's tracks, read once
// through one zone, kept for INDEX_TTL and shared by every card, whichever zone it points at. Browsing and
// searching are answered from it without touching a speaker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellax_sonos/didl.hpp"

namespace pellax_sonos::library {

using didl::BrowseItem;
using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds INDEX_TTL{420};
inline constexpr std::uint32_t BROWSE_PAGE = 100;
// Most rows read for one list. Far above any real library; a speaker that keeps sending full pages (or claims
// an endless total) would otherwise hold the build lock, and every card's browser, for ever.
inline constexpr std::size_t BROWSE_MAX_ROWS = 100'000;
// Most one whole index holds, favourites, playlists and every playlist's tracks together: a speaker listing
// 100,000 playlists of 100,000 rows would otherwise grow it without end. Bytes count each row's texts.
inline constexpr std::size_t INDEX_MAX_ROWS = 200'000;
inline constexpr std::size_t INDEX_MAX_BYTES = 256u << 20;
// How long one whole build may read: a speaker listing 100,000 playlists with empty track lists costs 100,000
// Browse calls, each small, while the build lock keeps every card's browser waiting. No Browse starts after
// it (one under way ends within the SOAP call's own bounds).
inline constexpr std::chrono::seconds INDEX_BUILD_TIME{60};

// What one index build may still read; shared by every list of the build.
struct IndexBudget {
    std::size_t rows = INDEX_MAX_ROWS;
    std::size_t bytes = INDEX_MAX_BYTES;
    Clock::duration time = INDEX_BUILD_TIME;  // from the start of the build
    bool exhausted = false;                   // a row did not fit: nothing more is read
    // Set by the build from `time` and its clock; a list reader given a budget asks nothing at or after it.
    Clock::time_point deadline = Clock::time_point::max();
    std::function<Clock::time_point()> now{};  // the build's clock; empty: nobody watches the time
    bool out_of_time = false;                  // the deadline came: nothing more is read
};

// One immutable snapshot of the library, shared by reference.
struct LibraryIndex {
    std::string via;  // the speaker it was read from
    std::vector<BrowseItem> favorites;
    std::vector<BrowseItem> playlists;
    Clock::time_point built;
    std::map<std::string, std::vector<BrowseItem>> tracks;  // playlist id -> its tracks

    // Lower-cased search fields, computed once per build (the index never changes afterwards).
    struct Folded {
        std::vector<std::string> favorite_titles;
        std::vector<std::string> playlist_titles;
        std::map<std::string, std::vector<std::pair<std::string, std::string>>>
            track_fields;  // (title, artist)
    } folded;
};

using IndexPtr = std::shared_ptr<const LibraryIndex>;

// All children of one ContentDirectory object, page by page (BROWSE_PAGE rows a request); `limit` <= 0 means
// no limit but BROWSE_MAX_ROWS. An unanswered page or an empty one ends the list with what was read. With a
// `budget`, every row kept is taken from it, and the list ends with the first row that does not fit (or at
// once when it is exhausted or full already) and before any page asked for at or after its deadline.
std::vector<BrowseItem> cd_browse_all(std::string_view ip, std::string_view object_id, std::int32_t limit,
                                      IndexBudget* budget = nullptr);

// The rows of `index` matching `query` (full Unicode case-insensitive substring): favourites by title, then
// each playlist by title followed by its tracks by title or artist. `limit` <= 0: no limit.
std::vector<BrowseItem> search_index(const LibraryIndex& index, std::string_view query, std::int32_t limit);

// The slot that holds the current index and the lock that lets one build run at a time. The program has one
// (shared_library()); tests make their own, with a clock they control.
class Library {
  public:
    using Now = std::function<Clock::time_point()>;
    explicit Library(Now now = &Clock::now, IndexBudget budget = {});
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The slot's index while it is younger than INDEX_TTL.
    IndexPtr cached_index() const;

    // The fresh index unless `refresh`; otherwise (or when there is none) a new build through `ip`, waiting
    // for a build in progress first. Absent when no index could be built: the slot then keeps what it held.
    // A build that runs out of its budget (rows, bytes or time) keeps what it read so far, with a warning.
    IndexPtr my_sonos_index(std::string_view ip, bool refresh);

    std::optional<std::vector<BrowseItem>> index_favorites(std::string_view ip, bool refresh);
    std::optional<std::vector<BrowseItem>> index_playlists(std::string_view ip, bool refresh);
    // The tracks stored for that playlist id; the empty list when the index has no such id.
    std::optional<std::vector<BrowseItem>> playlist_tracks(std::string_view ip, std::string_view playlist_id,
                                                           bool refresh);
    std::optional<std::vector<BrowseItem>> search_library(std::string_view ip, std::string_view query,
                                                          std::int32_t limit, bool refresh);

  private:
    IndexPtr build(std::string_view ip);

    Now now_;
    IndexBudget budget_;             // what each build starts with
    mutable std::mutex index_lock_;  // LIBRARY_INDEX: guards slot_; never held across a request
    IndexPtr slot_;
    // LIBRARY_BUILD: held for a whole build, requests included. While holding it a build takes index_lock_
    // and, through device_udn, the uuid cache lock; never the other way round.
    std::mutex build_lock_;
};

// The program's one index (LIBRARY_INDEX and LIBRARY_BUILD); never destroyed.
Library& shared_library();

// The views on shared_library().
IndexPtr cached_index();
IndexPtr my_sonos_index(std::string_view ip, bool refresh);
std::optional<std::vector<BrowseItem>> index_favorites(std::string_view ip, bool refresh);
std::optional<std::vector<BrowseItem>> index_playlists(std::string_view ip, bool refresh);
std::optional<std::vector<BrowseItem>> playlist_tracks(std::string_view ip, std::string_view playlist_id,
                                                       bool refresh);
std::optional<std::vector<BrowseItem>> search_library(std::string_view ip, std::string_view query,
                                                      std::int32_t limit, bool refresh);

}  // namespace pellax_sonos::library
