/*
 * Lets a second launch learn that another copy is running and hand its folder and arguments over.
 * On the sending side, forward_text builds the text, encode_frame wraps it, and send_frame pushes
 * it through the descriptor from connect_socket, which it then closes. On the receiving side,
 * chunks go into FrameReader::feed until it reports complete, and decode_text splits the body. The
 * lock shares no state with the socket code, so the caller decides the order of the two.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "pellax_core/text.hpp"

namespace pellax_shell::single_instance {

namespace fs = std::filesystem;

std::optional<fs::path> runtime_dir() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) return fs::path(xdg);
    const uid_t uid = getuid();
    fs::path dir = "/tmp/pellax-" + std::to_string(uid);
    // EEXIST is not a failure: a folder left by an earlier launch is reused, but only after the
    // same checks as a new one. Mode 0750, for example, leaves 050 under the 077 mask and is
    // refused.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // A folder planted by someone else (or a link to one) would let them see or take our locks.
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
        return std::nullopt;
    return dir;
}

LockFile::LockFile(fs::path path) : path_(std::move(path)) {}

LockState LockFile::try_lock() {
    if (held_) return LockState::acquired;
    // The descriptor survives a held_elsewhere result, so a caller can retry without opening the
    // file again.
    if (fd_ < 0) {
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return LockState::failed;
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return LockState::acquired;
    }
    return errno == EWOULDBLOCK ? LockState::held_elsewhere : LockState::failed;
}

std::string forward_text(std::string_view cwd, const std::vector<std::string>& args) {
    std::string text(cwd);
    text += '|';
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) text += '|';
        text += args[i];
    }
    return text;
}

namespace {

// Lowest byte first whatever the host's byte order: 1542 is 0x0606 and becomes 06 06 00 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t get_u32(const char* p) {
    std::uint32_t v = 0;
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and set
    // the higher bits of v.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

}  // namespace

std::string encode_frame(std::string_view text) {
    std::string frame;
    put_u32(frame, FORWARD_TAG);
    put_u32(frame, static_cast<std::uint32_t>(text.size() + 1));  // the NUL counts
    frame.append(text);
    frame += '\0';
    return frame;
}

// Empty pieces are kept: "/a|" gives the folder "/a" and one empty argument, while "/a" gives no
// arguments.
Forwarded decode_text(std::string_view body) {
    if (const auto nul = body.find('\0'); nul != std::string_view::npos) body = body.substr(0, nul);
    Forwarded f;
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const auto bar = body.find('|', start);
        const auto piece = body.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        if (first)
            f.cwd = std::string(piece);
        else
            f.args.emplace_back(piece);
        first = false;
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return f;
}

FrameReader::ReadState FrameReader::feed(std::string_view bytes) {
    while (!bytes.empty() && !have_header_) {
        // The 8 header bytes may come split over several calls; whatever follows them in the same
        // chunk stays in `bytes` for the body.
        const auto take = std::min<std::size_t>(8 - header_.size(), bytes.size());
        header_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (header_.size() == 8) {
            tag_ = get_u32(header_.data());
            length_ = get_u32(header_.data() + 4);
            have_header_ = true;
            if (length_ > FRAME_MAX) return ReadState::invalid;
        }
    }
    if (!have_header_) return ReadState::need_more;
    // body_ never outgrows length_, so this cannot wrap below zero. A length of 0 is complete as
    // soon as the header is.
    const auto want = length_ - body_.size();
    if (bytes.size() > want) return ReadState::invalid;  // a peer sends one frame and waits
    body_.append(bytes);
    return body_.size() == length_ ? ReadState::complete : ReadState::need_more;
}

int connect_socket(const fs::path& socket_path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = socket_path.string();
    // An exact fit is refused too, because the copy below needs one more byte for the NUL.
    if (p.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // An instance stuck in its start-up never accepts; once its queue is full, connect() would wait for ever.
    const timeval bound{static_cast<time_t>(FORWARD_TIMEOUT.count() / 1000), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void send_frame(int fd, std::string_view frame, std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    // Both phases share one deadline: if sending takes 1000 of 3000 ms, 2000 are left for the
    // answer. The clamp at 0 matters because poll() takes a negative timeout as no limit.
    auto remaining_ms = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        return static_cast<int>(std::max<long long>(0, std::min<long long>(left, INT_MAX)));
    };
    // A blocking send() could outlast the deadline; this way a full buffer gives EAGAIN and the
    // wait happens in poll().
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            const int ms = remaining_ms();
            if (ms == 0 || poll(&p, 1, ms) <= 0) break;
            continue;
        }
        break;
    }
    // A partly sent frame gets no answer, so the wait is skipped. A closed connection also wakes
    // poll(), and recv() then returns without a byte.
    if (sent == frame.size()) {
        pollfd p{fd, POLLIN, 0};
        for (int ms = remaining_ms(); ms > 0; ms = remaining_ms()) {
            const int r = poll(&p, 1, ms);
            if (r < 0 && errno == EINTR) continue;
            if (r > 0) {
                char ack;
                [[maybe_unused]] const ssize_t n = recv(fd, &ack, 1, 0);
            }
            break;
        }
    }
    close(fd);
}

std::string current_dir_text() {
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    if (ec) return {};
    return pellax_core::text::utf8_lossy(cwd.native());
}

}  // namespace pellax_shell::single_instance
