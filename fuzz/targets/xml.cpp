// The XML facade: parse, then every accessor over every element; the one-pass text reading must accept,
// refuse and read exactly as the tree.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pellax_sonos/soap.hpp"
#include "pellax_sonos/xml.hpp"
#include "xml_tree_picks.hpp"

namespace xml = pellax_sonos::xml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)pellax_sonos::device::xml_text(text, "Result");
    std::vector<std::string> names;
    std::string why;
    if (!xml::same_as_tree(text, xml::picks_to_compare(text, names), why)) __builtin_trap();
    auto doc = xml::Document::parse(text);
    if (!doc) return 0;
    const auto root = doc->root();
    (void)root.first_named("item");
    // Walk without recursion: the document may nest deeply.
    std::vector<xml::Element> stack{root};
    std::size_t seen = 0;
    while (!stack.empty() && seen < 10000) {
        const auto e = stack.back();
        stack.pop_back();
        ++seen;
        (void)e.name();
        const auto local = e.local_name();
        (void)e.attribute("id");
        (void)e.first_child(local);
        if (seen <= 64) {  // text and source cost the element's size: only the first ones, or the walk is quadratic
            (void)e.text();
            // A parsed element's source is its own bytes in the parsed text, '<' to '>'.
            const auto source = e.source();
            if (source.empty() || source.front() != '<' || source.back() != '>' || source.data() < text.data() ||
                source.data() + source.size() > text.data() + text.size())
                __builtin_trap();
        }
        for (const auto& c : e.children()) stack.push_back(c);
    }
    (void)root.descendants_named("res");
    return 0;
}
