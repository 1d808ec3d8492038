// Read-only XML facade over pugixml: elements by local name, attributes, text, and an element's exact source
// bytes; and read_texts, which takes a few elements' texts in one pass without building a tree. Everything in
// zone control that reads XML goes through it.
//
// Hostile input is expected (speakers and anything claiming to be one): a document type declaration is
// refused, so no entity is ever expanded; nesting depth only costs memory, never stack; every walk is
// iterative.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellax_sonos::xml {

namespace detail {
struct DocumentData;
}

// One element of a Document. A default-constructed Element is "none" (false). Valid only while its Document
// lives.
class Element {
  public:
    Element() = default;

    explicit operator bool() const { return node_ != nullptr; }

    // The name as written, prefix included ("dc:title").
    std::string_view name() const;
    // The name without its prefix ("title"); prefix and namespace never matter for matching.
    std::string_view local_name() const;
    // Every text node inside the element at any depth, in document order, CDATA included, entities and
    // character references decoded, nothing trimmed. "" for none.
    std::string text() const;
    // The value of the attribute whose name is exactly `name` (so "id" never matches a prefixed "x:id").
    std::optional<std::string_view> attribute(std::string_view name) const;

    // Direct child elements, in document order.
    std::vector<Element> children() const;
    // The first direct child element with this local name.
    Element first_child(std::string_view local) const;
    // The first element with this local name, this element included, depth first in document order.
    Element first_named(std::string_view local) const;
    // Every element below this one (not itself) with this local name, depth first in document order.
    std::vector<Element> descendants_named(std::string_view local) const;
    // One pass over this element and every element below it, depth first in document order: `enter` before
    // an element's children, `leave` after them.
    void walk(const std::function<void(const Element&)>& enter,
              const std::function<void(const Element&)>& leave) const;

    // The element's bytes exactly as they stand in the parsed text, from the '<' of its start tag to the '>'
    // that ends it. Nothing is re-encoded.
    std::string_view source() const;

  private:
    friend class Document;
    Element(const void* node, const detail::DocumentData* doc) : node_(node), doc_(doc) {}

    const void* node_ = nullptr;  // pugi::xml_node_struct
    const detail::DocumentData* doc_ = nullptr;
};

class Document {
  public:
    // Parses `text`, which must outlive the Document (element sources point into it). Absent when the text is
    // not well-formed XML or carries a document type declaration.
    static std::optional<Document> parse(std::string_view text);

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    Element root() const;
    // The first element with this local name, document element first, depth first in document order.
    Element first_named(std::string_view local) const { return root().first_named(local); }

  private:
    explicit Document(std::unique_ptr<detail::DocumentData> data);
    std::unique_ptr<detail::DocumentData>
        data_;  // behind a pointer so Elements survive a move of the Document
};

// --- A few texts without a tree

// One element whose text read_texts takes: the first element, in document order, with the local name `local`
// (or `other_local`, when that is not empty) that stands where `parent` says.
struct Pick {
    static constexpr int ANYWHERE = -1;  // at any depth, the document element included: Document::first_named
    static constexpr int TOP = -2;       // a direct child of the document element: root().first_child

    std::string_view local;
    std::string_view other_local = {};
    // ANYWHERE, TOP, or the index of an earlier Pick: a direct child of the element that pick found.
    int parent = ANYWHERE;
    bool wants_text = true;  // false: only whether it was found
};

// What read_texts found for one Pick.
struct Picked {
    bool found = false;
    std::string text;  // Element::text() of the element; "" when not found or not wanted
};

// Reads `text` once, accepting and refusing exactly as Document::parse does, and fills out[i] for picks[i]
// (`out` holds at least as many entries as `picks`). False, with every entry not found and empty, for a text
// Document::parse refuses. The entries' strings are cleared, not freed, so a caller may reuse them.
bool read_texts(std::string_view text, std::span<const Pick> picks, std::span<Picked> out);

}  // namespace pellax_sonos::xml
