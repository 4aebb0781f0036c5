// Host stand-in for shell links: a freedesktop desktop entry written at the
// shortcut's own path, so the product's file names (and the uninstaller's
// removal by name) stay the same on both systems. The entry is made
// executable, which desktops require before they start a launcher found on
// the desktop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/path_key.h"
#include "common/system_error.h"
#include "platform/host/posix_error.h"
#include "platform/shell_link.h"

namespace ky::platform {
namespace {

// The escapes of a desktop entry's string values.
std::string escaped_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += ch;
    }
  }
  return out;
}

// One quoted argument of an Exec line: inside the quotes '"', '`', '$' and
// '\' take a backslash, '%' is doubled (field codes), and the result is then
// escaped as any string value, which doubles every backslash once more.
std::string exec_argument(std::string_view path) {
  std::string quoted = "\"";
  for (char ch : path) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') quoted += '\\';
    if (ch == '%') quoted += '%';
    quoted += ch;
  }
  quoted += '"';
  return escaped_value(quoted);
}

std::string entry_text(const ShellLinkSpec& shortcut) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + escaped_value(path_to_utf8_lossy(shortcut.link.stem())) + "\n";
  text += "Exec=" + exec_argument(path_to_utf8_lossy(shortcut.target)) + "\n";
  text += "Path=" + escaped_value(path_to_utf8_lossy(shortcut.working_folder)) + "\n";
  text += "Icon=" + escaped_value(path_to_utf8_lossy(shortcut.icon)) + "\n";
  text += "Terminal=false\n";
  return text;
}

class HostShellLinks final : public ShellLinks {
 public:
  Outcome<void> save(const ShellLinkSpec& shortcut) override {
    // A Windows profile always has its desktop folder; a host without a
    // graphical session often has none yet.
    std::error_code error;
    std::filesystem::create_directories(shortcut.link.parent_path(), error);
    if (error) return fail(system_error_text(error));

    const std::string text = entry_text(shortcut);
    const int fd = ::open(shortcut.link.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
    if (fd < 0) return fail(host::last_errno_text());
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        const int code = errno;
        ::close(fd);
        return fail(host::errno_text(code));
      }
      written += static_cast<std::size_t>(put);
    }
    // An overwritten shortcut keeps the mode it had; make sure it can start.
    struct stat info {};
    int code = 0;
    if (::fstat(fd, &info) != 0 || ((info.st_mode & S_IXUSR) == 0 && ::fchmod(fd, (info.st_mode & 07777) | S_IXUSR) != 0)) {
      code = errno;
    }
    if (::close(fd) != 0 && code == 0) code = errno;
    if (code != 0) return fail(host::errno_text(code));
    return {};
  }
};

}  // namespace

ShellLinks& system_shell_links() {
  static HostShellLinks instance;
  return instance;
}

}  // namespace ky::platform
