/*
 * Checks the feedback mailer end to end against an SMTP relay run as a child process, and checks
 * its parsers with tables of inputs. A fixture test starts the relay, points the maker settings at
 * it, calls send_feedback_mail, then reads from disk what the relay recorded. The two
 * MailConnection tests use a plain TCP listener that never speaks TLS, so the client can be
 * watched while it hangs in its handshake. ProgramData, TZ and the trusted test certificates are
 * state of the whole process, so a test sets what it needs before it sends or formats anything.
 */
#include "pellax_core/feedback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "feedback_mime.hpp"
#include "pellax_testing/time_scale.hpp"
#include "pellax_testing/tls_fixture.hpp"

// POSIX leaves it to the program to declare environ. It is handed to posix_spawn so that the relay
// inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace pellax_core::feedback;
using pellax_testing::TestPki;

// The relay is started with this pair and the maker settings log in with it, so both sides agree
// unless a test changes one of them.
const std::string USER = "fb-sendr";
const std::string PASSWORD = "s3cr3t-Pa55w0rd";
const std::string MAILBOX = "feedback@vannodore.example";

// A file that can't be opened reads as an empty string, not as an error. connections() and
// auth_log() count on that when the relay has written nothing yet.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string unbase64(const std::string& text) {
    // Base64 shrinks to three quarters when decoded, so a buffer as long as the text is always
    // large enough. The surplus is cut off at the end.
    std::string out(text.size(), '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Returning a marker instead of throwing lets the caller's comparison fail with readable text.
    if (n < 0) return "<bad base64>";
    std::size_t len = static_cast<std::size_t>(n);
    // The decoder counts three bytes for each four characters: "e30=" gives n = 3, and the one
    // padding sign takes it down to 2, the length of "{}".
    if (text.size() >= 1 && text[text.size() - 1] == '=') --len;  // EVP_DecodeBlock keeps the padding's zeros
    if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

// The SMTP relay of testing/smtp/smtps_server.py: implicit TLS with the given certificate, AUTH with USER and
// PASSWORD, each accepted mail written as JSON into out().
class SmtpRelay {
  public:
    // Spawns the script with its standard output on a pipe and waits for the line "READY <port>",
    // so the script picks the port and no two relays clash. Returns null on failure. `extra` is
    // appended to the command line and carries switches such as --only-login. Readiness comes over
    // the pipe and not by a trial connection, which would spoil the count in connections().
    static std::unique_ptr<SmtpRelay> start(const pellax_testing::CertFiles& cert, const fs::path& out,
                                            std::vector<std::string> extra = {}) {
        // The environment variable wins over the path compiled in, so the tests can run from a
        // moved source tree.
        const char* source = std::getenv("PELLAX_SOURCE_DIR");
        const fs::path root =
            source ? fs::path(source) : fs::path(PELLAX_TEST_SOURCE_DIR);
        const fs::path script = root / "testing/smtp/smtps_server.py";
        std::vector<std::string> args = {
            "/usr/bin/python3", script.string(), "--cert",     cert.cert.string(), "--key",
            cert.key.string(),  "--out",         out.string(), "--user",           USER,
            "--password",       PASSWORD};
        args.insert(args.end(), extra.begin(), extra.end());
        // These pointers lead into the strings of `args`, so `args` must not change or go away
        // between here and the spawn. posix_spawn wants the list ended by a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int pipe_fds[2];
        // Close-on-exec keeps both pipe ends out of the child. The copy that adddup2 makes on
        // standard output doesn't carry the flag, so that is the one end the child gets.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        pid_t pid = 0;
        int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        // The parent's write end is closed right after this, whether or not the spawn worked.
        // While it stayed open, a script that died early would never show up as end of file in the
        // read loop below.
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        if (rc != 0) {
            ::close(pipe_fds[0]);
            return nullptr;
        }
        // From here on the child has an owner: each later return, the failing ones included, runs
        // the destructor, which stops and reaps it.
        std::unique_ptr<SmtpRelay> relay(new SmtpRelay(pid, out));
        // Python's start-up is slow on a loaded machine: a generous bound, this is no timing check.
        std::string line;
        const auto deadline =
            std::chrono::steady_clock::now() + pellax_testing::scaled(std::chrono::seconds(60));
        // The line may arrive in pieces, so they are collected until a newline is there. Each poll
        // waits at most 500 ms so that the deadline is looked at again even when the script stays
        // silent.
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{pipe_fds[0], POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0) continue;
            char buf[64];
            ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
            // Zero means the script closed its output, normally by exiting; more waiting would
            // bring nothing.
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(pipe_fds[0]);
        if (line.rfind("READY ", 0) != 0) return nullptr;
        // substr(6) skips "READY ": "READY 2465\n" leaves "2465\n", and stoi stops at the newline.
        relay->port_ = static_cast<std::uint16_t>(std::stoi(line.substr(6)));
        return relay;
    }

    // Waits for the process to end after the signal, so no zombie is left and the relay's port is
    // closed once the destructor returns. The "dead relay" case needs that.
    ~SmtpRelay() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }

    // Reads mail-1.json, mail-2.json and so on until a number is missing. Each call starts again
    // at 1, so the result holds all mails since the relay started, oldest first. It doesn't wait
    // for files to appear: call it after the send has returned.
    std::vector<json> mails() const {
        std::vector<json> out;
        for (int i = 1;; ++i) {
            fs::path p = out_ / ("mail-" + std::to_string(i) + ".json");
            if (!fs::exists(p)) break;
            out.push_back(json::parse(read_file(p)));
        }
        return out;
    }
    // Counts newlines, one per connection, so a connection is counted even if no mail came of it.
    std::size_t connections() const {
        std::string text = read_file(out_ / "connections");
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // Empty when the relay has logged no login attempt, which is how tests show that the
    // credentials were not sent.
    std::string auth_log() const { return read_file(out_ / "auth"); }

  private:
    SmtpRelay(pid_t pid, fs::path out) : pid_(pid), out_(std::move(out)) {}
    pid_t pid_;
    fs::path out_;
    std::uint16_t port_ = 0;
};

class FeedbackTest : public ::testing::Test {
  protected:
    // The certificates must exist and be trusted before the relay starts and before the first
    // send, and the relay must run before its address can go into maker_. A failed ASSERT here
    // makes GoogleTest skip the test body, so bodies may use pki_ and relay_ without a check.
    void SetUp() override {
        pki_ = TestPki::create();
        ASSERT_TRUE(pki_);
        pki_->trust_in_process();
        // Only the path is set and nothing is created, so until write_settings runs the mailer
        // finds no settings file.
        settings_dir_ = pki_->dir() / "programdata";
        ::setenv("ProgramData", settings_dir_.c_str(), 1);
        relay_ = SmtpRelay::start(pki_->localhost(), pki_->dir() / "relay");
        ASSERT_TRUE(relay_) << "the SMTP test relay did not start";
        maker_ = pellax_core::maker::defaults();
        maker_.mail_relay = relay_->address();
        maker_.feedback_mailbox = MAILBOX;
        maker_.mail_user = USER;
        maker_.mail_password = PASSWORD;
    }

    // Replaces an earlier file, so a test may call it again before each send. The stream is a
    // temporary and closes at the end of the statement, so the whole text is on disk when the
    // mailer reads it.
    void write_settings(const std::string& text) {
        const fs::path dir = settings_dir_ / "Tessaverde" / "Vannodore" / "Pellax";
        fs::create_directories(dir);
        std::ofstream(dir / "settings.json", std::ios::binary) << text;
    }

    static FeedbackPayload payload(std::string name, std::string from, std::string subject = "Feedback",
                                   std::string html = "<p>hi</p>") {
        return FeedbackPayload{std::move(name), std::move(from), std::move(subject), std::move(html), {}};
    }

    // Members are destroyed in reverse order, so relay_ stops before pki_, whose directory holds
    // the relay's certificates and output, goes away.
    std::unique_ptr<TestPki> pki_;
    fs::path settings_dir_;
    std::unique_ptr<SmtpRelay> relay_;
    pellax_core::maker::MakerSettings maker_;
};

// Takes the name from each [name, value] pair and keeps both order and repeats, so a comparison
// with a fixed list also catches a header sent twice.
std::vector<std::string> header_names(const json& mail) {
    std::vector<std::string> names;
    for (const auto& h : mail["raw_headers"]) names.push_back(h[0]);
    return names;
}

// Sends one mail with awkward content in each field and compares what the relay parsed, from the
// envelope down to the bytes of each part.
TEST_F(FeedbackTest, WholeMessageArrivesAsSent) {
    write_settings(R"({
  "cards": [{"id": "a", "ip": "192.0.2.7"}],
  "theme": "dark",
  "wsApi": {"enabled": true, "faderMaxPlus10Db": false, "port": 9258, "token": "tok-123"}
})");
    // The outer blanks must survive, as a subject isn't trimmed, and "=?x?=" resembles an encoded
    // word without being one, so it must come back literally.
    const std::string subject = "  Vannodore Pellax: R\u00fcckmeldung \u2014 \u00e9t\u00e9 =?x?= ";
    // The run of 3000 characters is longer than the 998 that SMTP allows in a line, and a lone "."
    // would end the message if it were sent unescaped. Both must arrive unchanged.
    const std::string html =
        "<html><body><p>Gr\u00fc\u00dfe</p>\n" + std::string(3000, 'x') + "\n.\n</body></html>";
    // Name and address are trimmed, unlike the subject. The comma and the quotes in the name must
    // be quoted in the header, or "Doe" would read as an address of its own.
    FeedbackPayload p = payload("  Doe, Jane \"JD\"  ", "  jane.doe+pellax@studio.example \t", subject, html);
    // Long and not ASCII, so the file name has to be encoded and still come back in one piece.
    const std::string long_name = "Prot\u00f6koll " + std::string(70, 'n') + ".txt";
    p.attachments = {
        {"log.txt", "text/plain; charset=\"utf-8\"", std::string("line 1\r\nline 2\n\0tail", 20)},
        {"notes.bin", "garbage", "raw"},
        {long_name, "application/octet-stream", std::string("\x00\xff\x80", 3)},
    };

    SendResult r = send_feedback_mail(p, maker_);
    ASSERT_TRUE(r.ok()) << r.error;
    auto mails = relay_->mails();
    ASSERT_EQ(mails.size(), 1u);
    const json& m = mails[0];

    EXPECT_EQ(m["mail_from"], "jane.doe+pellax@studio.example");
    EXPECT_EQ(m["rcpt_tos"], json::array({MAILBOX}));
    EXPECT_EQ(m["login"], USER);
    EXPECT_NE(relay_->auth_log().find("PLAIN ok"), std::string::npos) << relay_->auth_log();
    // The buffer starts zeroed and its last byte is never offered to gethostname, so the name ends
    // in a NUL even if it is cut short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // Either greeting passes, the host's name or the address literal, as it depends on the
    // machine.
    EXPECT_TRUE(m["ehlo"] == host || m["ehlo"] == "[127.0.0.1]") << m["ehlo"];

    // The library puts its own MIME headers first; ours keep their order among themselves.
    std::vector<std::string> ours;
    for (const auto& n : header_names(m))
        if (n != "Content-Type" && n != "Mime-Version") ours.push_back(n);
    EXPECT_EQ(ours, (std::vector<std::string>{"From", "To", "Subject", "Reply-To", "Date"}));
    EXPECT_EQ(
        m["from"],
        json::parse(R"([{"display_name":"Doe, Jane \"JD\"","addr_spec":"jane.doe+pellax@studio.example"}])"));
    EXPECT_EQ(m["reply_to"], m["from"]);
    EXPECT_EQ(m["to"],
              json::parse(R"([{"display_name":"Vannodore Pellax","addr_spec":")" + MAILBOX + R"("}])"));
    EXPECT_EQ(m["subject"], subject);
    EXPECT_TRUE(m["date_parsed"]);
    EXPECT_EQ(m["mime_version"], "1.0");
    EXPECT_EQ(m["content_type"], "multipart/mixed");
    EXPECT_EQ(m["defects"], json::array());
    for (const auto& h : m["raw_headers"]) {
        SCOPED_TRACE(h.dump());
        for (char c : h[1].get<std::string>()) EXPECT_LT(static_cast<unsigned char>(c), 0x80);  // encoded
    }

    const json& parts = m["parts"];
    // Five parts in a fixed order: the HTML body, the three attachments as given, and last the
    // settings file that the mailer adds by itself.
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0]["content_type"], "text/html");
    EXPECT_EQ(parts[0]["charset"], "utf-8");
    EXPECT_TRUE(parts[0]["filename"].is_null());
    EXPECT_EQ(unbase64(parts[0]["data_base64"]), html);

    EXPECT_EQ(parts[1]["filename"], "log.txt");
    EXPECT_EQ(parts[1]["disposition"], "attachment");
    EXPECT_EQ(parts[1]["content_type_raw"], "text/plain; charset=\"utf-8\"");
    EXPECT_EQ(unbase64(parts[1]["data_base64"]), std::string("line 1\r\nline 2\n\0tail", 20));

    EXPECT_EQ(parts[2]["filename"], "notes.bin");
    EXPECT_EQ(parts[2]["content_type_raw"], "text/plain; charset=utf-8");  // "garbage" is no content type

    EXPECT_EQ(parts[3]["filename"], long_name);
    EXPECT_EQ(unbase64(parts[3]["data_base64"]), std::string("\x00\xff\x80", 3));

    EXPECT_EQ(parts[4]["filename"], "settings.json");
    EXPECT_EQ(parts[4]["content_type_raw"], "application/json; charset=utf-8");
    // The settings are parsed and written out again with two-space indents, so the layout differs
    // from the stored text. The token's key stays and its value becomes an empty string; all other
    // values are as stored.
    EXPECT_EQ(unbase64(parts[4]["data_base64"]), R"({
  "cards": [
    {
      "id": "a",
      "ip": "192.0.2.7"
    }
  ],
  "theme": "dark",
  "wsApi": {
    "enabled": true,
    "faderMaxPlus10Db": false,
    "port": 9258,
    "token": ""
  }
})");
    EXPECT_EQ(m["raw"].get<std::string>().find("tok-123"), std::string::npos);
}

// Runs through the ways a sender can be given. With a blank address the mail goes out from the
// mailbox itself and has no Reply-To; otherwise the sender stands in From, in Reply-To and in the
// envelope.
TEST_F(FeedbackTest, SenderForms) {
    struct Case {
        const char* what;
        std::string name, from;
        json expected_from;  // [{display_name, addr_spec}]
        bool reply_to;
        std::string mail_from;
    };
    // The outer braces make this an array with one object, the shape in which the relay reports
    // addresses. With one pair fewer, nlohmann would build the bare object and the comparison
    // would fail.
    const json anonymous = {{{"display_name", "Vannodore Pellax"}, {"addr_spec", MAILBOX}}};
    // Blank is meant in the Unicode sense: the ideographic space U+3000 and the no-break space
    // U+00A0 count as white space too.
    const Case cases[] = {
        {"empty address: from the mailbox, name ignored", "Jane", "", anonymous, false, MAILBOX},
        {"blank address", "Jane", " \t\u3000", anonymous, false, MAILBOX},
        {"blank name: bare address",
         " \u00a0 ",
         "a@b.example",
         {{{"display_name", ""}, {"addr_spec", "a@b.example"}}},
         true,
         "a@b.example"},
        {"plain name",
         "Jane Doe",
         "a@b.example",
         {{{"display_name", "Jane Doe"}, {"addr_spec", "a@b.example"}}},
         true,
         "a@b.example"},
        {"non-ASCII and long name",
         "Jos\u00e9 " + std::string(80, 'q'),
         "a@b.example",
         {{{"display_name", "Jos\u00e9 " + std::string(80, 'q')}, {"addr_spec", "a@b.example"}}},
         true,
         "a@b.example"},
        {"address literal",
         "Lab",
         "a@[127.0.0.1]",
         {{{"display_name", "Lab"}, {"addr_spec", "a@[127.0.0.1]"}}},
         true,
         "a@[127.0.0.1]"},
        {"name that looks like an encoded word",
         "=?UTF-8?B?SGk=?=",
         "a@b.example",
         {{{"display_name", "=?UTF-8?B?SGk=?="}, {"addr_spec", "a@b.example"}}},
         true,
         "a@b.example"},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SendResult r = send_feedback_mail(payload(c.name, c.from), maker_);
        ASSERT_TRUE(r.ok()) << r.error;
        auto mails = relay_->mails();
        // All cases share one relay and its mails add up, so the count must grow by exactly one
        // per send. Only then is back() sure to be this case's mail.
        ASSERT_EQ(mails.size(), ++sent);
        const json& m = mails.back();
        EXPECT_EQ(m["from"], c.expected_from);
        EXPECT_EQ(m["reply_to"].is_null(), !c.reply_to);
        if (c.reply_to) {
            EXPECT_EQ(m["reply_to"], c.expected_from);
        }
        EXPECT_EQ(m["mail_from"], c.mail_from);
        EXPECT_EQ(m["defects"], json::array());
    }
}

// The least a mail can hold is the HTML body and the settings part: with no settings file, the
// part is still attached and contains "{}".
TEST_F(FeedbackTest, NoAttachmentsAndNoSettingsGiveTwoParts) {
    const std::string subject = "Subject " + std::string(120, 's');  // long enough to need folding
    SendResult r = send_feedback_mail(payload("", "", subject), maker_);
    ASSERT_TRUE(r.ok()) << r.error;
    auto mails = relay_->mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0]["subject"], subject);
    ASSERT_EQ(mails[0]["parts"].size(), 2u);
    EXPECT_EQ(mails[0]["parts"][0]["content_type"], "text/html");
    EXPECT_EQ(mails[0]["parts"][1]["filename"], "settings.json");
    EXPECT_EQ(unbase64(mails[0]["parts"][1]["data_base64"]), "{}");
}

// Broken settings must not keep the feedback from being sent.
TEST_F(FeedbackTest, UnreadableSettingsAttachAnEmptyObject) {
    write_settings("{ not json");
    ASSERT_TRUE(send_feedback_mail(payload("", ""), maker_).ok());
    auto mails = relay_->mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(unbase64(mails[0]["parts"].back()["data_base64"]), "{}");
}

// Checks that only the token inside wsApi is blanked, in its object form and in its array form,
// and that the rest goes out as it was stored.
TEST_F(FeedbackTest, SettingsOfEveryShapeGoAsStoredSaveTheToken) {
    struct Case {
        std::string stored, attached;
    };
    // A "token" at the top level is ordinary data and stays, an array of three elements gets no
    // fourth, and a file whose root is no object passes through.
    const Case cases[] = {
        {R"({"wsApi":{"port":9258}})", "{\n  \"wsApi\": {\n    \"port\": 9258\n  }\n}"},
        // The array form carries the token as its fourth element.
        {R"({"wsApi":[9258,true,false,"t0k-secret"]})",
         "{\n  \"wsApi\": [\n    9258,\n    true,\n    false,\n    \"\"\n  ]\n}"},
        {R"({"wsApi":[9258,true,false]})", "{\n  \"wsApi\": [\n    9258,\n    true,\n    false\n  ]\n}"},
        // Neither the token's value nor its place in a section the reader refuses leaves the machine.
        {R"({"wsApi":[9258,true,false,"t0k-secret",1]})",
         "{\n  \"wsApi\": [\n    9258,\n    true,\n    false,\n    \"\",\n    1\n  ]\n}"},
        {R"({"wsApi":{"note":"n","token":"t0k-secret"}})",
         "{\n  \"wsApi\": {\n    \"note\": \"n\",\n    \"token\": \"\"\n  }\n}"},
        {R"({"token":"top","x":1.5})", "{\n  \"token\": \"top\",\n  \"x\": 1.5\n}"},
        {R"([1,2])", "[\n  1,\n  2\n]"},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Overwrites the file of the case before. The test passes only if the mailer reads the
        // settings afresh at each send.
        write_settings(c.stored);
        ASSERT_TRUE(send_feedback_mail(payload("", ""), maker_).ok());
        auto mails = relay_->mails();
        ASSERT_EQ(mails.size(), ++sent);
        EXPECT_EQ(unbase64(mails.back()["parts"].back()["data_base64"]), c.attached);
    }
}

// Bad input and bad configuration must be reported by the mailer's own checks, before it connects.
// The connection count at the end proves that for all cases at once.
TEST_F(FeedbackTest, RefusedBeforeAnyConnection) {
    struct Case {
        const char* what;
        FeedbackPayload payload;
        std::string error;
    };
    auto with_attachment = [](std::string name) {
        FeedbackPayload p = payload("", "");
        p.attachments.push_back({std::move(name), "text/plain", "x"});
        return p;
    };
    // The message quotes the address after trimming: "  jane.example " is reported as
    // 'jane.example'. Line breaks are refused in the name, the subject and attachment names
    // because each of them ends up in a header, where a break would start a new one.
    const Case cases[] = {
        {"no at sign", payload("J", "  jane.example "), "Invalid e-mail address: 'jane.example'"},
        {"angle bracket", payload("J", "a@b.example>"), "Invalid e-mail address: 'a@b.example>'"},
        {"SMTP command in the address", payload("J", "a@b.example>\r\nRCPT TO:<x@y.example"),
         "Invalid e-mail address: 'a@b.example>\r\nRCPT TO:<x@y.example'"},
        {"two addresses", payload("J", "a@b.example, c@d.example"),
         "Invalid e-mail address: 'a@b.example, c@d.example'"},
        {"display name with a line break", payload("J\r\nBcc: x@y.example", "a@b.example"),
         "Invalid display name: line breaks are not allowed"},
        {"subject with a line feed", payload("", "", "Hi\nBcc: x@y.example"),
         "Invalid subject: line breaks are not allowed"},
        {"attachment name with a CR", with_attachment("a\r.txt"),
         "Invalid attachment name: line breaks are not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send_feedback_mail(c.payload, maker_).error, c.error);
    }
    // A name with a line break does not matter when the sender is anonymous: the name is not used.
    EXPECT_TRUE(send_feedback_mail(payload("J\nK", ""), maker_).ok());

    struct Config {
        const char* what;
        // A plain function pointer is enough, as the lambdas below capture nothing; their auto& is
        // deduced from this type.
        void (*change)(pellax_core::maker::MakerSettings&);
        std::string error;
    };
    const Config configs[] = {
        {"no account", [](auto& m) { m.mail_password.clear(); },
         "feedback mail is not configured: no mail account"},
        {"no user", [](auto& m) { m.mail_user.clear(); }, "feedback mail is not configured: no mail account"},
        {"bad relay", [](auto& m) { m.mail_relay = "relay.example:x"; },
         "feedback mail is not configured: no usable mail relay"},
        {"bad mailbox", [](auto& m) { m.feedback_mailbox = "nobody"; },
         "feedback mail is not configured: no usable feedback mailbox"},
    };
    for (const auto& c : configs) {
        SCOPED_TRACE(c.what);
        // Each case spoils a fresh copy of the good settings, so only its own change can cause the
        // error.
        auto maker = maker_;
        c.change(maker);
        EXPECT_EQ(send_feedback_mail(payload("", ""), maker).error, c.error);
    }
    EXPECT_EQ(relay_->connections(), 1u);  // only the anonymous mail above
}

TEST_F(FeedbackTest, RelayFailuresAreClearAndKeepThePasswordOut) {
    // One matching word is enough, since the text may come from the relay's reply or from the mail
    // library. Words such as "uthentication" and "onnect" lack their first letter so that either
    // case matches. An ASSERT in here leaves only the lambda, and the test goes on.
    auto expect_refused = [&](const SendResult& r, std::initializer_list<const char*> any_of) {
        ASSERT_FALSE(r.ok());
        bool found = false;
        for (const char* word : any_of) found = found || r.error.find(word) != std::string::npos;
        EXPECT_TRUE(found) << r.error;
        EXPECT_EQ(r.error.find(PASSWORD), std::string::npos) << r.error;
    };
    {
        SCOPED_TRACE("wrong password");
        auto maker = maker_;
        // The wrong password contains the right one, so the search for PASSWORD in expect_refused
        // would also find the wrong one in an error text.
        maker.mail_password = "wrong-" + PASSWORD;
        expect_refused(send_feedback_mail(payload("", ""), maker), {"535", "uthentication", "Login denied"});
        EXPECT_NE(relay_->auth_log().find("denied"), std::string::npos);
    }
    {
        SCOPED_TRACE("refused recipient");
        auto relay =
            SmtpRelay::start(pki_->localhost(), pki_->dir() / "relay-rcpt", {"--refuse-rcpt", MAILBOX});
        ASSERT_TRUE(relay);
        auto maker = maker_;
        maker.mail_relay = relay->address();
        expect_refused(send_feedback_mail(payload("", ""), maker), {"550", "RCPT"});
        EXPECT_TRUE(relay->mails().empty());
    }
    {
        SCOPED_TRACE("untrusted certificate");
        auto relay = SmtpRelay::start(pki_->untrusted(), pki_->dir() / "relay-untrusted");
        ASSERT_TRUE(relay);
        auto maker = maker_;
        maker.mail_relay = relay->address();
        expect_refused(send_feedback_mail(payload("", ""), maker), {"SSL", "certificate"});
        EXPECT_TRUE(relay->mails().empty());
        EXPECT_EQ(relay->auth_log(), "");  // the account never went to that server
    }
    {
        SCOPED_TRACE("certificate for another name");
        auto relay = SmtpRelay::start(pki_->wrong_host(), pki_->dir() / "relay-wrong-host");
        ASSERT_TRUE(relay);
        auto maker = maker_;
        maker.mail_relay = relay->address();
        expect_refused(send_feedback_mail(payload("", ""), maker), {"SSL", "certificate"});
        EXPECT_EQ(relay->auth_log(), "");
    }
    {
        SCOPED_TRACE("dead relay");
        auto maker = maker_;
        // The port has to be read before reset() destroys the relay. This block stays last because
        // relay_ is null afterwards.
        const std::uint16_t port = relay_->port();
        relay_.reset();
        maker.mail_relay = "127.0.0.1:" + std::to_string(port);
        expect_refused(send_feedback_mail(payload("", ""), maker), {"onnect"});
    }
}

TEST_F(FeedbackTest, LoginWhenPlainIsNotOffered) {
    auto relay = SmtpRelay::start(pki_->localhost(), pki_->dir() / "relay-login", {"--only-login"});
    ASSERT_TRUE(relay);
    maker_.mail_relay = relay->address();
    SendResult r = send_feedback_mail(payload("", ""), maker_);
    ASSERT_TRUE(r.ok()) << r.error;
    // The whole log is compared, so an attempt with PLAIN logged before this one would fail the
    // test too.
    EXPECT_EQ(relay->auth_log(), "LOGIN ok\n");
    EXPECT_EQ(relay->mails().size(), 1u);
}

// A listener on `ip` that accepts and never answers; its port in `port`, or -1.
int silent_listener(const char* ip, std::uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    // The zeroed port makes bind choose a free one, and getsockname then reads back which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    if (::inet_pton(AF_INET, ip, &addr.sin_addr) != 1 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listener);
        return -1;
    }
    // Handed out in host byte order, ready for an address string. The caller owns the returned
    // descriptor and must close it.
    port = ntohs(addr.sin_port);
    return listener;
}

// Maker settings that send to `relay`, with no settings file: the attachment is "{}", and nothing of this
// machine's settings is read.
pellax_core::maker::MakerSettings maker_for_relay(const std::string& relay) {
    // This directory is never created; the process id keeps the name apart from those of other
    // runs. ProgramData is changed here, before the sender's thread exists, because setenv must
    // not run while another thread reads the environment.
    const fs::path no_settings = fs::temp_directory_path() / ("pellax-none-" + std::to_string(::getpid()));
    ::setenv("ProgramData", no_settings.c_str(), 1);
    auto maker = pellax_core::maker::defaults();
    maker.mail_relay = relay;
    maker.feedback_mailbox = MAILBOX;
    maker.mail_user = USER;
    maker.mail_password = PASSWORD;
    return maker;
}

// Sends a mail through `maker`'s relay on a thread of its own; the relays here never answer, so it fails.
std::thread failing_sender(const pellax_core::maker::MakerSettings& maker) {
    // Captures a copy, since the callers pass a temporary that is gone before the thread has
    // finished. The caller must join the thread: destroying it unjoined would end the program.
    return std::thread([maker] {
        EXPECT_FALSE(send_feedback_mail(FeedbackPayload{"", "", "s", "<p>x</p>", {}}, maker).ok());
    });
}

// The next connection to `listener`, or -1 when none comes within a minute.
int accept_next(int listener) {
    pollfd ready{listener, POLLIN, 0};
    // The limit keeps a client that never connects from hanging the test run.
    const auto limit = pellax_testing::scaled(std::chrono::milliseconds(60000));
    return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1
               ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)
               : -1;
}

// The relay connection must not leak into programs that another thread starts meanwhile. A listener that
// accepts and never answers holds the client in its TLS handshake while its socket is inspected.
TEST(MailConnection, SocketIsCloseOnExec) {
    std::uint16_t port = 0;
    const int listener = silent_listener("127.0.0.1", port);
    ASSERT_GE(listener, 0);
    std::thread sender = failing_sender(maker_for_relay("127.0.0.1:" + std::to_string(port)));
    const int accepted = accept_next(listener);
    if (accepted < 0) {
        ::close(listener);  // the client then fails at once
        // FAIL returns from the test, so the thread has to be joined first.
        sender.join();
        FAIL() << "the mail client never connected";
    }

    // The client's end: the descriptor of this process whose peer is the listener's port.
    int checked = 0;
    // Linux lists the open descriptors of this process here. getpeername fails for files, pipes
    // and unconnected sockets, the listing's own descriptor included, and so filters them out.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        if (fd == listener || fd == accepted ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
            continue;
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
        ++checked;
    }
    // With no match the loop would check nothing and still pass, so exactly one client socket is
    // required.
    EXPECT_EQ(checked, 1);
    ::close(accepted);  // the handshake fails at once
    sender.join();
    ::close(listener);
}

// The relay's host reaches the mail library in decimal: 127.000.000.010 is 127.0.0.10, not 127.0.0.8 as the
// system's resolver would read it.
TEST(MailConnection, RelayAddressIsReadInDecimal) {
    std::uint16_t port = 0;
    const int listener = silent_listener("127.0.0.10", port);
    ASSERT_GE(listener, 0);
    std::thread sender = failing_sender(maker_for_relay("127.000.000.010:" + std::to_string(port)));
    const int accepted = accept_next(listener);
    ::close(listener);  // the client fails at once on either end
    if (accepted >= 0) ::close(accepted);
    sender.join();
    EXPECT_GE(accepted, 0) << "the mail client never reached 127.0.0.10";
}

TEST(MailAddress, StrictCheck) {
    struct Case {
        std::string address;
        bool valid;
    };
    const Case cases[] = {
        {"jane@studio.example", true},
        {"jane.doe+tag@sub.studio-1.example", true},
        {"!#$%&'*+-/=?^_`{|}~@x.example", true},
        {"a@localhost", true},
        {"a@[127.0.0.1]", true},
        {"a@[IPv6:::1]", true},
        {"", false},
        {"jane", false},
        {"@x.example", false},
        {"jane@", false},
        {"jane@@x.example", false},
        {"ja ne@x.example", false},
        {".jane@x.example", false},
        {"jane.@x.example", false},
        {"ja..ne@x.example", false},
        {"\"jane\"@x.example", false},
        {"jane@x..example", false},
        {"jane@x.example.", false},
        {"jane@-x.example", false},
        {"jane@x_y.example", false},
        {"j\u00e4ne@x.example", false},
        {"jane@m\u00fcller.example", false},
        {"<jane@x.example>", false},
        {"jane@x.example>", false},
        {"jane@x.example,b@y.example", false},
        {"jane@x.example\r\n", false},
        {std::string("x@[1.2.3.4\0\r\nBcc: x]", 20), false},
        {std::string("x@[1.2.3.4\0]", 12), false},
        {"jane@x.example\t", false},
        {"ja\x7Fne@x.example", false},
        {"jane@[300.0.0.1]", false},
        {"jane@[IPv6:zz]", false},
        {std::string(65, 'a') + "@x.example", false},
        {std::string(64, 'a') + "@x.example", true},
        {"a@" + std::string(64, 'b') + ".example", false},
        {"a@" + std::string(63, 'b') + ".example", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_valid_address(c.address), c.valid);
    }
}

TEST(MailRelay, HostAndPort) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::uint16_t>> parsed;
    };
    const Case cases[] = {
        {"mail.vannodore.example", std::pair{"mail.vannodore.example", 465}},
        {"mail.vannodore.example:587", std::pair{"mail.vannodore.example", 587}},
        {"127.0.0.1:2465", std::pair{"127.0.0.1", 2465}},
        // Four runs of digits are an address in decimal, never octal.
        {"127.000.000.010:2465", std::pair{"127.0.0.10", 2465}},
        {"010.0.0.1", std::pair{"10.0.0.1", 465}},
        {"127.0.0.256", std::nullopt},
        {"[::1]:2465", std::pair{"::1", 2465}},
        {"[::1]", std::pair{"::1", 465}},
        {"", std::nullopt},
        {"host:", std::nullopt},
        {"host:0", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:+25", std::nullopt},
        {"::1", std::nullopt},
        {"[host]:25", std::nullopt},
        {"ho st:25", std::nullopt},
        {"host/x", std::nullopt},
        {"user@host", std::nullopt},
        {std::string("[::1\0x]:25", 10), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_relay(c.text);
        // Both sides must agree on having a value before c.parsed is dereferenced below, hence
        // ASSERT and not EXPECT.
        ASSERT_EQ(r.has_value(), c.parsed.has_value());
        if (r) {
            EXPECT_EQ(r->host, c.parsed->first);
            EXPECT_EQ(r->port, c.parsed->second);
        }
    }
}

// A good type comes back in one spelling: outer blanks and a trailing semicolon are dropped and
// parameters are joined by "; ", while quoted values keep their quotes and escapes. Anything else
// gives nullopt, as does a line break even inside quotes, since it would break up the header.
TEST(MailContentType, ParsedOrRefused) {
    struct Case {
        std::string text;
        std::optional<std::string> normal;
    };
    const Case cases[] = {
        {"text/plain; charset=utf-8", "text/plain; charset=utf-8"},
        {"  image/png  ", "image/png"},
        {"text/plain;charset=\"utf-8\";format=flowed;", "text/plain; charset=\"utf-8\"; format=flowed"},
        {"text/plain; name=\"a \\\"b\\\".txt\"", "text/plain; name=\"a \\\"b\\\".txt\""},
        {"application/vnd.x+json", "application/vnd.x+json"},
        {"garbage", std::nullopt},
        {"text/", std::nullopt},
        {"/plain", std::nullopt},
        {"text/plain; charset", std::nullopt},
        {"text/plain; charset=", std::nullopt},
        {"text/plain; charset=\"utf-8", std::nullopt},
        {"text/plain x", std::nullopt},
        {"text/plain\r\nBcc: x@y.example", std::nullopt},
        {"text/plain; name=\"a\r\nb\"", std::nullopt},
        {"text/pl\u00e4in", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(detail::normalise_content_type(c.text), c.normal);
    }
}

// POSIX writes TZ offsets with the sign reversed: "-05:30" lies east of Greenwich and is printed
// as +0530, and "+03" as -0300. The time 1709647389 is 14:03:09 UTC, hence 19:33:09 and 11:03:09.
// tzset must follow each change of TZ for the new zone to be taken up.
TEST(MailDate, LocaleFreeRfc5322) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(detail::rfc5322_date(0), "Thu, 01 Jan 1970 00:00:00 +0000");
    ::setenv("TZ", "<XYZ>-05:30", 1);
    ::tzset();
    EXPECT_EQ(detail::rfc5322_date(1709647389), "Tue, 05 Mar 2024 19:33:09 +0530");
    ::setenv("TZ", "<ABC>+03", 1);
    ::tzset();
    EXPECT_EQ(detail::rfc5322_date(1709647389), "Tue, 05 Mar 2024 11:03:09 -0300");
}

}  // namespace
