#include "pellax_core/update.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "pellax_core/http.hpp"
#include "pellax_core/log.hpp"
#include "pellax_testing/tls_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pellax_core::update;
using pellax_testing::http_reply;
using pellax_testing::Reply;
using pellax_testing::TestHttpServer;
using pellax_testing::TestPki;

const std::string DEFAULT_URL = "https://example.invalid/updates/pellax/Vannodore_Pellax_Setup.deb";
const std::string INSTALLER = std::string("!<arch>\ndebian-binary\n") + std::string(5000, '\x7f') + "\0end";

std::string sha256_of(const std::string& bytes) {
    unsigned char md[32];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

Reply reset_reply(bool read_request) {
    Reply r;
    r.end = Reply::End::reset;
    r.read_request = read_request;
    return r;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One HTTPS server with the test CA, TMPDIR pointed at a folder of the test's own so that what a download
// leaves behind can be seen. The folder goes with the fixture, so TMPDIR is put back for the next test.
class UpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
        pki_ = TestPki::create();
        ASSERT_TRUE(pki_);
        pki_->trust_in_process();
        tmp_ = pki_->dir() / "tmp";
        fs::create_directories(tmp_);
        ::setenv("TMPDIR", tmp_.c_str(), 1);  // before any server thread starts
        server_ = TestHttpServer::start({.tls = pki_->localhost()});
        ASSERT_TRUE(server_);
    }

    void TearDown() override {
        server_.reset();
        if (saved_tmpdir_)
            ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    // Everything a download left in the temporary folder.
    std::vector<fs::path> left_behind() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(tmp_)) out.push_back(e.path());
        return out;
    }

    std::optional<std::string> saved_tmpdir_;
    std::unique_ptr<TestPki> pki_;
    fs::path tmp_;
    std::unique_ptr<TestHttpServer> server_;
};

TEST_F(UpdateTest, VersionFileBecomesUpdateInfo) {
    const std::string digest = sha256_of(INSTALLER);
    struct Case {
        const char* what;
        Reply reply;
        bool available;
        std::string latest, url, sha256;
    };
    const Case cases[] = {
        {"newer, empty url line", http_reply(200, "35.1001\n\n" + digest + "\n"), true, "35.1001",
         DEFAULT_URL, digest},
        {"newer, CR LF lines", http_reply(200, "35.1001\r\n\r\n" + digest + "\r\n"), true, "35.1001",
         DEFAULT_URL, digest},
        {"equal, one line", http_reply(200, "35.0924"), false, "35.0924", DEFAULT_URL, ""},
        {"equal in the three-part form", http_reply(200, "35.9.24\nhttps://h/x.deb\nab"), false, "35.9.24",
         "https://h/x.deb", "ab"},
        {"older, all lines, blanks trimmed, extra lines ignored",
         http_reply(200, " 35.0923 \n https://h/Setup.deb \n " + digest + " \nmore\n"), false, "35.0923",
         "https://h/Setup.deb", digest},
        {"no version text (an HTML page behind a redirect)",
         http_reply(302, "<html>moved</html>\nx", {"Location: /elsewhere"}), false, "<html>moved</html>", "x",
         ""},
        {"empty file", http_reply(200, ""), false, "", DEFAULT_URL, ""},
        {"404", http_reply(404, "35.9999\n"), false, "", DEFAULT_URL, ""},
        {"server error", http_reply(500, "35.9999\n"), false, "", DEFAULT_URL, ""},
        {"connection reset before an answer", reset_reply(false), false, "", DEFAULT_URL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_->set_reply(c.reply);
        UpdateInfo info = fetch_update_info(server_->url("/updates/pellax/linux_version.txt"), DEFAULT_URL);
        EXPECT_EQ(info.available, c.available);
        EXPECT_EQ(info.current, "35.0924");
        EXPECT_EQ(info.latest, c.latest);
        EXPECT_EQ(info.url, c.url);
        EXPECT_EQ(info.sha256, c.sha256);
    }
}

TEST_F(UpdateTest, SlowVersionFileStillCounts) {
    Reply slow = http_reply(200, "35.1001\n\nabc\n");
    slow.delay = std::chrono::milliseconds(300);
    slow.piece = 3;
    slow.pause = std::chrono::milliseconds(40);
    server_->set_reply(slow);
    UpdateInfo info = fetch_update_info(server_->url("/v.txt"), DEFAULT_URL);
    EXPECT_TRUE(info.available);
    EXPECT_EQ(info.sha256, "abc");
}

TEST_F(UpdateTest, CheckUpdateAsksForTheLinuxVersionFileUnderTheBase) {
    server_->set_reply(http_reply(200, "35.1001\n"));
    UpdateInfo info = check_update(server_->url("/updates/pellax"));  // the '/' between is added
    EXPECT_TRUE(info.available);
    EXPECT_EQ(info.url, server_->url("/updates/pellax/Vannodore_Pellax_Setup.deb"));
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests()[0].target, "/updates/pellax/linux_version.txt");
}

TEST_F(UpdateTest, UntrustedServerReadsAsNoVersionFile) {
    auto rogue = TestHttpServer::start({.tls = pki_->untrusted()});
    ASSERT_TRUE(rogue);
    rogue->set_reply(http_reply(200, "99.0.0\nhttps://evil/x.deb\n" + sha256_of(INSTALLER)));
    UpdateInfo info = fetch_update_info(rogue->url("/linux_version.txt"), DEFAULT_URL);
    EXPECT_FALSE(info.available);
    EXPECT_EQ(info.latest, "");
    EXPECT_EQ(info.url, DEFAULT_URL);

    DownloadResult r = download_update(rogue->url("/x.deb"), sha256_of(INSTALLER));
    EXPECT_EQ(r.error, "download failed");
    EXPECT_TRUE(left_behind().empty());
}

TEST(UpdateInfoJson, FieldsInOrder) {
    UpdateInfo info{true, "35.0924", "35.1001", "https://h/x.deb", "ab"};
    EXPECT_EQ(
        to_json(info).dump(),
        R"({"available":true,"current":"35.0924","latest":"35.1001","url":"https://h/x.deb","sha256":"ab"})");
}

TEST_F(UpdateTest, MatchingDigestSavesInstallerInPrivateFolder) {
    server_->set_reply(http_reply(200, INSTALLER));
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    auto logger = pellax_core::log::logger("pellax_core::update");
    logger->sinks().push_back(sink);
    logger->set_level(spdlog::level::info);

    const std::string digest = sha256_of(INSTALLER);
    DownloadResult r =
        download_update(server_->url("/updates/pellax/Setup.deb"), "  " + upper(digest) + "\n");
    logger->sinks().pop_back();
    logger->set_level(spdlog::level::off);

    ASSERT_TRUE(r.path) << r.error;
    EXPECT_EQ(r.path->filename(), "Setup.deb");
    EXPECT_EQ(read_file(*r.path), INSTALLER);
    EXPECT_NE(log.str().find("update checksum verified (" + digest + ")"), std::string::npos) << log.str();

    // A folder of its own under the temporary folder, readable by nobody else, holding a plain file.
    const fs::path folder = r.path->parent_path();
    EXPECT_EQ(folder.parent_path(), tmp_);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(r.path->c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);

    // A second download of the same installer gets a fresh folder; the first file stays intact.
    DownloadResult again = download_update(server_->url("/updates/pellax/Setup.deb"), digest);
    ASSERT_TRUE(again.path) << again.error;
    EXPECT_NE(again.path->parent_path(), folder);
    EXPECT_EQ(read_file(*again.path), INSTALLER);
    EXPECT_EQ(read_file(*r.path), INSTALLER);
}

TEST_F(UpdateTest, UnusableNameFallsBackToDefault) {
    server_->set_reply(http_reply(200, INSTALLER));
    DownloadResult r = download_update(server_->url("/get?id=5"), sha256_of(INSTALLER));
    ASSERT_TRUE(r.path) << r.error;
    EXPECT_EQ(r.path->filename(), "Vannodore_Pellax_Update.deb");
    EXPECT_EQ(server_->requests().back().target, "/get?id=5");
}

TEST_F(UpdateTest, DownloadFailuresKeepNothing) {
    const std::string digest = sha256_of(INSTALLER);
    const std::string wrong = sha256_of(INSTALLER + "tampered");
    const std::string no_digest = "update has no SHA-256 in version.txt \u2014 integrity not verified";
    auto dead = TestHttpServer::start({.tls = pki_->localhost()});
    ASSERT_TRUE(dead);
    const std::string dead_url = dead->url("/Setup.deb");
    dead.reset();  // nothing listens there any more

    struct Case {
        const char* what;
        std::string target;  // a path on this case's own server, or a whole URL
        std::string digest;
        Reply reply;
        std::string error;
        std::size_t connections;  // how many the server saw
    };
    const Case cases[] = {
        {"wrong digest", "/Setup.deb", " " + upper(wrong) + " ", http_reply(200, INSTALLER),
         "checksum mismatch: expected " + upper(wrong) + ", got " + digest, 1},
        {"digest of another length", "/Setup.deb", digest + "0", http_reply(200, INSTALLER),
         "checksum mismatch: expected " + digest + "0, got " + digest, 1},
        {"404", "/Setup.deb", digest, http_reply(404, "not here"), "HTTP 404", 1},
        {"302 is no installer", "/Setup.deb", digest, http_reply(302, "", {"Location: /x"}), "HTTP 302", 1},
        {"connection reset", "/Setup.deb", digest, reset_reply(true), "download failed", 1},
        {"no digest", "/Setup.deb", "", http_reply(200, INSTALLER), no_digest, 0},
        {"blank digest", "/Setup.deb", " \t\r\n", http_reply(200, INSTALLER), no_digest, 0},
        {"not http(s)", "ftp://127.0.0.1/Setup.deb", digest, http_reply(200, INSTALLER),
         "update URL must be http(s)://", 0},
        {"upper-case scheme", "HTTPS://127.0.0.1/Setup.deb", digest, http_reply(200, INSTALLER),
         "update URL must be http(s)://", 0},
        {"nobody listening", dead_url, digest, http_reply(200, INSTALLER), "download failed", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = TestHttpServer::start({.tls = pki_->localhost()});
        ASSERT_TRUE(server);
        server->set_reply(c.reply);
        const std::string url = c.target.front() == '/' ? server->url(c.target) : c.target;
        DownloadResult r = download_update(url, c.digest);
        EXPECT_FALSE(r.path);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(server->connections(), c.connections);
        EXPECT_TRUE(left_behind().empty());
    }
}

TEST_F(UpdateTest, UnwritableTemporaryFolderGivesSystemText) {
    server_->set_reply(http_reply(200, INSTALLER));
    ::setenv("TMPDIR", (tmp_ / "missing").c_str(), 1);
    DownloadResult r = download_update(server_->url("/Setup.deb"), sha256_of(INSTALLER));
    EXPECT_FALSE(r.path);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(r.error.find("checksum"), std::string::npos) << r.error;
    EXPECT_TRUE(left_behind().empty());
}

TEST(InstallerFileName, LastSegmentOrFallback) {
    struct Case {
        const char* url;
        const char* name;
    };
    const Case cases[] = {
        {"https://h/updates/pellax/Setup.deb", "Setup.deb"},
        {"https://h/updates/pellax/Setup.exe#x", "Setup.exe#x"},
        {"https://h/updates/pellax/", "Vannodore_Pellax_Update.deb"},
        {"https://h/get?id=5", "Vannodore_Pellax_Update.deb"},
        {"https://h/a/b\\c.deb", "Vannodore_Pellax_Update.deb"},
        {"https://h/a/c:d.deb", "Vannodore_Pellax_Update.deb"},
        {"https://h/a/..", "Vannodore_Pellax_Update.deb"},
        {"https://h/a/.", "Vannodore_Pellax_Update.deb"},
        {"https://h/a/...deb", "...deb"},
        {"https://host", "host"},
        {"https://host:8443", "Vannodore_Pellax_Update.deb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(installer_file_name(c.url), c.name);
    }
}

// 128 MiB and more over TLS: too slow for the sanitizer runs, so it runs only as its own test labelled
// "long".
TEST_F(UpdateTest, DISABLED_HugeAnswersAreRefused) {
    Reply huge = http_reply(200, "35.1001\n\n", {}, false);
    huge.filler = pellax_core::http::BODY_CAP;  // with the head, past the cap
    server_->set_reply(huge);
    UpdateInfo info = fetch_update_info(server_->url("/linux_version.txt"), DEFAULT_URL);
    EXPECT_FALSE(info.available);
    EXPECT_EQ(info.latest, "");

    DownloadResult r = download_update(server_->url("/Setup.deb"), sha256_of(INSTALLER));
    EXPECT_EQ(r.error, "download failed");
    EXPECT_TRUE(left_behind().empty());
}

}  // namespace
