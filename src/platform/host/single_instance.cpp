// The single-instance guard on Linux: an advisory lock on a file in the
// user's runtime folder is the existence marker (the system drops it when
// the holder dies, like a handle), and a Unix socket beside it stands in for
// finding the holder's window by its title and raising it.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/host/posix_error.h"

namespace ky::platform {
namespace {

namespace fs = std::filesystem;
using host::last_errno_text;

// `Local\` guards are per logon session; the runtime folder is per user
// session. Without one, /tmp holds it under the user's id.
fs::path guard_path(std::string_view name, std::string_view suffix) {
  if (const auto separator = name.rfind('\\'); separator != std::string_view::npos) {
    name.remove_prefix(separator + 1);
  }
  std::string file;
  for (const char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    file += plain ? c : '_';
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') return fs::path(runtime) / (file + std::string(suffix));
  return fs::path("/tmp") / fmt::format("{}-{}{}", file, ::getuid(), suffix);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool fill_address(const fs::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// How long either side waits for the other before giving up; a hung holder
// must not hang a second start.
constexpr timeval socket_patience{2, 0};

void set_patience(int fd) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &socket_patience, sizeof socket_patience);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &socket_patience, sizeof socket_patience);
}

class HostInstanceGuard final : public InstanceGuard {
 public:
  HostInstanceGuard(int lock_fd, fs::path socket_path) : lock_(lock_fd), socket_path_(std::move(socket_path)) {}

  ~HostInstanceGuard() override {
    if (server_.joinable()) {
      const char stop = 0;
      [[maybe_unused]] const auto written = ::write(wake_[1], &stop, 1);
      server_.join();
      // Only the holder of the lock ever binds this path, so it is ours.
      ::unlink(socket_path_.c_str());
    }
    for (const int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void answer_raise_requests(std::function<bool()> raise_window) override {
    if (server_.joinable()) return;
    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    if (listener.get() < 0 || !fill_address(socket_path_, address)) return;
    // A socket left by a holder that died is stale: we hold the lock now.
    ::unlink(socket_path_.c_str());
    const mode_t previous = ::umask(0077);
    const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(previous);
    if (bound != 0 || ::listen(listener.get(), 4) != 0 || ::pipe2(wake_.data(), O_CLOEXEC) != 0) return;
    listener_.reset(listener.release());
    server_ = std::thread([this, raise = std::move(raise_window)] { serve(listener_.get(), raise); });
  }

 private:
  void serve(int listener, const std::function<bool()>& raise) {
    std::array<pollfd, 2> watched{pollfd{listener, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
    for (;;) {
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched[1].revents != 0) return;
      if ((watched[0].revents & POLLIN) == 0) continue;
      FileDescriptor peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.get() < 0) continue;
      set_patience(peer.get());
      // Only the same user may raise our window.
      ucred credentials{};
      socklen_t length = sizeof credentials;
      if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
          credentials.uid != ::getuid()) {
        continue;
      }
      std::array<char, 256> request{};
      const auto received = ::recv(peer.get(), request.data(), request.size(), 0);
      if (received <= 0 || std::string_view(request.data(), static_cast<std::size_t>(received)).substr(0, 6) != "raise\n") {
        continue;
      }
      const char answer = raise() ? '1' : '0';
      [[maybe_unused]] const auto sent = ::send(peer.get(), &answer, 1, MSG_NOSIGNAL);
    }
  }

  FileDescriptor lock_;
  FileDescriptor listener_;
  fs::path socket_path_;
  std::array<int, 2> wake_{-1, -1};
  std::thread server_;
};

}  // namespace

Outcome<std::unique_ptr<InstanceGuard>> create_instance_guard(std::string_view name) {
  const auto lock_path = guard_path(name, ".lock");
  std::error_code ignored;
  fs::create_directories(lock_path.parent_path(), ignored);
  FileDescriptor lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return fail(last_errno_text());
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unique_ptr<InstanceGuard>{};
    return fail(last_errno_text());
  }
  return std::unique_ptr<InstanceGuard>(std::make_unique<HostInstanceGuard>(lock.release(), guard_path(name, ".sock")));
}

bool raise_existing_window(std::string_view name, std::string_view /*title*/) {
  // The socket answers for the one window its holder shows, whose title is
  // the installer's.
  sockaddr_un address{};
  if (!fill_address(guard_path(name, ".sock"), address)) return false;
  FileDescriptor peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (peer.get() < 0) return false;
  set_patience(peer.get());
  if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  constexpr std::string_view request = "raise\n";
  if (::send(peer.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  char answer = 0;
  return ::recv(peer.get(), &answer, 1, 0) == 1 && answer == '1';
}

}  // namespace ky::platform
