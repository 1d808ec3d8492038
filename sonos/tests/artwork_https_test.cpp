// Cover art named by an absolute https URL: fetched from its own host over TLS, refused from an untrusted
// one. (A file of its own: the TLS fixture and the speaker simulator both name a Request.)
#include <gtest/gtest.h>

#include "pellax_sonos/artwork.hpp"
#include "pellax_testing/tls_fixture.hpp"

namespace pellax_sonos::device {
namespace {

TEST(FetchHttpsTest, AbsoluteKeysAreFetchedFromTheirHostOverTls) {
    auto pki = pellax_testing::TestPki::create();
    ASSERT_TRUE(pki);
    pki->trust_in_process();
    auto server = pellax_testing::TestHttpServer::start({.tls = pki->localhost()});
    ASSERT_TRUE(server);
    server->set_reply(pellax_testing::http_reply(200, "GIF89a", {"Content-Type: image/gif"}));
    EXPECT_EQ(fetch_artwork("10.255.255.1", server->url("/logo.gif")), "data:image/gif;base64,R0lGODlh");
    EXPECT_EQ(server->requests().at(0).target, "/logo.gif");

    auto untrusted = pellax_testing::TestHttpServer::start({.tls = pki->untrusted()});
    ASSERT_TRUE(untrusted);
    untrusted->set_reply(pellax_testing::http_reply(200, "GIF89a", {"Content-Type: image/gif"}));
    EXPECT_EQ(fetch_artwork("10.255.255.1", untrusted->url("/logo.gif")), std::nullopt);
}

}  // namespace
}  // namespace pellax_sonos::device
