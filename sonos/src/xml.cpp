#include "pellax_sonos/xml.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <pugixml.hpp>
#include <span>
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

// The tree's reading: the scan only refuses what pugixml lets through; pugixml refuses the rest.
struct TreeChecks {
    Token start_tag(std::string_view s, std::size_t pos, AttributeNames& scratch) {
        return ::pellax_sonos::xml::start_tag(s, pos, scratch);
    }
    bool pi(std::string_view) { return true; }
    void element(bool /*empty*/) {}
    bool end_tag(std::string_view) { return true; }
    bool char_data(std::string_view text) { return char_data_ok(text); }
    void cdata(std::string_view) {}
};

// What pugixml lets through but XML does not, repeated attributes included. `reader` reads the start tags and
// sees every element, end tag and piece of character data inside the document element in document order; it
// checks the character data outside CDATA.
template <typename Reader>
bool scan(std::string_view s, Reader& reader) {
    std::size_t pos = 0;
    if (s.starts_with("\xEF\xBB\xBF")) pos = 3;
    const std::size_t first = pos;
    long depth = 0;
    bool root_seen = false;
    std::size_t nodes = 0;
    AttributeNames scratch;
    for (;;) {
        if (nodes > MAX_XML_NODES) return false;
        Token t = is_start_tag(s, pos) ? reader.start_tag(s, pos, scratch) : next_token(s, pos);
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
                } else if (!reader.char_data(bytes)) {
                    return false;
                }
                ++nodes;
                break;
            case Tok::CData:
                if (depth == 0) return false;
                reader.cdata(bytes.substr(9, bytes.size() - 12));  // between "<![CDATA[" and "]]>"
                ++nodes;
                break;
            case Tok::Comment:
                break;
            case Tok::PI:
                if (is_xml_declaration(bytes) && t.begin != first) return false;
                if (!reader.pi(bytes)) return false;
                break;
            case Tok::StartTag:
            case Tok::EmptyTag:
                if (depth == 0 && root_seen) return false;
                nodes += 1 + scratch.count;
                root_seen = true;
                reader.element(t.kind == Tok::EmptyTag);
                if (t.kind == Tok::StartTag) ++depth;
                break;
            case Tok::EndTag:
                if (--depth < 0) return false;
                if (!reader.end_tag(bytes)) return false;
                break;
        }
        pos = t.end;
    }
}

bool scan_ok(std::string_view s) {
    TreeChecks checks;
    return scan(s, checks);
}

// --- Reading without a tree: the scan above, plus what pugixml refuses on its own, plus the texts.

// Name characters as pugixml reads them: a name starts with an ASCII letter, '_', ':' or any byte above 127
// and goes on with those, ASCII digits, '-' and '.'.
constexpr std::array<unsigned char, 256> NAME_CHARS = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const bool start =
            c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        const bool more = (c >= '0' && c <= '9') || c == '-' || c == '.';
        table[static_cast<std::size_t>(c)] = start ? 2 : more ? 1 : 0;
    }
    return table;
}();

bool starts_name(std::string_view s, std::size_t i) {
    return i < s.size() && NAME_CHARS[static_cast<unsigned char>(s[i])] == 2;
}

std::size_t name_end(std::string_view s, std::size_t i) {
    while (i < s.size() && NAME_CHARS[static_cast<unsigned char>(s[i])] != 0) ++i;
    return i;
}

std::size_t skip_space(std::string_view s, std::size_t i) {
    while (i < s.size() && is_xml_space(s[i])) ++i;
    return i;
}

// The start tag at s[pos] == '<' as pugixml reads it: a name, then attributes `name = "value"` each after
// white space, then '>' or "/>". On top, what start_tag checks: values without '<' or a bad reference, no
// repeated name. Sets `name`.
Token strict_start_tag(std::string_view s, std::size_t pos, AttributeNames& scratch, std::string_view& name) {
    const Token bad{Tok::Bad, pos, s.size()};
    scratch.clear();
    std::size_t i = pos + 1;
    if (!starts_name(s, i)) return bad;
    i = name_end(s, i);
    name = s.substr(pos + 1, i - pos - 1);
    for (bool spaced = true;;) {
        if (i >= s.size()) return bad;
        const char c = s[i];
        if (c == '>' || c == '/') {
            if (c == '/' && (i + 1 >= s.size() || s[i + 1] != '>')) return bad;
            if (!scratch.unique()) return bad;
            return c == '>' ? Token{Tok::StartTag, pos, i + 1} : Token{Tok::EmptyTag, pos, i + 2};
        }
        if (is_xml_space(c)) {
            i = skip_space(s, i);
            spaced = true;
            continue;
        }
        if (!spaced || !starts_name(s, i)) return bad;
        const std::size_t name_begin = i;
        i = name_end(s, i);
        scratch.add(s.substr(name_begin, i - name_begin));
        i = skip_space(s, i);
        if (i >= s.size() || s[i] != '=') return bad;
        i = skip_space(s, i + 1);
        if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return bad;
        const auto close = s.find(s[i], i + 1);
        if (close == std::string_view::npos) return bad;
        const auto value = s.substr(i + 1, close - i - 1);
        if (value.find('<') != std::string_view::npos || !references_ok(value)) return bad;
        i = close + 1;
        spaced = false;
    }
}

// The code point of a character reference "&#...;" that references_ok accepted.
std::uint32_t character_reference(std::string_view ref) {
    const bool hex = ref[2] == 'x';
    std::uint32_t value = 0;
    for (std::size_t i = hex ? 3 : 2; ref[i] != ';'; ++i) {
        const char c = ref[i];
        const std::uint32_t d = c <= '9' ? static_cast<std::uint32_t>(c - '0')
                                         : static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
        value = value * (hex ? 16 : 10) + d;
    }
    return value;
}

void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Room for `more` bytes at the end of `out`, grown geometrically: an element's text may come in very many
// pieces.
void make_room(std::string& out, std::size_t more) {
    if (out.capacity() - out.size() < more) out.reserve(std::max(out.size() + more, 2 * out.capacity()));
}

// Appends `text` with CR LF and a lone CR read as LF, as the tree holds character data.
void append_lines(std::string& out, std::string_view text) {
    for (auto cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r')) {
        out.append(text.data(), cr);
        out += '\n';
        text.remove_prefix(cr + (cr + 1 < text.size() && text[cr + 1] == '\n' ? 2 : 1));
    }
    out.append(text);
}

// A reference that reference_length accepted, decoded.
void append_reference(std::string& out, std::string_view ref) {
    switch (ref[1]) {
        case '#':
            append_utf8(out, character_reference(ref));
            break;
        case 'l':
            out += '<';
            break;
        case 'g':
            out += '>';
            break;
        case 'q':
            out += '"';
            break;
        default:
            out += ref[2] == 'm' ? '&' : '\'';  // amp, apos
    }
}

// Appends text outside CDATA as the tree holds it, line ends read and references decoded; false where
// char_data_ok is. Checks and decodes in one pass.
bool append_char_data(std::string& out, std::string_view text) {
    if (text.find("]]>") != std::string_view::npos) return false;
    make_room(out, text.size());  // decoding never lengthens
    const bool lines = text.find('\r') != std::string_view::npos;
    for (std::size_t i = 0;;) {
        const auto amp = text.find('&', i);
        const auto plain = text.substr(i, amp == std::string_view::npos ? amp : amp - i);
        if (lines)
            append_lines(out, plain);
        else
            out.append(plain);
        if (amp == std::string_view::npos) return true;
        const auto n = reference_length(text.substr(amp));
        if (n == 0) return false;
        append_reference(out, text.substr(amp, n));
        i = amp + n;
    }
}

// Open elements' names, for the end tags: the first levels inline, so that a poll's documents allocate none.
class NameStack {
  public:
    void push(std::string_view name) {
        if (size_ < few_.size())
            few_[size_] = name;
        else
            more_.push_back(name);
        ++size_;
    }
    std::string_view pop() {
        --size_;
        if (size_ < few_.size()) return few_[size_];
        auto name = more_.back();
        more_.pop_back();
        return name;
    }

  private:
    std::array<std::string_view, 32> few_;
    std::vector<std::string_view> more_;
    std::size_t size_ = 0;
};

constexpr std::size_t INLINE_PICKS = 8;

class TextReader {
  public:
    TextReader(std::span<const Pick> picks, std::span<Picked> out) : picks_(picks), out_(out) {
        if (picks.size() > open_few_.size()) open_more_.assign(picks.size(), NOT_OPEN);
        open_ = picks.size() > open_few_.size() ? std::span<long>(open_more_)
                                                : std::span<long>(open_few_).first(picks.size());
        std::fill(open_.begin(), open_.end(), NOT_OPEN);
    }
    TextReader(const TextReader&) = delete;  // open_ may point into the reader itself
    TextReader& operator=(const TextReader&) = delete;

    Token start_tag(std::string_view s, std::size_t pos, AttributeNames& scratch) {
        return strict_start_tag(s, pos, scratch, name_);
    }

    bool pi(std::string_view bytes) { return starts_name(bytes, 2); }

    void element(bool empty) {
        const long depth = depth_;
        if (!empty) {
            names_.push(name_);
            ++depth_;
        }
        if (found_ == picks_.size()) return;
        const auto local = local_of(name_);
        for (std::size_t i = 0; i < picks_.size(); ++i) {
            const Pick& p = picks_[i];
            if (out_[i].found || (local != p.local && (p.other_local.empty() || local != p.other_local)))
                continue;
            const bool here = p.parent == Pick::ANYWHERE || (p.parent == Pick::TOP && depth == 1) ||
                              (p.parent >= 0 && static_cast<std::size_t>(p.parent) < i &&
                               open_[static_cast<std::size_t>(p.parent)] == depth - 1);
            if (!here) continue;
            out_[i].found = true;
            ++found_;
            if (!empty) {
                open_[i] = depth;
                if (p.wants_text) ++capturing_;
            }
        }
    }

    bool end_tag(std::string_view bytes) {
        const auto name = names_.pop();
        --depth_;
        // "</" name, white space, '>': the end tag's name is the element's, not a longer or shorter one.
        if (bytes.size() < name.size() + 3 || bytes.substr(2, name.size()) != name) return false;
        for (std::size_t i = name.size() + 2; i + 1 < bytes.size(); ++i)
            if (!is_xml_space(bytes[i])) return false;
        if (found_ == 0) return true;
        for (std::size_t i = 0; i < open_.size(); ++i) {
            if (open_[i] != depth_) continue;
            open_[i] = NOT_OPEN;
            if (picks_[i].wants_text) --capturing_;
        }
        return true;
    }

    bool char_data(std::string_view bytes) {
        if (capturing_ == 0) return char_data_ok(bytes);
        std::string* first = nullptr;
        std::size_t from = 0;
        for (std::size_t i = 0; i < open_.size(); ++i) {
            if (open_[i] == NOT_OPEN || !picks_[i].wants_text) continue;
            if (first) {  // nested picks: the text is decoded once
                out_[i].text.append(*first, from);
                continue;
            }
            first = &out_[i].text;
            from = first->size();
            if (!append_char_data(*first, bytes)) return false;
        }
        return true;
    }

    void cdata(std::string_view bytes) {
        if (capturing_ == 0) return;
        for (std::size_t i = 0; i < open_.size(); ++i) {
            if (open_[i] == NOT_OPEN || !picks_[i].wants_text) continue;
            make_room(out_[i].text, bytes.size());
            append_lines(out_[i].text, bytes);
        }
    }

  private:
    static constexpr long NOT_OPEN = -2;  // below every depth - 1

    std::span<const Pick> picks_;
    std::span<Picked> out_;
    std::array<long, INLINE_PICKS> open_few_{};  // the depth of each pick's element while it is open
    std::vector<long> open_more_;
    std::span<long> open_;
    std::size_t found_ = 0;
    std::size_t capturing_ = 0;
    std::string_view name_;  // of the start tag just read
    NameStack names_;
    long depth_ = 0;
};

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

bool read_texts(std::string_view text, std::span<const Pick> picks, std::span<Picked> out) {
    for (auto& o : out) {
        o.found = false;
        o.text.clear();
    }
    // pugixml ends its reading at a NUL byte, and a document cut short there never parses.
    bool ok = out.size() >= picks.size() && text.find('\0') == std::string_view::npos;
    if (ok) {
        TextReader reader(picks, out);
        ok = scan(text, reader);
    }
    if (!ok) {
        for (auto& o : out) {
            o.found = false;
            o.text.clear();
        }
    }
    return ok;
}

}  // namespace pellax_sonos::xml
