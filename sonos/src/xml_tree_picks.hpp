// What xml::read_texts takes, found through the tree instead: the reference the tests and the fuzz target
// hold the one-pass reading to.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellax_sonos/xml.hpp"

namespace pellax_sonos::xml {

inline bool named(const Element& e, const Pick& p) {
    const auto local = e.local_name();
    return local == p.local || (!p.other_local.empty() && local == p.other_local);
}

// False and every entry not found when Document::parse refuses `text`.
inline bool tree_picks(std::string_view text, std::span<const Pick> picks, std::vector<Picked>& out) {
    out.assign(picks.size(), Picked{});
    const auto doc = Document::parse(text);
    if (!doc) return false;
    std::vector<Element> found(picks.size());
    for (std::size_t i = 0; i < picks.size(); ++i) {
        const Pick& p = picks[i];
        if (p.parent == Pick::ANYWHERE) {
            doc->root().walk(
                [&](const Element& e) {
                    if (!found[i] && named(e, p)) found[i] = e;
                },
                [](const Element&) {});
        } else {
            const Element parent = p.parent == Pick::TOP ? doc->root()
                                   : p.parent >= 0 && static_cast<std::size_t>(p.parent) < i
                                       ? found[static_cast<std::size_t>(p.parent)]
                                       : Element();
            if (parent) {
                for (const auto& c : parent.children()) {
                    if (named(c, p)) {
                        found[i] = c;
                        break;
                    }
                }
            }
        }
        out[i].found = static_cast<bool>(found[i]);
        if (found[i] && p.wants_text) out[i].text = found[i].text();
    }
    return true;
}

// What a poll reads, a track entry's fields, and the first names `text` itself uses (also where it does not
// parse), each anywhere, below the document element and below the first name's element. The picks point into
// `names`.
inline std::vector<Pick> picks_to_compare(std::string_view text, std::vector<std::string>& names) {
    std::vector<Pick> picks = {
        {"item", "container", Pick::TOP, false},
        {"title", "", 0},
        {"creator", "", 0},
        {"albumArtURI", "", 0},
        {"res", "", 0},
        {"CurrentTransportState"},
        {"TrackMetaData"},
        {"CurrentURIMetaData"},
        {"streamContent"},
        {"class"},
        {"title"},
    };
    names.clear();
    for (std::size_t lt = text.find('<'); lt != std::string_view::npos && names.size() < 6;
         lt = text.find('<', lt + 1)) {
        std::size_t end = lt + 1;
        while (end < text.size() && end - lt < 40 && text[end] != '>' && text[end] != '/' &&
               text[end] != ' ' && text[end] != '<')
            ++end;
        std::string_view name = text.substr(lt + 1, end - lt - 1);
        if (auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.emplace_back(name);
    }
    const int first_name = static_cast<int>(picks.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        picks.push_back({names[i]});
        picks.push_back({names[i], "", i % 2 == 0 ? Pick::TOP : first_name});
    }
    return picks;
}

// Whether read_texts and the tree agree on acceptance and on every pick; when not, `why` says how.
inline bool same_as_tree(std::string_view text, std::span<const Pick> picks, std::string& why) {
    std::vector<Picked> tree;
    const bool tree_ok = tree_picks(text, picks, tree);
    std::vector<Picked> flat(picks.size(), Picked{true, "left over"});
    const bool flat_ok = read_texts(text, picks, flat);
    if (flat_ok != tree_ok) {
        why = std::string("read_texts ") + (flat_ok ? "accepts" : "refuses") + ", the tree " +
              (tree_ok ? "accepts" : "refuses");
        return false;
    }
    for (std::size_t i = 0; i < picks.size(); ++i) {
        if (flat[i].found != tree[i].found || flat[i].text != tree[i].text) {
            why = "pick " + std::to_string(i) + " (" + std::string(picks[i].local) + "): read_texts " +
                  (flat[i].found ? "found" : "no") + " \"" + flat[i].text + "\", the tree " +
                  (tree[i].found ? "found" : "no") + " \"" + tree[i].text + "\"";
            return false;
        }
    }
    return true;
}

}  // namespace pellax_sonos::xml
