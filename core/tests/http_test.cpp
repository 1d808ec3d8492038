/*
 * Checks an HTTP client step by step, from splitting a URL to connecting, sending, reading and
 * decoding. The URL, chunked-coding and header tests call functions directly over tables of input
 * and expected result; most others send real requests over loopback to a scripted server. Each of
 * those tests starts its own server, sets a reply or handler before the request when it needs a
 * particular answer, and reads the recorded requests afterwards, because a request call blocks
 * until it has its result. The timing tests compare elapsed time with bounds that leave slack
 * around the limit under test. The connection tests build raw sockets where the scripted server
 * cannot produce the needed state.
 */
#include "pellax_core/http.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "http_detail.hpp"
#include "http_test_support.hpp"
#include "pellax_testing/time_scale.hpp"
#include "pellax_testing/tls_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pellax_core::http;
using pellax_testing::http_reply;
using pellax_testing::Reply;
using pellax_testing::TestHttpServer;

// The three bytes that encode U+FFFD, the replacement character, in UTF-8. Tests expect it
// wherever an invalid byte was turned into text.
const std::string FFFD = "\xEF\xBF\xBD";

// Uses EXPECT_TRUE rather than ASSERT_TRUE because the fatal form contains a plain return and so
// compiles only in functions that return void.
std::unique_ptr<TestHttpServer> start_server() {
    auto server = TestHttpServer::start();
    EXPECT_TRUE(server);
    return server;
}

// Sends no body, which is different from an empty one: std::nullopt leaves out the Content-Length
// line, while an empty string sends a length of 0. The time-out is the one for reads, so tests of
// slow peers pass a short one.
std::optional<HttpResponse> get(const std::string& url, std::chrono::nanoseconds timeout = 5s) {
    return http_request("GET", url, std::nullopt, {}, timeout);
}

// Sets the answer's bytes directly instead of building them from a status and headers as
// http_reply does, so a test can send malformed heads. Closing is the default end because the
// client takes end of stream as the end of the answer; any other end has to be asked for.
Reply raw(std::string bytes, Reply::End end = Reply::End::close) {
    Reply reply;
    reply.bytes = std::move(bytes);
    reply.end = end;
    return reply;
}

// ---- URL rules
// --------------------------------------------------------------------------------------------------

TEST(HttpUrl, SplitsSchemeHostPortAndPath) {
    // One URL and the parts expected from it. host and name are separate because the Host line
    // keeps the spelling of the URL, while resolution needs brackets and leading zeros removed.
    struct Case {
        const char* url;
        bool tls;
        const char* host;  // the Host line
        const char* name;  // what resolution sees
        std::uint16_t port;
        const char* path;
    };
    const Case cases[] = {
        {"http://h", false, "h", "h", 80, "/"},
        {"https://h", true, "h", "h", 443, "/"},
        {"http://h/a?b=c#frag", false, "h", "h", 80, "/a?b=c"},
        {"http://h#x/y", false, "h", "h", 80, "/"},
        {"http://h?q=1/x", false, "h?q=1", "h?q=1", 80, "/x"},  // '?' before any '/' belongs to the authority
        {"http://h/a/../%7e//b", false, "h", "h", 80, "/a/../%7e//b"},
        {"http://h:abc/", false, "h", "h", 80, "/"},
        {"http://h:99999/", false, "h", "h", 80, "/"},
        {"http://h:/", false, "h", "h", 80, "/"},
        {"http://h:+/", false, "h", "h", 80, "/"},
        {"https://h:-1/", true, "h", "h", 443, "/"},
        {"http://h:+8080/", false, "h", "h", 8080, "/"},
        {"http://h:65535/", false, "h", "h", 65535, "/"},
        {"http://a:b:1400/", false, "a:b", "a:b", 1400, "/"},  // the last ':' splits
        {"http://[::1]:8080/x", false, "[::1]", "::1", 8080, "/x"},
        {"https://[fe80::1]/", true, "[fe80::1]", "fe80::1", 443, "/"},
        {"http://[::1]:zz/", false, "[::1]", "::1", 80, "/"},
        {"http://h/caf\xC3\xA9", false, "h", "h", 80, "/caf\xC3\xA9"},
        // Four runs of digits are an IPv4 address in decimal, leading zeros and all; other shapes stay as
        // given.
        {"http://127.000.000.010:1400/", false, "127.000.000.010", "127.0.0.10", 1400, "/"},
        {"http://192.168.001.050/x", false, "192.168.001.050", "192.168.1.50", 80, "/x"},
        {"http://0255.00.0.0001/", false, "0255.00.0.0001", "255.0.0.1", 80, "/"},
        {"http://10.0.1/", false, "10.0.1", "10.0.1", 80, "/"},
        {"http://1.2.3.4.5/", false, "1.2.3.4.5", "1.2.3.4.5", 80, "/"},
        {"http://1.2.3.x4/", false, "1.2.3.x4", "1.2.3.x4", 80, "/"},
    };
    for (const Case& c : cases) {
        // All cases share the same checks, so the URL is added to each failure message to show
        // which row broke.
        SCOPED_TRACE(c.url);
        const auto t = detail::parse_url(c.url);
        // Fatal, because the lines below dereference the result. A failure here also ends the
        // loop, so later rows are not run.
        ASSERT_TRUE(t);
        EXPECT_EQ(t->tls, c.tls);
        EXPECT_EQ(t->host, c.host);
        EXPECT_EQ(t->name, c.name);
        EXPECT_EQ(t->port, c.port);
        EXPECT_EQ(t->path, c.path);
    }
}

TEST(HttpUrl, RefusesBadSchemesEmptyHostsAndUnsafeBytes) {
    const std::string refused[] = {
        "HTTP://h/",          "Http://h/",
        "ftp://h/",           "h/",
        "http:/h/",           "http://",
        "http:///x",          "http://:8080/x",
        "http://#x",          "http://[]/",
        "http://[::1/",       "http://[::1]x/",
        "http://h/a\r\nX: y", "http://h/a b",
        "http://h/\t",        std::string("http://h/\0x", 11),
        "http://h/\x7f",      "http://h\n/",
        " http://h/",         "http://192.168.1.256/",
        "http://1.2.3.0400/", "http://1.2.3.99999999999999999999/",
    };
    for (const std::string& url : refused) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(detail::parse_url(url));
    }
}

// A URL that could smuggle a header or a second request never reaches the peer.
TEST(HttpUrl, UnsafeUrlSendsNothing) {
    auto server = start_server();
    for (const std::string suffix : {"/a\r\nX-Injected: 1", "/a b", "/a\tb"}) {
        EXPECT_FALSE(get(server->url(suffix)));
    }
    // The text wrapper must refuse in the same way. Here the path would end the first request and
    // start a second one.
    EXPECT_FALSE(http_get_text(server->url("/\r\n\r\nGET /second HTTP/1.1")));
    // Counts connections rather than requests, which shows that the refusal comes before the
    // client connects at all.
    EXPECT_EQ(server->connections(), 0u);
}

// ---- request bytes
// ----------------------------------------------------------------------------------------------

TEST(HttpRequestBytes, GetAndPostHeadsAreExact) {
    auto server = start_server();
    const std::string port = std::to_string(server->port());

    ASSERT_TRUE(get("http://127.0.0.1:" + port + "/a?b=c#frag"));
    // The '+' before the port is accepted when connecting and does not appear in the request. The
    // caller's header lines follow the fixed ones, and Content-Length comes last.
    ASSERT_TRUE(http_request(
        "POST", "http://127.0.0.1:+" + port + "/ctl", std::string("<s:Envelope>\xC3\xA9</s:Envelope>"),
        {"Content-Type: text/xml; charset=\"utf-8\"", "SOAPACTION: \"urn:x#Play\""}, 5s));
    // An empty body is still a body, so the head says "Content-Length: 0". The URL has no path,
    // and the request line gets "/".
    ASSERT_TRUE(http_request("POST", "http://127.0.0.1:" + port, std::string(), {}, 5s));
    // The '/' after the '#' belongs to the fragment, so it does not start a path.
    ASSERT_TRUE(get("http://127.0.0.1:" + port + "#x/y"));

    const auto requests = server->requests();
    // Fatal, because the checks below index the list up to 3.
    ASSERT_EQ(requests.size(), 4u);
    // The Host line never carries the port; a GET carries no Content-Length.
    EXPECT_EQ(requests[0].raw,
              "GET /a?b=c HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Vannodore-Pellax\r\nConnection: "
              "close\r\n\r\n");
    // The length counts bytes, not characters: 12 for the opening tag, 2 for the accented letter
    // and 13 for the closing tag make 27.
    EXPECT_EQ(requests[1].raw,
              "POST /ctl HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Vannodore-Pellax\r\nConnection: close\r\n"
              "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"urn:x#Play\"\r\nContent-Length: "
              "27\r\n\r\n"
              "<s:Envelope>\xC3\xA9</s:Envelope>");
    EXPECT_EQ(requests[2].raw,
              "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Vannodore-Pellax\r\nConnection: close\r\n"
              "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(requests[3].target, "/");
}

TEST(HttpRequestBytes, BracketedIpv6HostWorks) {
    auto server = TestHttpServer::start({.address = "::1"});
    // A machine without an IPv6 loopback cannot run this test, so it is skipped there rather than
    // failed.
    if (!server) GTEST_SKIP() << "no IPv6 loopback here";
    server->set_reply(http_reply(200, "six"));
    const auto response = get(server->url("/v6"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "six");
    // The Host line keeps the brackets, although the address used to connect has none.
    EXPECT_EQ(server->requests().at(0).header("host"), "[::1]");
}

// ---- response parsing
// -------------------------------------------------------------------------------------------

TEST(HttpResponseParsing, StatusLineHeadAndBody) {
    struct Case {
        const char* name;
        std::string answer;
        std::optional<std::uint16_t> status;  // absent: no response
        std::string body;
    };
    // The status is the second blank-separated word of the first line and must fit 16 bits, so
    // 65535 passes and 65536 gives no response. The first word can be anything. The head ends at
    // the first CR LF CR LF; without one there is no response, and a later one stays in the body,
    // as the binary row shows with 19 head bytes and 6 body bytes. Bytes are kept as they came
    // unless a Transfer-Encoding line mentions "chunked", in which case the body is decoded.
    const Case cases[] = {
        {"no reason phrase", "HTTP/1.1 200\r\n\r\nbody", 200, "body"},
        {"reason before status", "HTTP/1.1 OK 200\r\n\r\n", std::nullopt, ""},
        {"status 65535", "HTTP/1.1 65535 X\r\n\r\n", 65535, ""},
        {"status 65536", "HTTP/1.1 65536 X\r\n\r\n", std::nullopt, ""},
        {"plus sign", "HTTP/1.1 +204 X\r\n\r\n", 204, ""},
        {"letters in status", "HTTP/1.1 2OO OK\r\n\r\n", std::nullopt, ""},
        {"blank runs", "  HTTP/1.0 \t 302   Found\r\nLocation: /x\r\n\r\nmoved", 302, "moved"},
        {"protocol not examined", "ICY 200 OK\r\n\r\nstream", 200, "stream"},
        {"status only, one piece", "HTTP/1.1\r\n\r\n", std::nullopt, ""},
        {"no empty line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", std::nullopt, ""},
        {"bare LF line ends", "HTTP/1.1 200 OK\n\nbody", std::nullopt, ""},
        {"empty head", "\r\n\r\nbody", std::nullopt, ""},
        {"nothing at all", "", std::nullopt, ""},
        {"garbage", "\x16\x03\x01 garbage without structure", std::nullopt, ""},
        {"Content-Length not consulted", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", 200, "hello"},
        {"truncated body kept", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", 200, "short"},
        {"binary body", std::string("HTTP/1.1 200 OK\r\n\r\n\0\xff\r\n\r\n", 25), 200,
         std::string("\0\xff\r\n\r\n", 6)},
        {"chunked, odd spelling",
         "HTTP/1.1 200 OK\r\n  TRANSFER-ENCODING \t: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, "hello"},
        {"chunked in a list",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, "hello"},
        {"chunked only in another header",
         "HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n\r\n5\r\nhello", 200, "5\r\nhello"},
    };
    auto server = start_server();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->set_reply(raw(c.answer));
        const auto response = get(server->url());
        // Compares presence first: a row without a status expects no response at all, not a
        // response with an error in it.
        ASSERT_EQ(response.has_value(), c.status.has_value());
        if (!response) continue;
        EXPECT_EQ(response->status, *c.status);
        EXPECT_EQ(response->body, c.body);
    }
}

TEST(HttpResponseParsing, HeadIsTextWithInvalidBytesReplaced) {
    auto server = start_server();
    // A lone 0xE9 is not valid UTF-8, while 0xC3 0xA9 is. The answer holds both, so the test shows
    // that only the invalid byte is replaced.
    server->set_reply(raw("HTTP/1.1 200 OK\r\nX-Name: caf\xE9\r\nServer: a\xC3\xA9\r\n\r\ncaf\xE9"));
    const auto response = get(server->url());
    ASSERT_TRUE(response);
    // The stored head stops before the empty line and has no CR LF at its end.
    EXPECT_EQ(response->head, "HTTP/1.1 200 OK\r\nX-Name: caf" + FFFD + "\r\nServer: a\xC3\xA9");
    EXPECT_EQ(header_value(*response, "X-NAME"), "caf" + FFFD);
    EXPECT_EQ(response->body, "caf\xE9");  // the body stays bytes
    // The text wrapper makes the replacement that http_request leaves undone on the body.
    EXPECT_EQ(http_get_text(server->url()), "caf" + FFFD);
}

// ---- chunked coding and header helpers
// --------------------------------------------------------------------------

TEST(HttpChunked, DecodesLenientlyAndNeverFails) {
    // An input, the bytes decoded from it and the one warning it may cause. Decoding has no error
    // result: it stops at the first thing it cannot use and returns what it has so far.
    struct Case {
        const char* name;
        std::string in;
        std::string out;
        std::string warning;  // empty: none
    };
    // A size is hexadecimal, may have blanks or a '+' around it, and ends at ';' or CR LF. After
    // the data two bytes are skipped unchecked: in "helloXX6" the "XX" is passed over and 6 is the
    // next size. "a" asks for 10 bytes, so with 5 left those are returned with a warning. Sixteen
    // f's still fit 64 bits and count as truncated; one more digit does not fit and ends decoding
    // silently. The "\xff" literal is split because a hex escape would otherwise take in the
    // following 5.
    const Case cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", ""},
        {"extension ignored", "5;ext=1\r\nhello\r\n0\r\n\r\n", "hello", ""},
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", ""},
        {"upper-case hex and blanks", " A \r\n0123456789\r\n0\r\n\r\n", "0123456789", ""},
        {"plus sign", "+5\r\nhello\r\n0\r\n\r\n", "hello", ""},
        {"chunk end not checked", "5\r\nhelloXX6\r\n world\r\n0\r\n\r\n", "hello world", ""},
        {"no final chunk", "5\r\nhello", "hello", ""},
        {"trailers never read", "5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n", "hello", ""},
        {"short chunk", "a\r\nhello", "hello", "http: chunked body truncated (5 of 10 bytes)"},
        {"huge size", "ffffffffffffffff\r\nabc", "abc",
         "http: chunked body truncated (3 of 18446744073709551615 bytes)"},
        {"size over 64 bits", "10000000000000000\r\nabc", "", ""},
        {"not hex", "zz\r\nhello", "", ""},
        {"negative", "-5\r\nhello", "", ""},
        {"empty size", "\r\nhello", "", ""},
        {"size 0 first", "0\r\n\r\n", "", ""},
        {"no CR LF", "5", "", ""},
        {"invalid UTF-8 in size",
         "\xff"
         "5\r\nhello\r\n",
         "", ""},
        {"invalid UTF-8 in extension", "5;\xff\r\nhello\r\n0\r\n\r\n", "hello", ""},
        {"stops after a bad second size", "5\r\nhello\r\nxx\r\nworld\r\n", "hello", ""},
        {"empty", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, so a warning from one row is not counted against the next.
        http_test::WarningCapture warnings;
        EXPECT_EQ(decode_chunked(c.in), c.out);
        if (c.warning.empty()) {
            EXPECT_THAT(warnings.lines(), testing::IsEmpty());
        } else {
            EXPECT_THAT(warnings.lines(), testing::ElementsAre(c.warning));
        }
    }
}

TEST(HttpHeaders, IsChunkedAndHeaderValue) {
    EXPECT_TRUE(is_chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked"));
    // Lines may end in a bare LF here, the name is trimmed and compared without case, and
    // "chunked" counts anywhere in the value, even inside a longer word.
    EXPECT_TRUE(is_chunked("HTTP/1.1 200 OK\nX: 1\n transfer-encoding :xCHUNKEDx"));
    // The word has to stand in the value of Transfer-Encoding itself; another header's name or
    // value does not count.
    EXPECT_FALSE(is_chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nX-Chunked: chunked"));
    // Without a colon the line is not a header.
    EXPECT_FALSE(is_chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding chunked"));
    EXPECT_FALSE(is_chunked(""));

    HttpResponse r;
    r.head =
        "HTTP/1.1 200 OK\r\nContent-Type:  image/jpeg \r\ncontent-type: text/plain\r\nX-Empty:\r\nNoColon\r\n"
        " Spaced Name : v:w ";
    EXPECT_EQ(header_value(r, "CONTENT-TYPE"), "image/jpeg");  // the first one wins
    // A header that is present but empty gives an empty string; std::nullopt is kept for one that
    // is absent.
    EXPECT_EQ(header_value(r, "x-empty"), "");
    // Only the first colon splits the line, so the value keeps its own: "v:w". Blanks around the
    // name and the value in the head are removed.
    EXPECT_EQ(header_value(r, "spaced name"), "v:w");
    EXPECT_EQ(header_value(r, " spaced name"), std::nullopt);  // the wanted name is not trimmed
    EXPECT_EQ(header_value(r, "nocolon"), std::nullopt);
    EXPECT_EQ(header_value(r, "missing"), std::nullopt);
}

// ---- wrappers
// ---------------------------------------------------------------------------------------------------

TEST(HttpWrappers, StatusRangesPerWrapper) {
    auto server = start_server();
    // The path chooses the status: "/404" is answered with status 404 and body "body 404", so one
    // handler serves all the rows.
    server->set_handler([](const pellax_testing::HttpRequest& req) {
        const int status = std::stoi(req.target.substr(1));
        return http_reply(status, "body " + std::to_string(status), {"Content-Type: text/plain"});
    });
    struct Case {
        int status;
        bool text;  // get_text and probe: 200..399
        bool two;   // post_text, get_typed, get_bytes: 200..299
    };
    // The rows lie around the edges of both ranges. 302 and 399 separate the wrappers that accept
    // a redirect status from those that want 2xx only.
    const Case cases[] = {{199, false, false}, {200, true, true},   {299, true, true},  {302, true, false},
                          {399, true, false},  {404, false, false}, {500, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string url = server->url("/" + std::to_string(c.status));
        const std::string body = "body " + std::to_string(c.status);
        EXPECT_EQ(http_get_text(url), c.text ? std::optional(body) : std::nullopt);
        EXPECT_EQ(http_probe(url), c.text);
        EXPECT_EQ(http_post_text(url, "x", {}, 5s), c.two ? std::optional(body) : std::nullopt);
        const auto typed = http_get_typed(url, 5s);
        EXPECT_EQ(typed,
                  c.two ? std::optional(std::make_pair(body, std::string("text/plain"))) : std::nullopt);
        const BytesOrError bytes = http_get_bytes(url);
        EXPECT_EQ(bytes.bytes, c.two ? std::optional(body) : std::nullopt);
        // The error text is empty on success and names the status on refusal, for example "HTTP
        // 404". It is not the text used when no response came at all.
        EXPECT_EQ(bytes.error, c.two ? "" : "HTTP " + std::to_string(c.status));
        // http_request itself answers every status.
        const auto response = get(url);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
    }
}

TEST(HttpWrappers, ContentTypeOfGetTyped) {
    auto server = start_server();
    // An empty Content-Type is passed on as an empty string. The fallback
    // "application/octet-stream" is used only when the header is absent, as in the next reply.
    server->set_reply(http_reply(200, "img", {"Content-Type:"}));
    EXPECT_EQ(http_get_typed(server->url(), 5s), std::make_pair(std::string("img"), std::string()));
    server->set_reply(http_reply(200, "img"));
    EXPECT_EQ(http_get_typed(server->url(), 5s),
              std::make_pair(std::string("img"), std::string("application/octet-stream")));
    server->set_reply(http_reply(200, "img", {"content-type:  image/png "}));
    EXPECT_EQ(http_get_typed(server->url(), 5s),
              std::make_pair(std::string("img"), std::string("image/png")));
}

TEST(HttpWrappers, NoResponseGivesTheirFailureValues) {
    const std::string url = "http://127.0.0.1:" + std::to_string(http_test::closed_port()) + "/";
    EXPECT_EQ(http_get_bytes(url).error, "download failed");
    EXPECT_FALSE(http_get_bytes(url).bytes);
    EXPECT_FALSE(http_get_text(url));
    EXPECT_FALSE(http_post_text(url, "x", {}, 5s));
    EXPECT_FALSE(http_get_typed(url, 5s));
    EXPECT_FALSE(http_probe(url));
    // A URL that is refused before connecting gives the same error text as a connection that
    // failed.
    EXPECT_EQ(http_get_bytes("ftp://127.0.0.1/").error, "download failed");
}

// ---- reading
// ----------------------------------------------------------------------------------------------------

// The answer counts as complete at end of stream or when a read waits longer than the time-out; a time-out is
// no error.
TEST(HttpReading, TimeOutEndsReadingWithWhatArrived) {
    auto server = start_server();

    // Complete answer, connection kept open: returned after one read time-out.
    server->set_reply(raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Reply::End::keep_open));
    const auto start = std::chrono::steady_clock::now();
    auto response = get(server->url(), 300ms);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "hello");
    // 250 ms rather than 300 ms leaves room for timer inaccuracy while still showing that the call
    // waited.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

    // Trickling faster than the time-out: everything arrives.
    Reply trickle = raw("HTTP/1.1 200 OK\r\n\r\n0123456789abcdef");
    // The 35 bytes go out in 12 pieces with 30 ms between them. Each wait is far below 3 s, and
    // the time-out applies to a single read, so it never fires.
    trickle.piece = 3;
    trickle.pause = 30ms;
    server->set_reply(trickle);
    response = get(server->url(), 3s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "0123456789abcdef");

    // A stall longer than the time-out ends the reading: the part before it is the answer.
    Reply stall = raw("HTTP/1.1 200 OK\r\n\r\nfirst-half|second-half");
    // The first piece is 19 head bytes plus 11 body bytes and so ends exactly at the '|'. The 3 s
    // pause after it is longer than the 200 ms time-out.
    stall.piece = std::string("HTTP/1.1 200 OK\r\n\r\nfirst-half|").size();
    stall.pause = 3s;
    server->set_reply(stall);
    response = get(server->url(), 200ms);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "first-half|");

    // A stall inside the head: no empty line yet, so no response.
    Reply head_stall = raw("HTTP/1.1 200 OK\r\nX: 1\r\n\r\n");
    // Ten bytes reach only as far as "HTTP/1.1 2", so the reader has neither a whole status line
    // nor the empty line when it gives up.
    head_stall.piece = 10;
    head_stall.pause = 3s;
    server->set_reply(head_stall);
    EXPECT_FALSE(get(server->url(), 200ms));
}

// The kernel reads a zero socket time-out as "none": a zero or negative read time-out must still end the
// wait.
TEST(HttpReading, ZeroTimeOutNeverWaitsForever) {
    auto server = start_server();
    // The peer sends no end of stream after the answer, so the read time-out alone can end these
    // calls.
    server->set_reply(raw("HTTP/1.1 200 OK\r\n\r\nkept open", Reply::End::keep_open));
    for (const std::chrono::nanoseconds timeout :
         {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5s)}) {
        auto call = std::async(std::launch::async, [&] { return get(server->url(), timeout); });
        EXPECT_EQ(call.wait_for(pellax_testing::scaled(20s)), std::future_status::ready);
    }
    server->stop();  // frees a call that hangs, so that a failure is reported rather than waited out
}

// Each read waits at most the read time-out, but a peer that sends a byte just inside it every time must not
// hold the call for ever: the whole call ends at its deadline, and then has no response.
TEST(HttpLimits, ATrickleEndsAtTheDeadline) {
    auto server = start_server();
    Reply trickle = raw("HTTP/1.1 200 OK\r\n\r\n" + std::string(400, 'x'));  // 40 s at 1 byte per 100 ms
    // One byte every 100 ms arrives well inside the 300 ms read time-out, so that time-out never
    // ends the call and only the limits can.
    trickle.piece = 1;
    trickle.pause = 100ms;
    server->set_reply(trickle);

    struct Case {
        const char* what;
        // Absent means that the call passes no limits and gets the default ones.
        std::optional<Limits> limits;
        std::chrono::nanoseconds bound;
    };
    // The second row sets only a total time. The third sets no total, only a floor on progress;
    // the trickle brings about 4 bytes in 400 ms, far below the 100 required.
    const Case cases[] = {
        {"default: connect, write and two read time-outs", std::nullopt,
         exchange_limits(300ms).total + pellax_testing::scaled(2s)},
        {"an explicit total", Limits{1s, {}, 0}, 1s + pellax_testing::scaled(2s)},
        {"a floor of 100 bytes in every 400 ms", Limits{{}, 400ms, 100}, pellax_testing::scaled(3s)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        const auto response = c.limits
                                  ? http_request("GET", server->url(), std::nullopt, {}, 300ms, *c.limits)
                                  : get(server->url(), 300ms);
        EXPECT_FALSE(response);
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.bound);
    }
}

// A floor on progress instead of a deadline: an answer that takes long but keeps coming completes.
TEST(HttpLimits, ASteadyAnswerAboveTheFloorCompletes) {
    auto server = start_server();
    const std::string body(600, 'y');
    Reply steady = raw("HTTP/1.1 200 OK\r\n\r\n" + body);  // about 1.9 s: 30 bytes every 50 ms
    steady.piece = 30;
    steady.pause = 50ms;
    server->set_reply(steady);
    // 30 bytes every 50 ms is about 240 bytes in 400 ms, above the floor of 100. With no total
    // set, the length of the whole answer does not matter.
    const auto floor = http_request("GET", server->url(), std::nullopt, {}, 300ms, Limits{{}, 400ms, 100});
    ASSERT_TRUE(floor);
    EXPECT_EQ(floor->body, body);
    EXPECT_FALSE(http_request("GET", server->url(), std::nullopt, {}, 300ms, Limits{1s, {}, 0}));
}

// A read error other than a time-out (here a reset before any byte) gives no response.
TEST(HttpReading, ResetBeforeAnswerFails) {
    auto server = start_server();
    Reply reset = raw("", Reply::End::reset);
    reset.delay = 50ms;
    server->set_reply(reset);
    EXPECT_FALSE(get(server->url()));
}

TEST(HttpReading, BodyCapCountsHeadAndBody) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    auto server = start_server();
    http_test::WarningCapture warnings;

    Reply exact = raw(head);
    // The cap covers head and body together, so the body may hold 134217728 - 19 = 134217709
    // bytes. Exactly the cap is accepted without a warning.
    exact.filler = BODY_CAP - head.size();
    server->set_reply(exact);
    auto response = get(server->url("/exact"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body.size(), BODY_CAP - head.size());
    EXPECT_THAT(warnings.lines(), testing::IsEmpty());
    // Frees the first body of nearly 128 MiB before the next one is fetched.
    response.reset();

    Reply over = exact;
    // One byte over the cap gives no response instead of a shortened body, and a single warning
    // that names the URL.
    over.filler += 1;
    server->set_reply(over);
    const std::string url = server->url("/over");
    EXPECT_FALSE(get(url));
    EXPECT_THAT(warnings.lines(),
                testing::ElementsAre("http: " + url + " exceeded the 134217728-byte body cap; refusing it"));
}

// ---- connecting
// -------------------------------------------------------------------------------------------------

TEST(HttpConnect, ClosedPortFailsAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(get("http://127.0.0.1:" + std::to_string(http_test::closed_port()) + "/"));
    // A closed loopback port refuses the connection straight away, so the call should not run into
    // the connect time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, pellax_testing::scaled(2s));
}

// A leading zero never makes a part octal: 127.000.000.010 is 127.0.0.10 (read as octal it would be
// 127.0.0.8, where nothing listens).
TEST(HttpConnect, DottedQuadWithLeadingZerosIsDecimal) {
    auto server = TestHttpServer::start({.address = "127.0.0.10"});
    ASSERT_TRUE(server);
    server->set_reply(http_reply(200, "ten"));
    const auto response = get("http://127.000.000.010:" + std::to_string(server->port()) + "/");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "ten");
    // Only the address used to connect is normalised; the Host line keeps the zeros as the caller
    // wrote them.
    EXPECT_EQ(server->requests().at(0).header("Host"), "127.000.000.010");
}

// Brackets hold only a numeric IPv6 address; nothing in them goes to name resolution.
TEST(HttpConnect, BracketsHoldOnlyAnAddress) {
    EXPECT_FALSE(get("http://[not-an-address]/"));
    // Even a valid IPv4 address is refused inside brackets.
    EXPECT_FALSE(get("http://[127.0.0.1]/"));
}

// Writes go out with MSG_NOSIGNAL (plain) and through a BIO of our own (TLS): a peer that is gone never
// raises SIGPIPE, which would end the whole program.
TEST(HttpConnect, WritingToAVanishedPeerRaisesNoSigpipe) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        int sv[2];
        // A connected pair with one end closed stands for a peer that has gone: a write to the
        // other end fails with EPIPE and by default also raises SIGPIPE. The signal would end the
        // test program, so getting through both rounds is part of the check.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ::close(sv[1]);
        // Takes over the descriptor, which is why the test closes only the other end itself.
        detail::UniqueFd fd(sv[0]);
        detail::Pace pace(1s, {});
        if (tls) {
            // The TLS stream shakes hands while it is being made, so the failure shows in its
            // creation. The plain stream sends nothing until write_all, so there the write reports
            // it.
            EXPECT_FALSE(
                detail::tls_stream(std::move(fd), "localhost", pace));  // the ClientHello write fails
        } else {
            EXPECT_FALSE(detail::plain_stream(std::move(fd), pace)->write_all("GET / HTTP/1.1\r\n\r\n"));
        }
    }
}

// A listener whose accept queue is full drops new SYNs: the connect time-out (2.5 s) must end the attempt.
TEST(HttpConnect, ConnectTimesOut) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel pick a free one at bind; getsockname then reads the
    // chosen port back into the same structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With a backlog of 0, Linux still queues one finished connection. Nothing here calls accept,
    // so the filler socket below keeps that place for the whole test.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // fills the queue

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the attempt waited instead of being refused. It sits below 2.5 s
    // to allow for timing differences.
    EXPECT_GE(elapsed, 2s);
    EXPECT_LT(elapsed, pellax_testing::scaled(30s));
    ::close(filler);
    ::close(listener);
}

// The client keeps no state: many threads at once each get their own answer.
TEST(HttpConcurrency, ParallelRequestsGetTheirOwnAnswers) {
    auto server = start_server();
    // Echoes the path, so each answer shows which request it belongs to and a mix-up between
    // threads would be noticed.
    server->set_handler([](const pellax_testing::HttpRequest& req) { return http_reply(200, req.target); });
    std::atomic<int> good{0};
    {
        // The vector lives in an inner scope because the jthread destructors join: all the threads
        // have finished before the counter is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            // t is captured by value because the loop changes it while the threads run; the server
            // and the counter outlive the threads and are taken by reference.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 5; ++i) {
                    const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                    // A failed request gives std::nullopt, which never equals a string, so
                    // failures and wrong answers both lower the count.
                    if (http_get_text(server->url(path)) == path) ++good;
                }
            });
        }
    }
    // 8 threads with 5 requests each make 40.
    EXPECT_EQ(good.load(), 40);
}

}  // namespace
