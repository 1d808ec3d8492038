#include "pellax_sonos/xml.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <pugixml.hpp>
#include <unordered_set>
#include <vector>

namespace pellax_sonos::xml {

namespace detail {
struct DocumentData {
    std::string_view text;  // the caller's text; sources point into it
    pugi::xml_document doc;
};
}  // namespace detail

namespace {

// pugixml's defaults drop whitespace-only text and would skip a DOCTYPE silently; we keep the one and refuse
// the other (the scanner below sees it before pugixml does).
constexpr unsigned PARSE_FLAGS = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute |
                                 pugi::parse_eol | pugi::parse_ws_pcdata;

// An element with more attributes than this is checked for duplicates with a hash set instead of pairwise.
constexpr std::size_t PAIRWISE_ATTRIBUTE_LIMIT = 8;

// Elements, attributes and text nodes one document may hold. A tree node costs pugixml some 20 times the
// bytes of a minimal element, so a flood of "<a/>" within the HTTP body cap would take gigabytes; real
// answers (a Browse page, a household's topology) hold a few thousand.
constexpr std::size_t MAX_XML_NODES = 1'000'000;

pugi::xml_node node_of(const void* p) {
    return pugi::xml_node(static_cast<pugi::xml_node_struct*>(const_cast<void*>(p)));
}

std::string_view local_of(std::string_view name) {
    auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// --- A small tokenizer over the raw text. pugixml is lenient where XML is not (several document elements,
// unknown entities, '<' in attribute values, "]]>" in text); this pass refuses those, and also finds where an
// element ends, which pugixml does not record.

enum class Tok { Text, StartTag, EmptyTag, EndTag, Comment, CData, PI, Doctype, Bad, End };

struct Token {
    Tok kind;
    std::size_t begin;
    std::size_t end;  // one past the last byte
};

Token next_token(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return {Tok::End, pos, pos};
    if (s[pos] != '<') {
        auto lt = s.find('<', pos);
        return {Tok::Text, pos, lt == std::string_view::npos ? s.size() : lt};
    }
    auto rest = s.substr(pos);
    auto until = [&](Tok kind, std::string_view open, std::string_view close) -> Token {
        auto e = s.find(close, pos + open.size());
        if (e == std::string_view::npos) return {Tok::Bad, pos, s.size()};
        return {kind, pos, e + close.size()};
    };
    switch (rest.size() > 1 ? rest[1] : '\0') {
        case '!':
            if (rest.starts_with("<!--")) return until(Tok::Comment, "<!--", "-->");
            if (rest.starts_with("<![CDATA[")) return until(Tok::CData, "<![CDATA[", "]]>");
            if (rest.starts_with("<!DOCTYPE")) return {Tok::Doctype, pos, s.size()};
            return {Tok::Bad, pos, s.size()};
        case '?':
            return until(Tok::PI, "<?", "?>");
        case '/': {
            auto e = s.find('>', pos);
            if (e == std::string_view::npos) return {Tok::Bad, pos, s.size()};
            return {Tok::EndTag, pos, e + 1};
        }
        default:
            break;
    }
    // Start tag: '>' inside a quoted attribute value does not end it.
    for (std::size_t i = pos + 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"' || c == '\'') {
            i = s.find(c, i + 1);  // a value is skipped whole
            if (i == std::string_view::npos) break;
        } else if (c == '>') {
            return {s[i - 1] == '/' ? Tok::EmptyTag : Tok::StartTag, pos, i + 1};
        }
    }
    return {Tok::Bad, pos, s.size()};
}

bool is_xml_char(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// A reference starting at s[0] == '&'; returns its length, or 0 when it is not one XML knows without a DTD.
std::size_t reference_length(std::string_view s) {
    // The entities escaped markup is made of, before the general reading below.
    if (s.size() >= 4 && s[3] == ';' && (s[1] == 'l' || s[1] == 'g') && s[2] == 't') return 4;
    if (s.size() >= 5 && s[4] == ';' && s[1] == 'a' && s[2] == 'm' && s[3] == 'p') return 5;
    auto semi = s.find(';');
    if (semi == std::string_view::npos || semi > 64) return 0;  // leading zeros are allowed
    auto body = s.substr(1, semi - 1);
    if (body == "lt" || body == "gt" || body == "amp" || body == "apos" || body == "quot") return semi + 1;
    if (body.size() < 2 || body[0] != '#') return 0;
    bool hex = body[1] == 'x';
    auto digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    std::uint32_t value = 0;
    for (char c : digits) {
        std::uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<std::uint32_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            d = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            d = static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return 0;
        value = value * (hex ? 16 : 10) + d;
        if (value > 0x10FFFF) return 0;
    }
    return is_xml_char(value) ? semi + 1 : 0;
}

// Whether every '&' in `text` starts a reference XML knows. No reference holds ']' or '<', so the searches
// for those need not skip references.
bool references_ok(std::string_view text) {
    for (auto amp = text.find('&'); amp != std::string_view::npos;) {
        const auto n = reference_length(text.substr(amp));
        if (n == 0) return false;
        amp = text.find('&', amp + n);
    }
    return true;
}

bool char_data_ok(std::string_view text) {
    return text.find("]]>") == std::string_view::npos && references_ok(text);
}

// The name of the attribute whose '=' stands at tag[eq]: the word before it, white space between allowed.
std::string_view attribute_name(std::string_view tag, std::size_t eq) {
    std::size_t end = eq;
    while (end > 0 && is_xml_space(tag[end - 1])) --end;
    std::size_t begin = end;
    while (begin > 0 && !is_xml_space(tag[begin - 1]) && tag[begin - 1] != '"' && tag[begin - 1] != '\'' &&
           tag[begin - 1] != '<')
        --begin;
    return tag.substr(begin, end - begin);
}

// Scratch space of one document's scan: the names of one tag's attributes. The first few stay inline, so
// that an ordinary document's scan allocates nothing.
struct AttributeNames {
    std::array<std::string_view, PAIRWISE_ATTRIBUTE_LIMIT> few;
    std::size_t count = 0;
    std::vector<std::string_view> more;  // every name, once a tag has more than `few` holds
    std::unordered_set<std::string_view> seen;

    void clear() {
        count = 0;
        more.clear();
    }
    void add(std::string_view name) {
        if (count < few.size()) {
            few[count] = name;
        } else {
            if (count == few.size()) more.assign(few.begin(), few.end());
            more.push_back(name);
        }
        ++count;
    }
    bool unique() {
        if (count < 2) return true;
        if (count <= PAIRWISE_ATTRIBUTE_LIMIT) {
            for (std::size_t a = 0; a < count; ++a)
                for (std::size_t b = a + 1; b < count; ++b)
                    if (few[a] == few[b]) return false;
            return true;
        }
        seen.clear();
        for (auto name : more)
            if (!seen.insert(name).second) return false;
        return true;
    }
};

// The first of '"', '\'', '=' and '>' in `s` from `i` on, else s.size(). Names are most of a tag's bytes, so
// they are passed over eight at a time.
std::size_t next_tag_mark(std::string_view s, std::size_t i) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    const auto holds = [](std::uint64_t word, unsigned char c) {
        const std::uint64_t x = word ^ (ONES * c);
        return (x - ONES) & ~x & HIGHS;  // non-zero exactly when some byte of `word` is c
    };
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, sizeof word);
        if (holds(word, '"') | holds(word, '\'') | holds(word, '=') | holds(word, '>')) break;
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"' || c == '\'' || c == '=' || c == '>') return i;
    }
    return s.size();
}

// The start tag at s[pos] == '<' (neither a comment, CDATA, a PI nor an end tag) in one pass: where it ends, its
// attribute names in `scratch`. Bad when no '>' outside quotes ends it, an attribute value holds '<' or a bad
// reference, or two attributes share a name.
Token start_tag(std::string_view s, std::size_t pos, AttributeNames& scratch) {
    const auto tag = s.substr(pos);
    scratch.clear();
    for (std::size_t i = next_tag_mark(tag, 1); i < tag.size(); i = next_tag_mark(tag, i + 1)) {
        const char c = tag[i];
        if (c == '>') {
            if (!scratch.unique()) break;
            return {tag[i - 1] == '/' ? Tok::EmptyTag : Tok::StartTag, pos, pos + i + 1};
        }
        if (c == '=') {
            scratch.add(attribute_name(tag, i));
            continue;
        }
        const auto close = tag.find(c, i + 1);  // a quoted value, skipped whole: '>' in it ends nothing
        if (close == std::string_view::npos) break;
        const auto value = tag.substr(i + 1, close - i - 1);
        if (value.find('<') != std::string_view::npos || !references_ok(value)) break;
        i = close;
    }
    return {Tok::Bad, pos, s.size()};
}

bool is_start_tag(std::string_view s, std::size_t pos) {
    if (pos >= s.size() || s[pos] != '<') return false;
    const char next = pos + 1 < s.size() ? s[pos + 1] : '\0';
    return next != '!' && next != '?' && next != '/';
}

bool is_xml_declaration(std::string_view pi) {
    if (pi.size() < 5) return false;
    auto target = pi.substr(2, 3);
    bool xml = (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l';
    return xml && (pi.size() == 7 || is_xml_space(pi[5]) || pi.substr(5).starts_with("?>"));
}

// What pugixml lets through but XML does not, repeated attributes included.
bool scan_ok(std::string_view s) {
    std::size_t pos = 0;
    if (s.starts_with("\xEF\xBB\xBF")) pos = 3;
    const std::size_t first = pos;
    long depth = 0;
    bool root_seen = false;
    std::size_t nodes = 0;
    AttributeNames scratch;
    for (;;) {
        if (nodes > MAX_XML_NODES) return false;
        Token t = is_start_tag(s, pos) ? start_tag(s, pos, scratch) : next_token(s, pos);
        auto bytes = s.substr(t.begin, t.end - t.begin);
        switch (t.kind) {
            case Tok::End:
                return root_seen && depth == 0;
            case Tok::Bad:
            case Tok::Doctype:
                return false;
            case Tok::Text:
                if (depth == 0) {
                    if (!std::all_of(bytes.begin(), bytes.end(), is_xml_space)) return false;
                } else if (!char_data_ok(bytes)) {
                    return false;
                }
                ++nodes;
                break;
            case Tok::CData:
                if (depth == 0) return false;
                ++nodes;
                break;
            case Tok::Comment:
                break;
            case Tok::PI:
                if (is_xml_declaration(bytes) && t.begin != first) return false;
                break;
            case Tok::StartTag:
            case Tok::EmptyTag:
                if (depth == 0 && root_seen) return false;
                nodes += 1 + scratch.count;
                root_seen = true;
                if (t.kind == Tok::StartTag) ++depth;
                break;
            case Tok::EndTag:
                if (--depth < 0) return false;
                break;
        }
        pos = t.end;
    }
}

// Depth-first successor of `n` within the subtree of `top` (top itself excluded from the result).
pugi::xml_node next_in(pugi::xml_node n, pugi::xml_node top) {
    if (n.first_child()) return n.first_child();
    while (n != top) {
        if (n.next_sibling()) return n.next_sibling();
        n = n.parent();
    }
    return {};
}

}  // namespace

// --- Element

std::string_view Element::name() const {
    return node_ ? node_of(node_).name() : std::string_view{};
}

std::string_view Element::local_name() const {
    return local_of(name());
}

std::string Element::text() const {
    std::string out;
    if (!node_) return out;
    auto top = node_of(node_);
    for (auto n = next_in(top, top); n; n = next_in(n, top)) {
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
    }
    return out;
}

std::optional<std::string_view> Element::attribute(std::string_view name) const {
    if (!node_) return std::nullopt;
    for (auto a = node_of(node_).first_attribute(); a; a = a.next_attribute())
        if (name == a.name()) return std::string_view(a.value());
    return std::nullopt;
}

std::vector<Element> Element::children() const {
    std::vector<Element> out;
    if (!node_) return out;
    for (auto c = node_of(node_).first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) out.push_back(Element(c.internal_object(), doc_));
    return out;
}

Element Element::first_child(std::string_view local) const {
    if (!node_) return {};
    for (auto c = node_of(node_).first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_of(c.name()) == local)
            return Element(c.internal_object(), doc_);
    return {};
}

Element Element::first_named(std::string_view local) const {
    if (!node_) return {};
    auto top = node_of(node_);
    for (auto n = top; n; n = next_in(n, top))
        if (n.type() == pugi::node_element && local_of(n.name()) == local)
            return Element(n.internal_object(), doc_);
    return {};
}

std::vector<Element> Element::descendants_named(std::string_view local) const {
    std::vector<Element> out;
    if (!node_) return out;
    auto top = node_of(node_);
    for (auto n = next_in(top, top); n; n = next_in(n, top))
        if (n.type() == pugi::node_element && local_of(n.name()) == local)
            out.push_back(Element(n.internal_object(), doc_));
    return out;
}

void Element::walk(const std::function<void(const Element&)>& enter,
                   const std::function<void(const Element&)>& leave) const {
    if (!node_) return;
    const auto top = node_of(node_);
    auto n = top;
    while (true) {
        if (n.type() == pugi::node_element) enter(Element(n.internal_object(), doc_));
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        // Leave this node and every ancestor that has no next sibling, up to `top`.
        while (true) {
            if (n.type() == pugi::node_element) leave(Element(n.internal_object(), doc_));
            if (n == top) return;
            if (n.next_sibling()) {
                n = n.next_sibling();
                break;
            }
            n = n.parent();
        }
    }
}

std::string_view Element::source() const {
    if (!node_ || !doc_) return {};
    std::string_view s = doc_->text;
    auto offset = node_of(node_).offset_debug();  // where the name starts, just after '<'
    if (offset < 1 || static_cast<std::size_t>(offset) > s.size() ||
        s[static_cast<std::size_t>(offset) - 1] != '<')
        return {};
    std::size_t begin = static_cast<std::size_t>(offset) - 1;
    long depth = 0;
    for (std::size_t pos = begin;;) {
        Token t = next_token(s, pos);
        switch (t.kind) {
            case Tok::StartTag:
                ++depth;
                break;
            case Tok::EmptyTag:
                if (depth == 0) return s.substr(begin, t.end - begin);
                break;
            case Tok::EndTag:
                if (--depth == 0) return s.substr(begin, t.end - begin);
                break;
            case Tok::End:
            case Tok::Bad:
            case Tok::Doctype:
                return {};  // cannot happen for a document that parsed
            default:
                break;
        }
        pos = t.end;
    }
}

// --- Document

Document::Document(std::unique_ptr<detail::DocumentData> data) : data_(std::move(data)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::optional<Document> Document::parse(std::string_view text) {
    if (!scan_ok(text)) return std::nullopt;
    auto data = std::make_unique<detail::DocumentData>();
    data->text = text;
    auto result = data->doc.load_buffer(text.data(), text.size(), PARSE_FLAGS, pugi::encoding_utf8);
    if (result.status != pugi::status_ok || !data->doc.document_element()) return std::nullopt;
    return Document(std::move(data));
}

Element Document::root() const {
    auto e = data_->doc.document_element();
    return e ? Element(e.internal_object(), data_.get()) : Element();
}

}  // namespace pellax_sonos::xml
