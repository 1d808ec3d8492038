#include "pellax_sonos/library.hpp"

#include "pellax_core/log.hpp"
#include "pellax_sonos/soap.hpp"
#include "pellax_sonos/status.hpp"
#include "pellax_sonos/unicode.hpp"
#include "pellax_sonos/xml.hpp"

namespace pellax_sonos::library {

namespace {

constexpr const char* LOG_TARGET = "pellax_sonos::library";
constexpr std::string_view FAVORITES_ID = "FV:2";
constexpr std::string_view PLAYLISTS_ID = "SQ:";

struct Page {
    std::vector<BrowseItem> rows;
    std::int32_t total = 0;  // TotalMatches; 0 when not given or not a number
};

std::optional<Page> browse_page(std::string_view ip, std::string_view object_id, std::uint32_t start,
                                std::uint32_t count) {
    auto answer = device::send(ip, device::action::browse(object_id, start, count));
    if (!answer) return std::nullopt;
    Page page;
    auto doc = xml::Document::parse(*answer);
    if (!doc) return page;
    page.rows = didl::parse_didl(doc->first_named("Result").text());
    page.total = device::parse_i32(doc->first_named("TotalMatches").text()).value_or(0);
    return page;
}

// The folded field of row `i`, computed now when the index was made without its folded copy.
bool folded_contains(const std::vector<std::string>& folded, std::size_t i, const std::string& raw,
                     const std::string& needle) {
    if (i < folded.size()) return folded[i].find(needle) != std::string::npos;
    return unicode_lower(raw).find(needle) != std::string::npos;
}

// What a row costs the index: its texts (and the record around them).
std::size_t row_bytes(const BrowseItem& row) {
    return sizeof row + row.id.size() + row.title.size() + row.artist.size() + row.album.size() +
           row.upnpClass.size() + row.albumArtUri.size() + row.uri.size() + row.metadata.size();
}

// Takes the row from the budget when it fits; once one does not, the budget is exhausted.
bool take(IndexBudget& budget, const BrowseItem& row) {
    const std::size_t bytes = row_bytes(row);
    if (budget.exhausted || budget.rows == 0 || bytes > budget.bytes) {
        budget.exhausted = true;
        return false;
    }
    --budget.rows;
    budget.bytes -= bytes;
    return true;
}

void fold(LibraryIndex& index) {
    auto& f = index.folded;
    for (const auto& row : index.favorites) f.favorite_titles.push_back(unicode_lower(row.title));
    for (const auto& row : index.playlists) f.playlist_titles.push_back(unicode_lower(row.title));
    for (const auto& [id, rows] : index.tracks) {
        auto& fields = f.track_fields[id];
        fields.reserve(rows.size());
        for (const auto& row : rows) fields.emplace_back(unicode_lower(row.title), unicode_lower(row.artist));
    }
}

}  // namespace

std::vector<BrowseItem> cd_browse_all(std::string_view ip, std::string_view object_id, std::int32_t limit,
                                      IndexBudget* budget) {
    std::vector<BrowseItem> rows;
    std::uint32_t received = 0;
    for (;;) {
        if (budget && (budget->exhausted || budget->rows == 0)) {
            budget->exhausted = true;  // full: another list is not even asked for
            return rows;
        }
        if (budget && (budget->out_of_time || (budget->now && budget->now() >= budget->deadline))) {
            budget->out_of_time = true;
            return rows;
        }
        std::uint32_t page_size = BROWSE_PAGE;
        if (limit > 0) {
            auto remaining = static_cast<std::int64_t>(limit) - static_cast<std::int64_t>(rows.size());
            if (remaining < 1) return rows;
            page_size = static_cast<std::uint32_t>(std::min<std::int64_t>(BROWSE_PAGE, remaining));
        }
        auto page = browse_page(ip, object_id, received, page_size);
        if (!page || page->rows.empty()) return rows;
        for (auto& row : page->rows) {
            if (budget && !take(*budget, row)) return rows;
            rows.push_back(std::move(row));
            if (limit > 0 && rows.size() >= static_cast<std::size_t>(limit)) return rows;
            if (rows.size() >= BROWSE_MAX_ROWS) {
                PELLAX_LOG_WARN(LOG_TARGET,
                                "sonos: {} listed more than {} rows under {}; reading stopped there", ip,
                                BROWSE_MAX_ROWS, object_id);
                return rows;
            }
        }
        received += static_cast<std::uint32_t>(page->rows.size());
        bool total_reached = page->total > 0 && received >= static_cast<std::uint32_t>(page->total);
        if (total_reached || page->rows.size() < page_size) return rows;
    }
}

std::vector<BrowseItem> search_index(const LibraryIndex& index, std::string_view query, std::int32_t limit) {
    std::vector<BrowseItem> out;
    const auto needle = unicode_lower(query);
    auto full = [&] { return limit > 0 && out.size() >= static_cast<std::size_t>(limit); };
    const auto& f = index.folded;

    for (std::size_t i = 0; i < index.favorites.size() && !full(); ++i)
        if (folded_contains(f.favorite_titles, i, index.favorites[i].title, needle))
            out.push_back(index.favorites[i]);

    for (std::size_t p = 0; p < index.playlists.size() && !full(); ++p) {
        const auto& playlist = index.playlists[p];
        if (folded_contains(f.playlist_titles, p, playlist.title, needle)) out.push_back(playlist);
        auto rows = index.tracks.find(playlist.id);
        if (rows == index.tracks.end()) continue;
        auto folded = f.track_fields.find(playlist.id);
        bool have_folded = folded != f.track_fields.end() && folded->second.size() == rows->second.size();
        for (std::size_t t = 0; t < rows->second.size() && !full(); ++t) {
            const auto& row = rows->second[t];
            bool hit = have_folded ? folded->second[t].first.find(needle) != std::string::npos ||
                                         folded->second[t].second.find(needle) != std::string::npos
                                   : device::contains_ignore_case(row.title, query) ||
                                         device::contains_ignore_case(row.artist, query);
            if (hit) out.push_back(row);
        }
    }
    return out;
}

Library::Library(Now now, IndexBudget budget) : now_(std::move(now)), budget_(budget) {}

IndexPtr Library::cached_index() const {
    std::lock_guard guard(index_lock_);
    if (slot_ && now_() - slot_->built < INDEX_TTL) return slot_;
    return nullptr;
}

IndexPtr Library::my_sonos_index(std::string_view ip, bool refresh) {
    if (!refresh)
        if (auto fresh = cached_index()) return fresh;
    std::lock_guard build_guard(build_lock_);
    if (!refresh)
        if (auto fresh = cached_index()) return fresh;  // the build we waited for made it
    return build(ip);
}

IndexPtr Library::build(std::string_view ip) {
    auto index = std::make_shared<LibraryIndex>();
    IndexBudget budget = budget_;
    budget.now = now_;
    const auto started = now_();
    // Cut so that the sum cannot overflow.
    budget.deadline = budget.time >= Clock::time_point::max() - started ? Clock::time_point::max()
                                                                         : started + budget.time;
    index->favorites = cd_browse_all(ip, FAVORITES_ID, 0, &budget);
    index->playlists = cd_browse_all(ip, PLAYLISTS_ID, 0, &budget);
    if (index->favorites.empty() && index->playlists.empty() && !device::device_udn(ip)) {
        PELLAX_LOG_WARN(LOG_TARGET, "sonos: cannot build the My Sonos index \u2014 {} did not answer", ip);
        return nullptr;
    }
    // Once the budget (rows, bytes or time) is spent, the remaining playlists keep empty track lists and
    // nothing more is asked.
    for (const auto& playlist : index->playlists)
        index->tracks[playlist.id] =
            playlist.id.empty() ? std::vector<BrowseItem>{} : cd_browse_all(ip, playlist.id, 0, &budget);
    if (budget.exhausted)
        PELLAX_LOG_WARN(
            LOG_TARGET,
            "sonos: the My Sonos library via {} is larger than {} rows or {} bytes; the index holds "
            "what fitted",
            ip, budget_.rows, budget_.bytes);
    if (budget.out_of_time)
        PELLAX_LOG_WARN(LOG_TARGET,
                        "sonos: reading the My Sonos library via {} took longer than {} s; the index holds "
                        "what was read",
                        ip, std::chrono::duration_cast<std::chrono::seconds>(budget_.time).count());
    index->via = std::string(ip);
    fold(*index);
    index->built = now_();

    std::size_t track_count = 0;
    for (const auto& [id, rows] : index->tracks) track_count += rows.size();
    PELLAX_LOG_INFO(LOG_TARGET,
                    "sonos: My Sonos index built via {} \u2014 {} favourite(s), {} playlist(s), {} track(s)",
                    ip, index->favorites.size(), index->playlists.size(), track_count);

    IndexPtr shared = std::move(index);
    std::lock_guard guard(index_lock_);
    slot_ = shared;
    return shared;
}

std::optional<std::vector<BrowseItem>> Library::index_favorites(std::string_view ip, bool refresh) {
    auto index = my_sonos_index(ip, refresh);
    if (!index) return std::nullopt;
    return index->favorites;
}

std::optional<std::vector<BrowseItem>> Library::index_playlists(std::string_view ip, bool refresh) {
    auto index = my_sonos_index(ip, refresh);
    if (!index) return std::nullopt;
    return index->playlists;
}

std::optional<std::vector<BrowseItem>> Library::playlist_tracks(std::string_view ip,
                                                                std::string_view playlist_id, bool refresh) {
    auto index = my_sonos_index(ip, refresh);
    if (!index) return std::nullopt;
    auto rows = index->tracks.find(std::string(playlist_id));
    if (rows == index->tracks.end()) return std::vector<BrowseItem>{};
    return rows->second;
}

std::optional<std::vector<BrowseItem>> Library::search_library(std::string_view ip, std::string_view query,
                                                               std::int32_t limit, bool refresh) {
    auto index = my_sonos_index(ip, refresh);
    if (!index) return std::nullopt;
    return search_index(*index, query, limit);
}

Library& shared_library() {
    static auto* library =
        new Library;  // never destroyed: pool threads may still use it while the process ends
    return *library;
}

IndexPtr cached_index() {
    return shared_library().cached_index();
}
IndexPtr my_sonos_index(std::string_view ip, bool refresh) {
    return shared_library().my_sonos_index(ip, refresh);
}
std::optional<std::vector<BrowseItem>> index_favorites(std::string_view ip, bool refresh) {
    return shared_library().index_favorites(ip, refresh);
}
std::optional<std::vector<BrowseItem>> index_playlists(std::string_view ip, bool refresh) {
    return shared_library().index_playlists(ip, refresh);
}
std::optional<std::vector<BrowseItem>> playlist_tracks(std::string_view ip, std::string_view playlist_id,
                                                       bool refresh) {
    return shared_library().playlist_tracks(ip, playlist_id, refresh);
}
std::optional<std::vector<BrowseItem>> search_library(std::string_view ip, std::string_view query,
                                                      std::int32_t limit, bool refresh) {
    return shared_library().search_library(ip, query, limit, refresh);
}

}  // namespace pellax_sonos::library
