// DIDL-Lite rows and durations.
#include "pellax_sonos/didl.hpp"

#include <gtest/gtest.h>

namespace pellax_sonos::didl {
namespace {

// Feeds small XML documents to parse_didl and compares the resulting rows, then checks hms_to_ms
// and browse_item_json on their own. OPEN and CLOSE serve twice: they frame the input documents,
// and they are the frame expected around an entry's source text in a row's metadata. The same
// helper, wrapped, can therefore build both an input and its expected metadata.
const std::string OPEN = std::string(DIDL_HEADER);
const std::string CLOSE = "</DIDL-Lite>";

// Adds no whitespace between frame and entry, because metadata is compared byte for byte.
std::string wrapped(std::string_view entry) {
    return OPEN + std::string(entry) + CLOSE;
}

TEST(Didl, HeaderIsTheFixedStartTag) {
    // Length and opening together pin the header without repeating all of it; metadata built from
    // it changes whenever it does.
    EXPECT_EQ(DIDL_HEADER.size(), 216u);
    EXPECT_TRUE(
        DIDL_HEADER.starts_with("<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp="));
}

TEST(Didl, RowsAreTheDirectItemAndContainerChildren) {
    // Only three elements count: "inner" sits below the container rather than the document
    // element, "Item" differs in case, and desc is neither an item nor a container.
    const std::string doc = OPEN +
                            R"(<item id="1"><dc:title>One</dc:title></item>)"
                            R"(<container id="C"><dc:title>Box</dc:title><item id="inner"/></container>)"
                            R"(<Item id="caps"/><desc id="d"/>)"
                            R"(<item id="2"><dc:title>Two</dc:title></item>)" +
                            CLOSE;
    auto rows = parse_didl(doc);
    // Stops the test before the indexing below could run past a shorter result.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "1");
    EXPECT_EQ(rows[1].id, "C");
    EXPECT_EQ(rows[1].title, "Box");
    EXPECT_EQ(rows[2].id, "2");

    // Any document element name serves.
    EXPECT_EQ(parse_didl("<Result><item id=\"x\"/></Result>").size(), 1u);

    // Refused text and a well-formed document without entries look the same to the caller: both
    // give an empty vector. The fourth input never closes its item.
    for (std::string_view nothing : {"", "   \n\t ", "<!DOCTYPE d><DIDL-Lite><item/></DIDL-Lite>",
                                     "<DIDL-Lite><item></DIDL-Lite>", "NOT_IMPLEMENTED", "<DIDL-Lite/>"}) {
        EXPECT_TRUE(parse_didl(nothing).empty()) << nothing;
    }
}

TEST(Didl, FieldsComeFromTheFirstDirectChild) {
    struct Case {
        std::string what;
        std::string entry;
        BrowseItem expected;  // metadata filled in below when empty
    };
    // Only the first direct child of a name is used. In the two-res case the first has no
    // duration, so the result is 0 and not the second's 60000. A title's text includes its
    // descendants', so a<b>b</b>c reads as "abc", while the title inside x is ignored. The full
    // track's 0:04:05 is 245 s, hence 245000.
    const Case cases[] = {
        {"a full track",
         R"(<item id="Q:0/1" parentID="Q:0"><res protocolInfo="x" duration="0:04:05">x-file://a.flac</res>)"
         R"(<upnp:albumArtURI>/getaa?s=1&amp;u=x</upnp:albumArtURI><dc:title>Song &amp; Dance</dc:title>)"
         R"(<upnp:class>object.item.audioItem.musicTrack</upnp:class><dc:creator>Band</dc:creator>)"
         R"(<upnp:album>LP</upnp:album></item>)",
         {"Q:0/1", "Song & Dance", "Band", "LP", "object.item.audioItem.musicTrack", "/getaa?s=1&u=x",
          "x-file://a.flac", 245000, "", false}},
        {"two res: the first gives uri and duration",
         R"(<item id="r"><res>first</res><res duration="0:01:00">second</res></item>)",
         {"r", "", "", "", "", "", "first", 0, "", false}},
        {"no id, no children", "<item/>", {"", "", "", "", "", "", "", 0, "", false}},
        {"nested children and deeper text",
         R"(<item id="n"><dc:title>a<b>b</b>c</dc:title><x><dc:title>deep</dc:title></x></item>)",
         {"n", "abc", "", "", "", "", "", 0, "", false}},
        {"a prefixed id attribute does not count",
         R"(<item r:id="x" xmlns:r="u"/>)",
         {"", "", "", "", "", "", "", 0, "", false}},
        {"playlist container",
         R"(<container id="SQ:3"><upnp:class>object.container.playlistContainer</upnp:class></container>)",
         {"SQ:3", "", "", "", "object.container.playlistContainer", "", "", 0, "", true}},
        {"plain container",
         R"(<container id="c"><upnp:class>object.container</upnp:class></container>)",
         {"c", "", "", "", "object.container", "", "", 0, "", true}},
        {"capital C is no container",
         R"(<item id="c"><upnp:class>object.Container</upnp:class></item>)",
         {"c", "", "", "", "object.Container", "", "", 0, "", false}},
        {"CDATA and character references",
         R"(<item id="t"><dc:title><![CDATA[<Live>]]> &#233;</dc:title></item>)",
         {"t", "<Live> \xC3\xA9", "", "", "", "", "", 0, "", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto rows = parse_didl(wrapped(c.entry));
        ASSERT_EQ(rows.size(), 1u);
        // The table is const and leaves metadata empty, so a copy is completed with the text that
        // depends on the entry.
        BrowseItem expected = c.expected;
        expected.metadata = wrapped(c.entry);
        // Comparing the JSON text checks all ten fields at once, and a mismatch prints both rows.
        EXPECT_EQ(browse_item_json(rows[0]).dump(), browse_item_json(expected).dump());
    }
}

TEST(Didl, MetadataIsResMdOrTheExactSourceWrapped) {
    // r:resMD carries a DIDL-Lite text, entity-encoded once more inside the document.
    const std::string inner = R"(<DIDL-Lite><item id="x"><dc:title>A &amp; B</dc:title></item></DIDL-Lite>)";
    std::string encoded;
    // One pass over the source, so the '&' of an entity just written is not encoded again. The
    // "&amp;" already in inner becomes "&amp;amp;", which a single parse turns back into "&amp;".
    for (char c : inner) {
        if (c == '<')
            encoded += "&lt;";
        else if (c == '>')
            encoded += "&gt;";
        else if (c == '&')
            encoded += "&amp;";
        else
            encoded += c;
    }
    auto fav = parse_didl(
        wrapped(R"(<item id="FV:2/1"><dc:title>Fav</dc:title><r:resMD>)" + encoded + "</r:resMD></item>"));
    ASSERT_EQ(fav.size(), 1u);
    EXPECT_EQ(fav[0].metadata, inner);

    // Without resMD, or with an empty one, the entry's bytes exactly as they stand: entities, CDATA,
    // comments,
    // '>' in attribute values, self-closing children and nested elements of the same name stay untouched.
    const std::string tricky[] = {
        R"(<item id="a"><r:resMD></r:resMD><dc:title>x</dc:title></item>)",
        R"(<item id="b&amp;c" note='1 > 0'><dc:title>R&amp;B &#233; <![CDATA[</item>]]></dc:title><!-- </item> --><res/></item>)",
        R"(<item id="c"><item id="nested"><item/></item></item>)",
        R"(<item id="d"/>)",
        "<item\n  id=\"e\"\n><dc:title>multi\r\nline</dc:title></item >",
    };
    for (const auto& entry : tricky) {
        SCOPED_TRACE(entry);
        // The whitespace and the following item show where the copied slice starts and ends:
        // neither may leak into the first row's metadata. A search for the first "</item>" would
        // stop too early in the entries that carry one in CDATA, a comment or a nested item.
        auto rows = parse_didl(OPEN + "\n  " + entry + "\n  <item id=\"next\"/>" + CLOSE);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].metadata, wrapped(entry));
        // The wrapped entry reads back as the same row.
        auto again = parse_didl(rows[0].metadata);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0].title, rows[0].title);
        EXPECT_EQ(again[0].id, rows[0].id);
    }
}

TEST(Didl, HmsToMs) {
    // Two or three fields are taken, an empty one counts as zero and none is capped at 59: "1:75"
    // is 60 + 75 = 135 s. Bad text gives 0, the same as a real zero duration. Overflow is caught
    // at each stage: 18446744073709551616 is 2^64, and 153722867280912930 minutes still fit an i64
    // as seconds but not as milliseconds.
    const std::pair<std::string_view, std::int64_t> cases[] = {
        {"0:03:25", 205000},
        {"1:02:03", 3723000},
        {"3:25", 205000},
        {"1:75", 135000},
        {"5:", 300000},
        {":30", 30000},
        {"::", 0},
        {"100:00:00", 360000000},
        {"0:00:00", 0},
        {"0:03:25.120", 0},
        {"NOT_IMPLEMENTED", 0},
        {"42", 0},
        {"1:2:3:4", 0},
        {"", 0},
        {" 0:03:25", 0},
        {"0:03:25 ", 0},
        {"+1:00", 0},
        {"-1:00", 0},
        {"\xD9\xA1:00", 0},                            // a non-ASCII digit
        {"2562047788015:12:55", 9223372036854775000},  // the largest whole second an i64 of ms holds
        {"2562047788015:12:56", 0},
        {"99999999999999999999:0:0", 0},
        {"0:99999999999999999999", 0},
        {"0:0:18446744073709551616", 0},
        {"153722867280912930:0", 0},
    };
    for (auto [text, ms] : cases) EXPECT_EQ(hms_to_ms(text), ms) << text;
}

TEST(Didl, JsonKeepsKeyOrderAndAlwaysSerialises) {
    // The initialisers are positional, so they follow the member order of BrowseItem, as the
    // expected rows above do too.
    BrowseItem item{"i", "T", "A", "L", "object.item", "/art", "x-file://u", 1234, "<m/>", false};
    // The comparison is on text, so a reordered key fails it even when every value is right.
    EXPECT_EQ(
        browse_item_json(item).dump(),
        R"({"id":"i","title":"T","artist":"A","album":"L","upnpClass":"object.item","albumArtUri":"/art",)"
        R"("uri":"x-file://u","durationMs":1234,"metadata":"<m/>","isContainer":false})");
    // Neither byte can occur in UTF-8, and each is replaced by its own U+FFFD, written EF BF BD.
    // The replacement is already visible in the JSON value, before dump is called.
    item.title = "bad \xFF\xFE byte";
    EXPECT_EQ(browse_item_json(item)["title"], "bad \xEF\xBF\xBD\xEF\xBF\xBD byte");
    EXPECT_NO_THROW(browse_item_json(item).dump());
}

}  // namespace
}  // namespace pellax_sonos::didl
