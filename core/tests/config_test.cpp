#include "pellax_core/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pellax_testing/time_scale.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace pellax_core::config;

namespace {

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// `levels` arrays inside each other.
std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// `levels` objects inside each other, each under the key "k".
std::string nested_objects(std::size_t levels) {
    std::string inner = "{}";
    for (std::size_t i = 1; i < levels; ++i) inner = "{\"k\":" + inner + "}";
    return inner;
}

std::string tmp_name_of(pid_t pid) {
    return "settings.json." + std::to_string(pid) + ".tmp";
}

// Each test works on its own settings folder under a fresh temporary directory.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pellax-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ::setenv("ProgramData", root_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path dir() const { return root_ / "Tessaverde" / "Vannodore" / "Pellax"; }
    fs::path file() const { return dir() / "settings.json"; }

    fs::path root_;
};

TEST_F(SettingsTest, FolderFollowsTheEnvironment) {
    const char* home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    struct Case {
        const char* program_data;  // nullptr: unset
        const char* xdg_config_home;
        fs::path expected_base;
    };
    const Case cases[] = {
        {"/srv/pd", "/x/cfg", "/srv/pd"},
        {"", "/x/cfg", "/x/cfg"},  // empty counts as unset
        {nullptr, "/x/cfg", "/x/cfg"},
        {nullptr, "", "/home/eng/.config"},
        {nullptr, "relative/cfg", "/home/eng/.config"},  // not absolute: ignored
        {"/srv/\xff", nullptr, "/home/eng/.config"},     // not UTF-8: ignored
    };
    ::setenv("HOME", "/home/eng", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program_data ? c.program_data : "(unset)");
        c.program_data ? ::setenv("ProgramData", c.program_data, 1) : ::unsetenv("ProgramData");
        c.xdg_config_home ? ::setenv("XDG_CONFIG_HOME", c.xdg_config_home, 1) : ::unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(settings_dir(), c.expected_base / "Tessaverde" / "Vannodore" / "Pellax");
        EXPECT_EQ(settings_path(), settings_dir() / "settings.json");
    }
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(SettingsTest, FirstSaveCreatesPrivateFolderAndExactDocument) {
    const auto absent = read_settings();
    ASSERT_TRUE(absent.value) << absent.error;
    EXPECT_EQ(*absent.value, json::object());
    EXPECT_FALSE(fs::exists(root_ / "Tessaverde"));  // reading creates nothing

    ASSERT_EQ(merge_settings(json::parse(R"({"udp":{"port":9300,"enabled":false}})")), std::nullopt);

    EXPECT_EQ(read_bytes(file()), "{\n  \"udp\": {\n    \"enabled\": false,\n    \"port\": 9300\n  }\n}");
    EXPECT_EQ(mode_of(file()), 0600u);
    for (const auto& folder : {root_ / "Tessaverde", root_ / "Tessaverde" / "Vannodore", dir()})
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    EXPECT_FALSE(fs::exists(dir() / tmp_name_of(::getpid())));
}

TEST_F(SettingsTest, WrittenFormSortsKeysKeepsNumberKindsAndLeavesTextUnescaped) {
    const json patch = json::parse(R"({"zeta":{"b":[],"a":{}},"name":"Grüße — studio 2","level":-6.0,
        "gain":0.1,"count":3,"big":18446744073709551615,"list":[1,"x",null,true]})");
    ASSERT_EQ(merge_settings(patch), std::nullopt);
    EXPECT_EQ(read_bytes(file()),
              "{\n"
              "  \"big\": 18446744073709551615,\n"
              "  \"count\": 3,\n"
              "  \"gain\": 0.1,\n"
              "  \"level\": -6.0,\n"
              "  \"list\": [\n    1,\n    \"x\",\n    null,\n    true\n  ],\n"
              "  \"name\": \"Grüße — studio 2\",\n"
              "  \"zeta\": {\n    \"a\": {},\n    \"b\": []\n  }\n"
              "}");

    WsApiSettings ws{9300, true, true, "s3cret"};
    json section = json::object();
    section["wsApi"] = ws_api_settings_to_value(ws);
    ASSERT_EQ(merge_settings(section), std::nullopt);
    const auto text = read_bytes(file());
    EXPECT_NE(text.find("  \"wsApi\": {\n    \"enabled\": true,\n    \"faderMaxPlus10Db\": true,\n"
                        "    \"port\": 9300,\n    \"token\": \"s3cret\"\n  },\n  \"zeta\""),
              std::string::npos)
        << text;
    EXPECT_EQ(read_ws_api_settings(), ws);
}

TEST_F(SettingsTest, MergeReplacesTopLevelKeysWhole) {
    struct Case {
        const char* name;
        const char* stored;  // nullptr: no file
        const char* patch;
        const char* expected;
    };
    const Case cases[] = {
        {"nested objects are replaced, not merged", R"({"a":{"x":1,"y":2},"udp":{"port":1,"enabled":true}})",
         R"({"a":{"x":3}})", R"({"a":{"x":3},"udp":{"port":1,"enabled":true}})"},
        {"new keys are added beside the old", R"({"a":1})", R"({"b":2})", R"({"a":1,"b":2})"},
        {"an empty patch changes nothing", R"({"a":1})", R"({})", R"({"a":1})"},
        {"a stored array gives way to the patch", R"([1,2])", R"({"b":2})", R"({"b":2})"},
        {"a stored scalar gives way to the patch", R"("x")", R"({"b":2})", R"({"b":2})"},
        {"a patch that is not an object becomes the document", R"({"a":1})", R"([1,{"c":2}])",
         R"([1,{"c":2}])"},
        {"null becomes the document", R"({"a":1})", R"(null)", R"(null)"},
        {"no file", nullptr, R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        if (c.stored) write_bytes(file(), c.stored);
        ASSERT_EQ(merge_settings(json::parse(c.patch)), std::nullopt);
        const auto read = read_settings();
        ASSERT_TRUE(read.value) << read.error;
        EXPECT_EQ(*read.value, json::parse(c.expected));
    }
}

TEST_F(SettingsTest, DocumentThatIsNotAnObjectGivesDefaultSections) {
    write_bytes(file(), R"({"udp":{"port":9300,"enabled":false},"wsApi":{"port":9400,"enabled":true}})");
    EXPECT_EQ(read_udp_settings(), (UdpSettings{9300, false}));
    ASSERT_EQ(merge_settings(json::array({1, 2})), std::nullopt);
    EXPECT_EQ(read_udp_settings(), UdpSettings{});
    EXPECT_EQ(read_ws_api_settings(), WsApiSettings{});
}

TEST_F(SettingsTest, ReaderToleratesByteOrderMarksAndTrailingSpace) {
    struct Case {
        const char* name;
        std::string text;
        json expected;
    };
    const Case cases[] = {
        {"one BOM", "\xEF\xBB\xBF{\"a\":1}", json{{"a", 1}}},
        {"three BOMs", "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}", json{{"a", 1}}},
        {"white space around", " \r\n\t{\"a\":1}\n\n ", json{{"a", 1}}},
        {"a repeated key keeps its last value", R"({"a":1,"a":2})", json{{"a", 2}}},
        {"any JSON value", "42", json(42)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(file(), c.text);
        const auto read = read_settings();
        ASSERT_TRUE(read.value) << read.error;
        EXPECT_EQ(*read.value, c.expected);
    }
}

// A document that cannot be read is never overwritten: every save fails with the reader's own text until the
// file is repaired, so a user's settings are never silently replaced by the few keys of one save.
TEST_F(SettingsTest, UnreadableDocumentBlocksEverySaveAndStaysUntouched) {
    struct Case {
        const char* name;
        std::string text;
        std::string error_prefix;  // the path is prepended
    };
    const std::string path = file().string();
    const Case cases[] = {
        {"empty file", "", path + ": not valid JSON: "},
        {"white space only", " \n\t ", path + ": not valid JSON: "},
        {"BOM only", "\xEF\xBB\xBF", path + ": not valid JSON: "},
        {"cut short", R"({"udp":{"port":9300)", path + ": not valid JSON: "},
        {"text after the value", R"({"a":1} {"b":2})", path + ": not valid JSON: "},
        {"comment", "{\"a\":1 /* x */}", path + ": not valid JSON: "},
        {"not UTF-8", "{\"name\":\"caf\xE9\"}", "read " + path + ": "},
        {"nested one level too deep", "{\"a\":" + nested(128) + "}", path + ": not valid JSON: "},
        {"nested 100,000 levels", nested(100000), path + ": not valid JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(file(), c.text);
        const auto read = read_settings();
        ASSERT_FALSE(read.value);
        EXPECT_EQ(read.error.rfind(c.error_prefix, 0), 0u) << read.error;
        EXPECT_GT(read.error.size(), c.error_prefix.size()) << "the reason is missing";

        EXPECT_EQ(merge_settings(json{{"udp", {{"port", 1}, {"enabled", true}}}}), read.error);
        EXPECT_EQ(merge_settings(json{{"theme", "dark"}}), read.error);
        EXPECT_EQ(read_bytes(file()), c.text);
        EXPECT_EQ(read_udp_settings(), UdpSettings{});
        EXPECT_EQ(read_ws_api_settings(), WsApiSettings{});
    }
}

TEST_F(SettingsTest, NestingUpToTheBoundReadsAndSaves) {
    // Brackets inside strings are text, not nesting.
    const std::string stored = "{\"a\":" + nested(127) + ",\"b\":\"" + std::string(500, '[') + "\"}";
    write_bytes(file(), stored);
    const auto read = read_settings();
    ASSERT_TRUE(read.value) << read.error;
    EXPECT_EQ(read.value->at("b").get<std::string>(), std::string(500, '['));
    EXPECT_EQ(merge_settings(json{{"theme", "dark"}}), std::nullopt);
    EXPECT_EQ(read_settings().value->at("a"), json::parse(nested(127)));
}

// A save that would nest deeper than the reader reads is refused: written, it would block every later save.
TEST_F(SettingsTest, SaveNestedDeeperThanTheReaderReadsIsRefusedAndTheFileKept) {
    struct Case {
        const char* name;
        std::string stored;
        std::string patch;
        bool saved;
    };
    const std::string object = R"({"theme":"dark"})";
    const Case cases[] = {
        {"a key at the bound", object, "{\"a\":" + nested(127) + "}", true},
        {"a key one level too deep", object, "{\"a\":" + nested(128) + "}", false},
        {"objects one level too deep", object, nested_objects(129), false},
        {"a whole document one level too deep", "[1]", nested(129), false},
        {"nested 100,000 levels", object, "{\"a\":" + nested(100000) + "}", false},
    };
    const std::string error = "write " + (dir() / tmp_name_of(::getpid())).string() +
                              ": arrays and objects nested deeper than 128 levels";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(file(), c.stored);
        const auto result = merge_settings(json::parse(c.patch));
        if (c.saved) {
            EXPECT_EQ(result, std::nullopt);
            EXPECT_TRUE(read_settings().value);
            continue;
        }
        EXPECT_EQ(result, error);
        EXPECT_EQ(read_bytes(file()), c.stored);
        EXPECT_FALSE(fs::exists(dir() / tmp_name_of(::getpid())));
        EXPECT_EQ(merge_settings(json{{"later", true}}), std::nullopt);  // the next save goes through
        EXPECT_EQ(read_settings().value->at("later"), true);
    }
}

TEST_F(SettingsTest, JsonErrorNamesWhatAndWhere) {
    write_bytes(file(), "{\n  \"a\": 1,\n  \"b\" 2\n}");
    const auto read = read_settings();
    ASSERT_FALSE(read.value);
    EXPECT_NE(read.error.find("line 3"), std::string::npos) << read.error;
    EXPECT_EQ(read.error.find("[json.exception"), std::string::npos) << read.error;
}

TEST_F(SettingsTest, FileSystemFailuresAreReportedAndLeaveTheFileAlone) {
    const std::string stored = R"({"a":1})";
    // settings.json that is a folder cannot be read.
    fs::create_directories(file());
    EXPECT_EQ(read_settings().error, "read " + file().string() + ": " + std::strerror(EISDIR));
    EXPECT_EQ(merge_settings(json{{"a", 2}}), "read " + file().string() + ": " + std::strerror(EISDIR));
    fs::remove_all(file());

    // The temporary file cannot be written.
    write_bytes(file(), stored);
    const fs::path tmp = dir() / tmp_name_of(::getpid());
    fs::create_directories(tmp);
    EXPECT_EQ(merge_settings(json{{"a", 2}}), "write " + tmp.string() + ": " + std::strerror(EISDIR));
    EXPECT_EQ(read_bytes(file()), stored);
    fs::remove_all(tmp);

    // A left-over temporary file of an earlier run is replaced, and the result is private again.
    write_bytes(tmp, "junk");
    fs::permissions(tmp, fs::perms(0644));
    ASSERT_EQ(merge_settings(json{{"a", 2}}), std::nullopt);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_FALSE(fs::exists(tmp));

    // The folder cannot be created below a plain file.
    write_bytes(root_ / "blocker", "x");
    ::setenv("ProgramData", (root_ / "blocker").c_str(), 1);
    const auto blocked_dir = root_ / "blocker" / "Tessaverde" / "Vannodore" / "Pellax";
    EXPECT_EQ(read_settings().value, json::object());  // absent, as on a fresh machine
    EXPECT_EQ(merge_settings(json{{"a", 2}}),
              "create " + blocked_dir.string() + ": " + std::strerror(ENOTDIR));
}

// A settings.json that cannot be replaced (a mount point here) fails the save with the rename text and leaves
// the temporary file behind. Needs a private mount namespace, so it runs in a child process.
TEST_F(SettingsTest, FailedRenameKeepsOldFileAndLeavesTemporaryFile) {
    const std::string stored = R"({"a":1})";
    write_bytes(file(), stored);
    write_bytes(root_ / "other.json", stored);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((root_ / "other.json").c_str(), file().c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        const auto error = merge_settings(json{{"a", 2}});
        const std::string expected = "rename to " + file().string() + ": " + std::strerror(EBUSY);
        if (!error || *error != expected) ::_exit(1);
        if (!fs::exists(dir() / tmp_name_of(::getpid()))) ::_exit(2);
        if (read_bytes(file()) != stored) ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong error text, 2: temporary file gone, 3: old file changed";
}

TEST(SettingsSections, JsonFormsOfTheUdpRecord) {
    struct Case {
        const char* value;
        std::optional<UdpSettings> expected;
    };
    const Case cases[] = {
        {R"({"port":9300,"enabled":false})", UdpSettings{9300, false}},
        {R"({"port":9300,"enabled":false,"note":"x"})", UdpSettings{9300, false}},
        {R"([9300,false])", UdpSettings{9300, false}},
        {R"({"port":0,"enabled":true})", UdpSettings{0, true}},
        {R"({"port":65535,"enabled":true})", UdpSettings{65535, true}},
        {R"({"port":9300})", std::nullopt},
        {R"({"enabled":true})", std::nullopt},
        {R"({"Port":9300,"enabled":true})", std::nullopt},
        {R"({"port":65536,"enabled":true})", std::nullopt},
        {R"({"port":-1,"enabled":true})", std::nullopt},
        {R"({"port":9300.0,"enabled":true})", std::nullopt},
        {R"({"port":9.3e3,"enabled":true})", std::nullopt},
        {R"({"port":"9300","enabled":true})", std::nullopt},
        {R"({"port":18446744073709551615,"enabled":true})", std::nullopt},
        {R"({"port":9300,"enabled":1})", std::nullopt},
        {R"({"port":9300,"enabled":"true"})", std::nullopt},
        {R"({"port":9300,"enabled":null})", std::nullopt},
        {R"([9300])", std::nullopt},
        {R"([9300,false,true])", std::nullopt},
        {R"([false,9300])", std::nullopt},
        {R"("9300")", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(udp_settings_from_value(json::parse(c.value)), c.expected);
    }
    EXPECT_EQ(udp_settings_from_value(udp_settings_to_value({1234, false})), (UdpSettings{1234, false}));
}

TEST(SettingsSections, JsonFormsOfTheControlApiRecord) {
    struct Case {
        const char* value;
        std::optional<WsApiSettings> expected;
    };
    const Case cases[] = {
        {R"({"port":9258,"enabled":true})", WsApiSettings{9258, true, false, ""}},
        {R"({"port":9300,"enabled":true,"faderMaxPlus10Db":true,"token":"abc"})",
         WsApiSettings{9300, true, true, "abc"}},
        {R"([9300,true])", WsApiSettings{9300, true, false, ""}},
        {R"([9300,true,true])", WsApiSettings{9300, true, true, ""}},
        {R"([9300,true,true,"t"])", WsApiSettings{9300, true, true, "t"}},
        {R"({"port":9258,"enabled":true,"token":null})", std::nullopt},
        {R"({"port":9258,"enabled":true,"token":5})", std::nullopt},
        {R"({"port":9258,"enabled":true,"faderMaxPlus10Db":1})", std::nullopt},
        {R"({"port":65536,"enabled":true})", std::nullopt},
        {R"({"port":9258.0,"enabled":true})", std::nullopt},
        {R"({"port":9258,"enabled":1})", std::nullopt},
        {R"({"port":9258,"Enabled":true})", std::nullopt},
        {R"([9300])", std::nullopt},
        {R"([9300,true,true,"t",1])", std::nullopt},
        {R"([9300,true,"t"])", std::nullopt},
        {R"(true)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ws_api_settings_from_value(json::parse(c.value)), c.expected);
    }
}

// What stands at a field's place in the array form is what the reader takes for that field.
TEST(SettingsSections, ArrayPlacesOfTheControlApiFields) {
    const json array = json::parse(R"([9301,false,true,"tok"])");
    const auto read = ws_api_settings_from_value(array);
    ASSERT_TRUE(read);
    const auto at = [&](const char* key) {
        const auto place = ws_api_array_position(key);
        EXPECT_TRUE(place && *place < array.size()) << key;
        return place && *place < array.size() ? array[*place] : json();
    };
    EXPECT_EQ(at("port"), read->port);
    EXPECT_EQ(at("enabled"), read->enabled);
    EXPECT_EQ(at("faderMaxPlus10Db"), read->faderMaxPlus10Db);
    EXPECT_EQ(at("token"), read->token);
    EXPECT_EQ(ws_api_array_position("note"), std::nullopt);
}

TEST_F(SettingsTest, SectionReadersFallBackToTheWholeDefault) {
    EXPECT_EQ(read_udp_settings(), (UdpSettings{9257, true}));
    EXPECT_EQ(read_ws_api_settings(), (WsApiSettings{9258, false, false, ""}));

    write_bytes(file(), R"({"udp":{"port":9300},"wsApi":{"port":9300,"enabled":true,"token":null}})");
    EXPECT_EQ(read_udp_settings(), UdpSettings{});
    EXPECT_EQ(read_ws_api_settings(), WsApiSettings{});

    write_bytes(file(), R"({"udp":[9300,false],"wsApi":{"port":9300,"enabled":true,"token":"t"}})");
    EXPECT_EQ(read_udp_settings(), (UdpSettings{9300, false}));
    EXPECT_EQ(read_ws_api_settings(), (WsApiSettings{9300, true, false, "t"}));
}

TEST_F(SettingsTest, ConcurrentSaversInOneProcessLoseNoKey) {
    constexpr int THREADS = 8;
    constexpr int SAVES = 25;
    std::vector<std::jthread> savers;
    std::atomic<int> failures{0};
    for (int t = 0; t < THREADS; ++t)
        savers.emplace_back([t, &failures] {
            for (int i = 0; i < SAVES; ++i)
                if (merge_settings(json{{"t" + std::to_string(t) + "-" + std::to_string(i), i}})) ++failures;
        });
    savers.clear();
    EXPECT_EQ(failures, 0);
    const auto read = read_settings();
    ASSERT_TRUE(read.value) << read.error;
    EXPECT_EQ(read.value->size(), static_cast<std::size_t>(THREADS * SAVES));
}

TEST_F(SettingsTest, ConcurrentSaversInTwoProcessesLoseNoKey) {
    constexpr int SAVES = 60;
    std::vector<pid_t> children;
    for (const char* prefix : {"first-", "second-"}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < SAVES; ++i)
                if (merge_settings(json{{prefix + std::to_string(i), i}})) ::_exit(1);
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto read = read_settings();
    ASSERT_TRUE(read.value) << read.error;
    EXPECT_EQ(read.value->size(), static_cast<std::size_t>(2 * SAVES));
}

// A process killed at any point of a save leaves either the old or the new document, never a broken one.
TEST_F(SettingsTest, SaverKilledMidSaveLeavesAValidDocument) {
    ASSERT_EQ(merge_settings(json{{"theme", "dark"}, {"cards", json::array({1, 2, 3})}}), std::nullopt);
    std::mt19937 random(12345);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        const std::string key = "round" + std::to_string(round);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A large value makes each write take long enough to be interrupted.
            const std::string filler(16 * 1024, 'x');
            for (int i = 0;; ++i)
                if (merge_settings(json{{key, i}, {"filler", filler}})) ::_exit(1);
        }
        // Wait until the child has saved at least once, then kill it at a random moment.
        const auto deadline =
            std::chrono::steady_clock::now() + pellax_testing::scaled(std::chrono::seconds(30));
        bool saved = false;
        while (!saved && std::chrono::steady_clock::now() < deadline) {
            const auto read = read_settings();
            saved = read.value && read.value->contains(key);
            if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(saved) << "the child never saved";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: a save failed";

        const auto read = read_settings();
        ASSERT_TRUE(read.value) << read.error;
        EXPECT_EQ(read.value->value("theme", ""), "dark");
        EXPECT_TRUE(read.value->contains(key));
    }
}

}  // namespace
