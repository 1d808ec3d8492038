/*
 * Checks how the maker settings are loaded from maker.json and what is said when that file cannot
 * be used. The fixture points the ProgramData variable at a temporary folder, the tests put a file
 * there with write(), and load() returns the settings together with an error and a notice. A fault
 * in the file brings back the built-in settings as a whole, while retired keys just produce a
 * notice. The start-up report is tested on the exact text it prints.
 */
#include "pellax_core/maker.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace pellax_core::maker;

// Put into the test files as the password, so that a search for it shows whether an error message
// repeats values from the file.
const std::string SECRET = "hunter2-Secr3t";

class MakerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
        char tmpl[] = "/tmp/pellax-maker-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("ProgramData", root_.c_str(), 1);
        // Has to match the folder that load() looks in below ProgramData; otherwise the tests
        // would see an absent file and get the defaults.
        dir_ = root_ / "Tessaverde" / "Vannodore" / "Pellax";
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Replaces any earlier content. The temporary stream is closed at the end of the statement, so
    // the text is complete on disk before load() runs.
    void write(const std::string& text) { std::ofstream(dir_ / "maker.json", std::ios::binary) << text; }

    fs::path root_, dir_;
};

TEST_F(MakerTest, DefaultsWhenNoFile) {
    LoadResult r = load();
    // An absent file is a normal state and not an error.
    EXPECT_EQ(r.error, "");
    const MakerSettings d = defaults();
    EXPECT_EQ(r.settings.update_base_url, d.update_base_url);
    // rfind with position 0 can match at the start alone, so this tests for the prefix.
    EXPECT_EQ(d.update_base_url.rfind("https://", 0), 0u);
    for (const std::string* address :
         {&d.update_base_url, &d.mail_relay, &d.feedback_mailbox}) {
        SCOPED_TRACE(*address);
        EXPECT_NE(address->find("vannodore.example"), std::string::npos);
    }
    EXPECT_EQ(d.mail_user, "");  // no built-in account
    EXPECT_EQ(d.mail_password, "");
}

TEST_F(MakerTest, FileOverridesWhatItNames) {
    write(R"({"mailRelay": "127.0.0.1:2465", "mailUser": "fb-user1", "mailPassword": ")" + SECRET + R"(",
              "feedbackMailbox": "fb@lab.example", "updateBaseUrl": "https://127.0.0.1:8443/u/"})");
    LoadResult r = load();
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.settings.mail_relay, "127.0.0.1:2465");
    EXPECT_EQ(r.settings.mail_user, "fb-user1");
    EXPECT_EQ(r.settings.mail_password, SECRET);
    EXPECT_EQ(r.settings.feedback_mailbox, "fb@lab.example");
    EXPECT_EQ(r.settings.update_base_url, "https://127.0.0.1:8443/u/");
}

TEST_F(MakerTest, FaultyFileIsIgnoredWholeAndNamedWithoutItsValues) {
    struct Case {
        const char* what;
        std::string text;
        const char* reason;
    };
    // A valid member put into nearly every case, so each file has a secret that could leak and a
    // good value that must still be dropped.
    const std::string pw = R"("mailPassword": ")" + SECRET + R"(")";
    // In the array case, substr cuts off the key and leaves ["hunter2-Secr3t"], which is valid
    // JSON but no object. In the last case, \r\n stands in a raw string, so the JSON parser is
    // what turns it into control characters.
    const Case cases[] = {
        {"not JSON", "{" + pw + ", oops}", "not valid JSON"},
        {"empty", "", "not valid JSON"},
        {"not an object", "[" + pw.substr(pw.find(':') + 2) + "]", "not a JSON object"},
        {"unknown key (a typo)", "{" + pw + R"(, "mailPasword": "x"})", "unknown key \"mailPasword\""},
        {"not a text", "{" + pw + R"(, "mailUser": 7})", "mailUser must be a text"},
        {"null", "{" + pw + R"(, "updateBaseUrl": null})", "updateBaseUrl must be a text"},
        {"plain http update base", "{" + pw + R"(, "updateBaseUrl": "http://u.example/"})",
         "updateBaseUrl must be an https:// URL"},
        // Only the exact retired names are skipped.
        {"a retired key in other letters", "{" + pw + R"(, "NewsUrl": "https://n.example/"})",
         "unknown key \"NewsUrl\""},
        {"relay with a path", "{" + pw + R"(, "mailRelay": "smtp.example/x"})",
         "mailRelay must be host or host:port"},
        {"mailbox without domain", "{" + pw + R"(, "feedbackMailbox": "feedback"})",
         "feedbackMailbox is not a valid e-mail address"},
        {"line break in the user", "{" + pw + R"(, "mailUser": "a\r\nb"})",
         "mailUser holds a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(c.text);
        LoadResult r = load();
        EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
        EXPECT_NE(r.error.find("maker.json"), std::string::npos) << r.error;
        EXPECT_EQ(r.error.find(SECRET), std::string::npos) << r.error;
        // The password itself was well formed in most cases; its absence shows that a fault
        // elsewhere discards the whole file.
        EXPECT_EQ(r.settings.mail_password, "");
        EXPECT_EQ(r.settings.mail_relay, defaults().mail_relay);
    }
}

// A file of an earlier version may still name the news page and the web site, which are the page's now:
// those keys are skipped and the rest of the file counts; a key that never was one still refuses the file.
TEST_F(MakerTest, RetiredKeysAreSkippedAndTheRestIsUsed) {
    struct Case {
        const char* what;
        std::string text;
        std::string notice;  // after the path
        std::string error;   // part of it; empty: the file is used
    };
    const std::string account = R"("mailUser": "fb-user1", "mailPassword": ")" + SECRET + R"(")";
    // The case "both" names webSiteUrl first in the file, yet the notice lists newsUrl first: its
    // order does not follow the file. A null value is accepted for a retired key, though it is a
    // type error for a current one.
    const Case cases[] = {
        {"news page", "{" + account + R"(, "newsUrl": "https://n.example/"})",
         ": newsUrl no longer used; skipped", ""},
        {"both", "{" + account + R"(, "webSiteUrl": "https://w.example/", "newsUrl": "https://n.example/"})",
         ": newsUrl, webSiteUrl no longer used; skipped", ""},
        {"whatever their value", "{" + account + R"(, "webSiteUrl": null})",
         ": webSiteUrl no longer used; skipped", ""},
        {"beside a key that never was one",
         "{" + account + R"(, "newsUrl": "https://n.example/", "news": "x"})", "", "unknown key \"news\""},
    };
    const std::string path = (dir_ / "maker.json").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(c.text);
        LoadResult r = load();
        if (c.error.empty()) {
            EXPECT_EQ(r.error, "");
            EXPECT_EQ(r.notice, path + c.notice);
            EXPECT_EQ(r.settings.mail_user, "fb-user1");
            EXPECT_EQ(r.settings.mail_password, SECRET);
        } else {
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
            // A refused file gives no notice, even though this one also names the retired newsUrl.
            EXPECT_EQ(r.notice, "");
            EXPECT_EQ(r.settings.mail_password, "");
        }
        // No case names a relay, so the built-in one is expected whether the file was used or
        // refused.
        EXPECT_EQ(r.settings.mail_relay, defaults().mail_relay);
    }
}

// Start-up says once why maker.json is not used, or which retired keys it skipped; a good or absent file
// says nothing.
TEST_F(MakerTest, StartUpReportsAFaultyFileOnOneLine) {
    struct Case {
        const char* what;
        // nullopt means that no file is written, which differs from an empty file: that one is
        // invalid JSON.
        std::optional<std::string> file;
        std::string line;
    };
    const std::string path = (dir_ / "maker.json").string();
    const Case cases[] = {
        {"absent", std::nullopt, ""},
        {"good", R"({"mailUser": "fb-user1"})", ""},
        {"faulty", R"({"mailPassword": ")" + SECRET + R"(", "mailUser": 7})",
         "pellax: " + path + ": mailUser must be a text; the built-in maker settings are used\n"},
        {"older", R"({"mailUser": "fb-user1", "newsUrl": "https://n.example/"})",
         "pellax: " + path + ": newsUrl no longer used; skipped\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one folder, so the file of the round before has to go; removing an
        // absent file is no error.
        fs::remove(dir_ / "maker.json");
        if (c.file) write(*c.file);
        char* text = nullptr;
        std::size_t size = 0;
        std::FILE* out = ::open_memstream(&text, &size);
        ASSERT_NE(out, nullptr);
        report_load_error(out);
        // The stream must be closed before text and size are read, because they are brought up to
        // date on a flush or close.
        std::fclose(out);
        // Compares the whole output, so an extra line, or any output for a good or absent file,
        // fails the test.
        EXPECT_EQ(std::string(text, size), c.line);
        // open_memstream allocates the buffer with malloc and leaves it to the caller to free.
        std::free(text);
    }
}

TEST_F(MakerTest, OnlyRegularFilesOfSensibleSizeAreRead) {
    {
        SCOPED_TRACE("a FIFO must not block");
        // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
        // plain open would hang the test instead of failing it.
        ASSERT_EQ(::mkfifo((dir_ / "maker.json").c_str(), 0600), 0);
        LoadResult r = load();
        EXPECT_NE(r.error.find("not a regular file"), std::string::npos) << r.error;
        // Frees the name, since the next block makes a folder called maker.json.
        fs::remove(dir_ / "maker.json");
    }
    {
        SCOPED_TRACE("a folder");
        fs::create_directory(dir_ / "maker.json");
        LoadResult r = load();
        EXPECT_NE(r.error.find("not a regular file"), std::string::npos) << r.error;
        fs::remove(dir_ / "maker.json");
    }
    {
        SCOPED_TRACE("too large");
        // Valid JSON with an https address, so the size of just over 70000 bytes is the one reason
        // to refuse it.
        write("{\"updateBaseUrl\": \"https://n.example/" + std::string(70000, 'a') + "\"}");
        LoadResult r = load();
        EXPECT_NE(r.error.find("larger than"), std::string::npos) << r.error;
        EXPECT_EQ(r.settings.update_base_url, defaults().update_base_url);
    }
}

}  // namespace
