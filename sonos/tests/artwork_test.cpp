// Cover art: which URL an art key names, the data URL made from the answer, and every answer that gives none.
#include "pellax_sonos/artwork.hpp"

#include <gtest/gtest.h>

#include "pellax_core/text.hpp"
#include "pellax_testing/speaker_sim.hpp"
#include "pellax_testing/speaker_sim_household.hpp"

namespace pellax_sonos::device {
namespace {

using pellax_testing::Answer;

// Checks art_url and url_encode directly on strings, then runs fetch_artwork against a simulated
// speaker. Each fetch test sets what the speaker will answer or takes it offline, calls
// fetch_artwork with the speaker's address, and checks the returned optional, the requests the
// speaker recorded, or both.
TEST(ArtUrlTest, KeyShapes) {
    struct Case {
        const char* ip;
        std::string key;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"10.0.0.5", "", ""},
        {"10.0.0.5", "/getaa?s=1&u=x-file-cifs%3a%2f%2fnas",
         "http://10.0.0.5:1400/getaa?s=1&u=x-file-cifs%3a%2f%2fnas"},
        {"10.0.0.5", "https://cdn.example/logo.png", "https://cdn.example/logo.png"},
        {"10.0.0.5", "http://other.example:8080/a.jpg", "http://other.example:8080/a.jpg"},
        {"10.0.0.5", "HTTP://cdn.example/a", "http://10.0.0.5:1400/getaa?u=HTTP%3A%2F%2Fcdn.example%2Fa"},
        {"10.0.0.5", "htt", "http://10.0.0.5:1400/getaa?u=htt"},
        {"10.0.0.5", "http", "http"},
        {"10.0.0.5", "x-file-cifs://10.0.0.2/music/a b.mp3",
         "http://10.0.0.5:1400/getaa?u=x-file-cifs%3A%2F%2F10.0.0.2%2Fmusic%2Fa%20b.mp3"},
        // An address that is not one never becomes part of a URL.
        {"10.0.0.5/evil?", "/getaa?u=x", ""},
        {"", "x-file-cifs://a", ""},
        {"", "https://cdn.example/logo.png", "https://cdn.example/logo.png"},
    };
    for (auto& c : cases) EXPECT_EQ(art_url(c.ip, c.key), c.url) << c.ip << " " << c.key;
}

TEST(ArtUrlTest, PercentEncoding) {
    EXPECT_EQ(url_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(url_encode(" /:%?&=+"), "%20%2F%3A%25%3F%26%3D%2B");
    // Encoding goes byte by byte: one two-byte UTF-8 character gives two escapes.
    EXPECT_EQ(url_encode("\xc3\xa9"), "%C3%A9");
    // The explicit length keeps the NUL inside the string; built from the literal alone, it would
    // end after "a".
    EXPECT_EQ(url_encode(std::string("a\0b", 3)), "a%00b");
}

// GoogleTest builds a new fixture for each TEST_F, so recorded requests start empty and at(0) is
// the test's own first request.
class FetchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        speaker = sim.add();
        // A fatal failure here leaves SetUp before the dereference below and also keeps the test
        // body from running.
        ASSERT_NE(speaker, nullptr);
        ip = speaker->address();
    }
    pellax_testing::SpeakerSim sim;
    pellax_testing::Speaker* speaker = nullptr;
    std::string ip;
};

TEST_F(FetchTest, ImageBecomesADataUrl) {
    auto url = fetch_artwork(ip, "x-file-cifs://nas/a b.flac");
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "data:image/png;base64," + pellax_core::text::base64_encode(pellax_testing::sample_art()));
    EXPECT_EQ(speaker->requests().at(0).path, "/getaa?u=x-file-cifs%3A%2F%2Fnas%2Fa%20b.flac");

    EXPECT_TRUE(fetch_artwork(ip, "/getaa?s=1&u=x"));
    EXPECT_EQ(speaker->requests().at(1).path, "/getaa?s=1&u=x");
}

TEST_F(FetchTest, AnswersThatGiveNoImage) {
    // Writes the whole response by hand, so a case can put stray spaces in the type, or leave the
    // header out by passing an empty one.
    auto raw = [](std::string_view content_type, std::string_view body, int status = 200) {
        std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
        if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
        return Answer{.raw = head + "Content-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + std::string(body)};
    };
    struct Case {
        const char* what;
        Answer answer;
        std::optional<std::string> result;
    };
    // The type is cut at ';' and trimmed, so " image/jpeg ; charset=x" yields image/jpeg. The
    // "image/" prefix is matched by case, and a 302 gives nothing even with an image body.
    const std::vector<Case> cases = {
        {"type with a parameter", raw(" image/jpeg ; charset=x", "JPEG"), "data:image/jpeg;base64,SlBFRw=="},
        {"bare image/", raw("image/", "x"), "data:image/;base64,eA=="},
        {"empty body", raw("image/png", ""), std::nullopt},
        {"not found", raw("image/png", "PNG", 404), std::nullopt},
        {"no content type", raw("", "PNG"), std::nullopt},
        {"upper case", raw("Image/PNG", "PNG"), std::nullopt},
        {"error page", raw("text/html", "<html/>"), std::nullopt},
        {"redirect", raw("image/png", "PNG", 302), std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        speaker->answer(pellax_testing::ANY_REQUEST, c.answer);
        EXPECT_EQ(fetch_artwork(ip, "/art"), c.result);
    }
}

// A cover has its own bound, far below the client's: an answer over it gives no image rather than a data URL
// of many megabytes.
TEST_F(FetchTest, ACoverOverItsBoundGivesNoImage) {
    // Without a Content-Length the body runs until the connection closes, so the same head serves
    // every body length.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n";
    // The bound counts head and body together, so the head's size comes off to land exactly on it.
    const std::string fits(ART_BODY_CAP - head.size(), 'x');
    struct Case {
        const char* what;
        Answer answer;
        bool image;
    };
    const std::vector<Case> cases = {
        {"head and body exactly at the bound", Answer{.raw = head + fits}, true},
        {"one byte over", Answer{.raw = head + fits + "x"}, false},
        {"64 MiB", Answer{.oversize = 64u << 20}, false},
        {"17 MiB, chunked", Answer{.body = std::string(17u << 20, 'x'), .chunk_size = 1u << 20}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        speaker->answer(pellax_testing::ANY_REQUEST, c.answer);
        const auto url = fetch_artwork(ip, "/getaa?u=x");
        EXPECT_EQ(url.has_value(), c.image);
        if (url) {
            // Base64 turns each started group of three bytes into four characters: 4 bytes would
            // give (4 + 2) / 3 * 4 = 8.
            EXPECT_EQ(url->size(), std::string("data:image/png;base64,").size() + (fits.size() + 2) / 3 * 4);
        }
    }
}

TEST_F(FetchTest, NoRequestWithoutAKey) {
    EXPECT_EQ(fetch_artwork(ip, ""), std::nullopt);
    EXPECT_EQ(fetch_artwork("not an address", "/getaa?u=x"), std::nullopt);
    speaker->set_online(false);
    EXPECT_EQ(fetch_artwork(ip, "/getaa?u=x"), std::nullopt);
    // Covers all three calls: the empty key was tried while the speaker was still online, so a
    // request sent for it would show here.
    EXPECT_TRUE(speaker->requests().empty());
}

}  // namespace
}  // namespace pellax_sonos::device
