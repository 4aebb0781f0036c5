#pragma once
// Temporary folders and an isolated HOME for tests.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace ky::test {

// A fresh folder removed (with everything in it) when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Points HOME and the XDG folders at a temporary folder for its lifetime,
// so nothing a test does reaches the real user's profile.
class IsolatedHome {
 public:
  IsolatedHome();
  ~IsolatedHome();
  const std::filesystem::path& home() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view data);

// Runs a command line through the shell; returns exit status and stdout.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult run_command(const std::string& command_line);
std::string shell_quote(const std::string& text);

}  // namespace ky::test
