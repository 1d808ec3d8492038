// Single-instance plumbing without GTK: the private runtime folder, lock files held for the life of the process,
// and the forwarded-launch frame over a Unix stream socket.
//
// Frame: u32 LE tag (1542), u32 LE byte count, then that many bytes: the UTF-8 text "cwd|arg0|arg1..." and one NUL.
// The receiver answers one byte once it has handled the launch.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellax_shell::single_instance {

inline constexpr std::uint32_t FORWARD_TAG = 1542;
inline constexpr std::size_t FRAME_MAX = 1 << 20;  // a launch never needs more; bounds what a peer can make us hold
inline constexpr std::chrono::milliseconds FORWARD_TIMEOUT{3000};

// $XDG_RUNTIME_DIR when set; else /tmp/pellax-<uid>, created 0700 and refused unless it is a real folder owned by
// us with no access for others. Absent when no usable folder exists.
std::optional<std::filesystem::path> runtime_dir();

enum class LockState { acquired, held_elsewhere, failed };

// A lock file opened close-on-exec and locked with flock. The descriptor is deliberately never closed by the
// program: the kernel drops the lock when the process ends, which is what the next launch waits for.
class LockFile {
public:
    explicit LockFile(std::filesystem::path path);
    // One non-blocking attempt. After `acquired` the lock stays held for the life of the process.
    LockState try_lock();
    bool held() const { return held_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool held_ = false;
};

// The text of a forwarded launch, without the NUL: cwd, "|", the arguments joined by "|". No escaping.
std::string forward_text(std::string_view cwd, const std::vector<std::string>& args);
// The whole frame for a text.
std::string encode_frame(std::string_view text);

struct Forwarded {
    std::string cwd;
    std::vector<std::string> args;
};
// Reads the text of a frame body: up to its first NUL (or all of it), split at '|', first piece the folder.
Forwarded decode_text(std::string_view body);

// Incremental reader for the receiving side.
class FrameReader {
public:
    enum class ReadState { need_more, complete, invalid };
    ReadState feed(std::string_view bytes);
    std::uint32_t tag() const { return tag_; }
    const std::string& body() const { return body_; }

private:
    std::string header_;
    std::string body_;
    std::uint32_t tag_ = 0;
    std::uint32_t length_ = 0;
    bool have_header_ = false;
};

// Connects to a listening instance; -1 when nobody listens there. The descriptor is close-on-exec.
int connect_socket(const std::filesystem::path& socket_path);
// Sends the frame and waits for the one-byte answer, all within `timeout`. The outcome is not reported: a launch
// is handed over as well as it can be. Closes fd.
void send_frame(int fd, std::string_view frame, std::chrono::milliseconds timeout);

// The current folder as UTF-8 text (invalid bytes as U+FFFD); empty when it cannot be read.
std::string current_dir_text();

}  // namespace pellax_shell::single_instance
