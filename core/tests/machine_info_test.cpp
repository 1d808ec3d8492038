/*
 * Checks how a machine's serial is derived from its processor name, mainboard and network address,
 * and that it stays the same between calls. Most tests follow the data: read_hardware_parts
 * collects the three parts below a given root folder, and serial_from_parts turns them into the
 * serial. FakeRoot builds such a folder in the temporary directory for each case, so those results
 * do not depend on the machine running the tests. The last two tests cover concurrent callers and
 * the serial of the real machine.
 */
#include "pellax_core/machine_info.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace pellax_core::machine_info;

namespace {

// Serial of three empty parts ("||"): what every machine gets whose identifiers cannot be read.
constexpr const char* EMPTY_PARTS_SERIAL = "TAMX565d240f5343e625ae579a4d";

TEST(MachineSerial, Sha256HexIsLowerCaseHex) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The length 3 is passed explicitly; built from the bare literal, the string would stop at the
    // NUL and hold just "a".
    EXPECT_EQ(sha256_hex(std::string("a\0b", 3)),
              "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138")
        << "embedded NUL bytes are hashed too";
}

TEST(MachineSerial, DerivedFromTheJoinedParts) {
    struct Case {
        HardwareParts parts;
        const char* serial;
    };
    // The joined texts are "||" and "X||AA:BB:CC:DD:EE:FF": an empty part still keeps its
    // separators.
    const Case cases[] = {
        {{"", "", ""}, EMPTY_PARTS_SERIAL},
        {{"X", "", "AA:BB:CC:DD:EE:FF"}, "TAMXc0020af5bf151c41efa00ba7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parts.cpu + "|" + c.parts.mainboard + "|" + c.parts.mac);
        EXPECT_EQ(serial_from_parts(c.parts), c.serial);
    }
}

// A fake root holding only the files of one case: path relative to the root -> content. A path ending in "/"
// is an empty folder; a content of "->target" makes a symbolic link.
class FakeRoot {
  public:
    explicit FakeRoot(const std::map<std::string, std::string>& files) {
        // mkdtemp replaces the six X's in place, so it needs this writable string, which
        // afterwards holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "pellax-root-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        root_ = pattern;
        for (const auto& [path, content] : files) {
            const fs::path target = root_ / path;
            if (path.ends_with('/')) {
                fs::create_directories(target);
                continue;
            }
            // Paths come without their folders, so the parents are made first; otherwise the link
            // or file below could not be created.
            fs::create_directories(target.parent_path());
            if (content.starts_with("->")) {
                // The target need not exist. The "device" link in NIC_EN points to
                // sys/devices/pci0, which is not created, so the reader has to accept a dangling
                // link as a sign of a physical interface.
                fs::create_symlink(content.substr(2), target);
            } else {
                std::ofstream(target, std::ios::binary) << content;
            }
        }
    }
    ~FakeRoot() { fs::remove_all(root_); }
    const fs::path& path() const { return root_; }

  private:
    fs::path root_;
};

// One physical interface: a "device" entry plus an address in lower case with a line break, which
// the reader is expected to return as "AA:BB:CC:DD:EE:FF".
const std::map<std::string, std::string> NIC_EN = {{"sys/class/net/enp3s0/device", "->../../../devices/pci0"},
                                                   {"sys/class/net/enp3s0/address", "aa:bb:cc:dd:ee:ff\n"}};

// Works on its own copy, so NIC_EN stays unchanged for the next case. On a duplicate path insert
// keeps the entry from the first map, so the second can add files but not replace them.
std::map<std::string, std::string> with(std::map<std::string, std::string> files,
                                        const std::map<std::string, std::string>& more) {
    files.insert(more.begin(), more.end());
    return files;
}

TEST(MachineSerial, ReadsIdentifiersFromProcAndSys) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        HardwareParts expected;
    };
    // Two processors with different names: the first has to win, with its outer blanks removed and
    // its inner ones kept.
    const std::string cpuinfo =
        "processor\t: 0\nvendor_id\t: X\nmodel name\t:  Studio CPU @ 3.0GHz \n\n"
        "processor\t: 1\nmodel name\t: Other\n";
    // The interface names are chosen by sort order. "aaa-bridge", "em0" and "em1" all come before
    // "enp3s0", so each would win if it were not skipped for its missing device or its useless
    // address. "eth0" comes after it and has a valid address, so it loses by name alone.
    const Case cases[] = {
        {"blanks around the processor name, no board, lower-case MAC",
         with(NIC_EN, {{"proc/cpuinfo", "model name\t:   X  \n"}}),
         {"X", "", "AA:BB:CC:DD:EE:FF"}},
        {"first processor's name", {{"proc/cpuinfo", cpuinfo}}, {"Studio CPU @ 3.0GHz", "", ""}},
        {"board serial",
         {{"sys/class/dmi/id/board_serial", " MB-1234 \n"}, {"sys/class/dmi/id/board_name", "B450M\n"}},
         {"", "MB-1234", ""}},
        {"placeholder serial gives the product",
         {{"sys/class/dmi/id/board_serial", "To Be Filled By O.E.M.\n"},
          {"sys/class/dmi/id/board_name", "B450M\n"}},
         {"", "B450M", ""}},
        {"placeholder in any letter case, inside other text",
         {{"sys/class/dmi/id/board_serial", "xx DEFAULT STRING xx\n"},
          {"sys/class/dmi/id/board_name", "B450M"}},
         {"", "B450M", ""}},
        {"blank serial gives the product",
         {{"sys/class/dmi/id/board_serial", " \t\n"}, {"sys/class/dmi/id/board_name", "B450M"}},
         {"", "B450M", ""}},
        {"missing serial gives the product", {{"sys/class/dmi/id/board_name", "B450M"}}, {"", "B450M", ""}},
        {"bytes that are not UTF-8 are replaced",
         {{"sys/class/dmi/id/board_name", "B\xFF"}},
         {"", "B\uFFFD", ""}},
        {"interface without a device, and lo, are skipped",
         with(NIC_EN, {{"sys/class/net/lo/address", "00:00:00:00:00:00\n"},
                       {"sys/class/net/aaa-bridge/address", "12:34:56:78:9a:bc\n"}}),
         {"", "", "AA:BB:CC:DD:EE:FF"}},
        {"the lowest name wins among physical interfaces",
         with(NIC_EN,
              {{"sys/class/net/eth0/device/", ""}, {"sys/class/net/eth0/address", "02:00:00:00:00:01\n"}}),
         {"", "", "AA:BB:CC:DD:EE:FF"}},
        {"all-zero and empty addresses are skipped",
         with(NIC_EN, {{"sys/class/net/em0/device/", ""},
                       {"sys/class/net/em0/address", "00:00:00:00:00:00\n"},
                       {"sys/class/net/em1/device/", ""},
                       {"sys/class/net/em1/address", "\n"}}),
         {"", "", "AA:BB:CC:DD:EE:FF"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case, removed at the end of the round, so files of one case cannot
        // reach the next.
        const FakeRoot root(c.files);
        const auto parts = read_hardware_parts(root.path());
        EXPECT_EQ(parts.cpu, c.expected.cpu);
        EXPECT_EQ(parts.mainboard, c.expected.mainboard);
        EXPECT_EQ(parts.mac, c.expected.mac);
    }
}

// Sources that exist but say nothing usable count as empty parts, like a hardware query that answered
// garbage.
TEST(MachineSerial, UnusableSourcesGiveTheSerialOfEmptyParts) {
    const FakeRoot nothing({});
    EXPECT_EQ(serial_from_parts(read_hardware_parts(nothing.path())), EMPTY_PARTS_SERIAL);

    // Each source fails in its own way: no "model name" field, a placeholder serial beside a blank
    // product name, a plausible address on an interface without a device, and a physical interface
    // whose address is a folder.
    const FakeRoot garbage({
        {"proc/cpuinfo", "\x01\xFE garbage without the field\nprocessor: 0\n"},
        {"sys/class/dmi/id/board_serial", "Default string"},
        {"sys/class/dmi/id/board_name", "  \n"},
        {"sys/class/net/lo/address", "00:00:00:00:00:00\n"},
        {"sys/class/net/ifb0/address", "9e:1b:2c:3d:4e:5f\n"},
        {"sys/class/net/eth0/device/", ""},
        {"sys/class/net/eth0/address/", ""},  // unreadable as text
    });
    EXPECT_EQ(serial_from_parts(read_hardware_parts(garbage.path())), EMPTY_PARTS_SERIAL);
}

TEST(MachineSerial, CellComputesOnceForConcurrentCallers) {
    detail::SerialCell cell;
    std::atomic<int> computations{0};
    // The 50 ms pause keeps the first computation running while the other callers arrive; a cell
    // that let two of them in would raise the count above 1.
    const auto slow = [&] {
        ++computations;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::string("TAMX0123");
    };
    std::atomic<bool> go{false};
    // Sized before the threads start, so each thread writes to its own element and the references
    // stay valid.
    std::vector<std::string> results(8);
    {
        // The jthreads join at the end of this block, so the results are read after every caller
        // has finished.
        std::vector<std::jthread> callers;
        for (auto& result : results)
            callers.emplace_back([&] {
                while (!go) std::this_thread::yield();
                result = cell.get(slow);
            });
        // Releases the waiting callers together, so that they meet in the cell instead of arriving
        // one after another.
        go = true;
    }
    EXPECT_EQ(computations, 1);
    for (const auto& result : results) EXPECT_EQ(result, "TAMX0123");
    // A filled cell returns its stored value and ignores the function of a later call.
    EXPECT_EQ(cell.get([] { return std::string("other"); }), "TAMX0123");
}

TEST(MachineSerial, ThisMachinesSerialIsWellFormedAndStable) {
    std::vector<std::string> results(8);
    {
        std::vector<std::jthread> callers;
        for (auto& result : results) callers.emplace_back([&] { result = machine_serial_cached(); });
    }
    // Holds on a machine with unreadable identifiers too, since the serial of empty parts has the
    // same form: TAMX and 24 hex digits.
    const std::regex form("TAMX[0-9a-f]{24}");
    EXPECT_TRUE(std::regex_match(results[0], form)) << results[0];
    for (const auto& result : results) EXPECT_EQ(result, results[0]);
    // The cached serial must equal a fresh computation, and two fresh ones must agree.
    EXPECT_EQ(compute_machine_serial(), results[0]);
    EXPECT_EQ(compute_machine_serial(), compute_machine_serial());
}

}  // namespace
