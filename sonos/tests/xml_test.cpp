// The XML facade's one-pass text reading (read_texts), on its own and against the tree.
#include "pellax_sonos/xml.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "xml_tree_picks.hpp"

namespace pellax_sonos::xml {
namespace {

std::string shown(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

::testing::AssertionResult agrees_with_tree(std::string_view text, std::span<const Pick> picks) {
    std::string why;
    if (same_as_tree(text, picks, why)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << shown(why) << " in " << shown(text);
}

TEST(ReadTexts, TakesWhatTheTreeHolds) {
    struct Case {
        std::string doc;
        std::vector<Pick> picks;
        std::vector<Picked> expected;  // empty: the document is refused
    };
    const std::vector<Pick> a_b = {{"a"}, {"b"}};
    const Case cases[] = {
        // The first element by local name, its whole text; prefixes and namespaces never matter.
        {"<r><a>1<b>2</b>3</a><a>9</a></r>", a_b, {{true, "123"}, {true, "2"}}},
        {"<r xmlns:x='u'><x:a>1</x:a><b/></r>", a_b, {{true, "1"}, {true, ""}}},
        {"<r><a>1</a></r>", {{"x:a"}, {"missing"}}, {{false, ""}, {false, ""}}},
        {"<p:a xmlns:p='u'>root<a>inner</a></p:a>", {{"a"}}, {{true, "rootinner"}}},
        // An element nested in one of its own name belongs to the outer one's text.
        {"<r><a>x<a>y</a>z</a><b>w</b></r>", a_b, {{true, "xyz"}, {true, "w"}}},
        // Character data as the tree decodes it.
        {"<r><a>x<![CDATA[<&amp;>]]>y<!-- no --><?pi no?>z</a></r>", {{"a"}}, {{true, "x<&amp;>yz"}}},
        {"<r><a>&lt;&gt;&amp;&apos;&quot;&#233;&#x20AC;&#X;</a></r>", {{"a"}}, {}},
        {"<r><a>&lt;&gt;&amp;&apos;&quot;&#233;&#x20ac;&#0065;&#x1F600;</a></r>",
         {{"a"}},
         {{true,
           "<>&'\"\xC3\xA9\xE2\x82\xAC"
           "A\xF0\x9F\x98\x80"}}},
        {"<r><a> 1\r\n2\r3\n\r\n <![CDATA[\r\n\r]]>&#13;</a></r>", {{"a"}}, {{true, " 1\n2\n3\n\n \n\n\r"}}},
        {"<r><a>  </a><b/></r>", a_b, {{true, "  "}, {true, ""}}},
        // Below the document element, and below an earlier pick's element only.
        {"<d><x><item><title>no</title></item></x><container><title>t1</title><title>t2</title>"
         "<item><title>deep</title></item></container><item><title>later</title></item></d>",
         {{"item", "container", Pick::TOP, false}, {"title", "", 0}, {"creator", "", 0}, {"title"}},
         {{true, ""}, {true, "t1"}, {false, ""}, {true, "no"}}},
        {"<d><item/><item><title>second</title></item></d>",
         {{"item", "", Pick::TOP}, {"title", "", 0}},
         {{true, ""}, {false, ""}}},
        {"<item><title>root</title></item>",
         {{"item", "", Pick::TOP}, {"title", "", 0}},
         {{false, ""}, {false, ""}}},
        // Refused as Document::parse refuses them: not XML, or XML pugixml does not read.
        {"<r><a>1</a>", a_b, {}},
        {"<r><a>1</b></r>", a_b, {}},
        {"<r><a>1</a ></r>", a_b, {{true, "1"}, {false, ""}}},
        {"<r><a>1</ab></r>", a_b, {}},
        {"<r><ab>1</a></r>", a_b, {}},
        {"<r><a b>1</a></r>", a_b, {}},
        {"<r><a b=1>1</a></r>", a_b, {}},
        {"<r><a b='1'c='2'>1</a></r>", a_b, {}},
        {"<r><a b='1' c = \"2\"\n/>1</r>", a_b, {{true, ""}, {false, ""}}},
        {"<r><a b='1' c = \"2\"\n>1</a></r>", a_b, {{true, "1"}, {false, ""}}},
        {"<r><a / >1</r>", a_b, {}},
        {"<r><1a>1</1a></r>", a_b, {}},
        {"<r><-a/></r>", a_b, {}},
        {"<r>< a/></r>", a_b, {}},
        {"<r><a><?1 x?></a></r>", a_b, {}},
        {"<r><a b='1' b='2'/></r>", a_b, {}},
        {"<r><a b='<'/></r>", a_b, {}},
        {"<r><a>&nbsp;</a></r>", a_b, {}},
        {"<r><a>]]></a></r>", a_b, {}},
        {std::string("<r><a>1\0</a></r>", 15), a_b, {}},
        {std::string("<r><a>1</a></r>\0", 16), a_b, {}},
        {"<!DOCTYPE r><r><a>1</a></r>", a_b, {}},
        {"<r/><r/>", a_b, {}},
        {"", a_b, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.doc));
        std::vector<Picked> out(c.picks.size(), Picked{true, "left over"});
        EXPECT_EQ(read_texts(c.doc, c.picks, out), !c.expected.empty());
        for (std::size_t i = 0; i < c.picks.size(); ++i) {
            const Picked expected = c.expected.empty() ? Picked{} : c.expected[i];
            EXPECT_EQ(out[i].found, expected.found) << i;
            EXPECT_EQ(out[i].text, expected.text) << i;
        }
        EXPECT_TRUE(agrees_with_tree(c.doc, c.picks));
    }
}

TEST(ReadTexts, ReadsNamesAsTheTreeDoes) {
    // Every byte at every place of a name, in start and end tags and in an attribute's name.
    const std::string plain = "abcdefghijklmnopqrst";
    for (int byte = 0; byte < 256; ++byte) {
        for (std::size_t at = 0; at < plain.size(); ++at) {
            std::string name = plain;
            name[at] = static_cast<char>(byte);
            const std::string local =
                name.substr(name.rfind(':') == std::string::npos ? 0 : name.rfind(':') + 1);
            const Pick picks[] = {{local}, {"r"}};
            const std::string docs[] = {"<r><" + name + ">t</" + name + "></r>", "<r><" + name + "/>t</r>",
                                        "<r " + name + "='1'>t</r>"};
            for (const auto& doc : docs) ASSERT_TRUE(agrees_with_tree(doc, picks)) << byte << " at " << at;
        }
    }
}

TEST(ReadTexts, TextInVeryManyPiecesReadsInOnePass) {
    constexpr int PIECES = 300000;
    std::string doc = "<r><a>";
    for (int i = 0; i < PIECES; ++i) doc += i % 2 ? "x<!---->" : "<![CDATA[y]]>";
    doc += "</a></r>";
    const Pick pick{"a"};
    Picked text;
    ASSERT_TRUE(read_texts(doc, {&pick, 1}, {&text, 1}));
    EXPECT_EQ(text.text.size(), static_cast<std::size_t>(PIECES));
    EXPECT_EQ(text.text.substr(0, 4), "yxyx");
}

// The seeds of the XML readers' fuzz targets, each part on its own, and the documents their answers carry.
std::vector<std::string> seeds() {
    std::vector<std::string> out;
    const std::filesystem::path corpus = std::filesystem::path(PELLAX_TEST_SOURCE_DIR) / "fuzz" / "corpus";
    for (const char* target : {"xml", "didl", "soap_status", "topology", "browse"}) {
        if (!std::filesystem::is_directory(corpus / target)) continue;
        for (const auto& file : std::filesystem::directory_iterator(corpus / target)) {
            std::ifstream in(file.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            const std::string whole = bytes.str();
            for (std::size_t begin = 0;;) {
                const auto cut = whole.find("\n@@@@\n", begin);
                out.push_back(whole.substr(begin, cut == std::string::npos ? cut : cut - begin));
                if (cut == std::string::npos) break;
                begin = cut + 6;
            }
        }
    }
    const std::size_t parts = out.size();
    for (std::size_t i = 0; i < parts; ++i)
        for (const char* inner : {"TrackMetaData", "CurrentURIMetaData", "Result", "ZoneGroupState"}) {
            const Pick pick{inner};
            Picked text;
            if (read_texts(out[i], {&pick, 1}, {&text, 1}) && !text.text.empty()) out.push_back(text.text);
        }
    return out;
}

// One to four edits of the kind that make or break XML.
std::string mutated(const std::string& seed, std::mt19937& random) {
    static const std::vector<std::string> pieces = {
        "<",           ">",         "/",        "/>",
        "</",          "&",         ";",        "'",
        "\"",          "=",         " ",        "\t",
        "\r",          "\n",        "\r\n",     std::string(1, '\0'),
        ":",           "-",         ".",        "1",
        "a",           "\xC3",      "\xA9",     "&amp;",
        "&lt;",        "&#",        "&#x",      "&#65;",
        "&#x10FFFF;",  "&#xD800;",  "]]>",      "<![CDATA[",
        "<!--",        "-->",       "<?",       "?>",
        "<?xml ?>",    "<!DOCTYPE", "<a>",      "</a>",
        "<a/>",        "<item>",    "</item>",  "<dc:title>",
        "</dc:title>", " x='1'",    " x=\"1\"", "\xEF\xBB\xBF"};
    std::string doc = seed;
    const auto at = [&](std::size_t size) {
        return std::uniform_int_distribution<std::size_t>(0, size)(random);
    };
    const int edits = std::uniform_int_distribution<int>(1, 4)(random);
    for (int e = 0; e < edits; ++e) {
        const std::size_t pos = at(doc.size());
        switch (std::uniform_int_distribution<int>(0, 5)(random)) {
            case 0:
                doc.insert(pos, pieces[at(pieces.size() - 1)]);
                break;
            case 1:
                if (pos < doc.size()) doc[pos] = pieces[at(pieces.size() - 1)][0];
                break;
            case 2:
                doc.erase(pos, at(8));
                break;
            case 3:
                if (pos < doc.size()) doc[pos] = static_cast<char>(doc[pos] ^ (1 << at(7)));
                break;
            case 4: {  // a piece of the document again, elsewhere
                const std::size_t from = at(doc.size());
                doc.insert(pos, doc.substr(from, at(40)));
                break;
            }
            default:  // a marked-up byte of the document's own
                if (const auto mark = doc.find_first_of("<>&;\"'=/", pos); mark != std::string::npos)
                    doc.erase(mark, 1);
                break;
        }
    }
    return doc;
}

TEST(ReadTexts, AgreesWithTheTreeOnTheSeedsAndTheirMutations) {
    const auto documents = seeds();
    ASSERT_GE(documents.size(), 20u);
    std::vector<std::string> names;
    for (const auto& doc : documents) {
        const auto picks = picks_to_compare(doc, names);
        ASSERT_TRUE(agrees_with_tree(doc, picks));
    }
    // PELLAX_XML_MUTATIONS raises the count for a long run by hand.
    const char* wanted = std::getenv("PELLAX_XML_MUTATIONS");
    const long rounds = wanted ? std::atol(wanted) : 20000;
    std::mt19937 random(20261217);
    long refused = 0;
    for (long round = 0; round < rounds; ++round) {
        const auto doc = mutated(documents[static_cast<std::size_t>(round) % documents.size()], random);
        const auto picks = picks_to_compare(doc, names);
        ASSERT_TRUE(agrees_with_tree(doc, picks)) << "round " << round;
        refused += !Document::parse(doc).has_value();
    }
    // Both kinds must be well represented, or the check proves little.
    EXPECT_GT(refused, rounds / 10);
    EXPECT_LT(refused, rounds * 9 / 10);
}

}  // namespace
}  // namespace pellax_sonos::xml
