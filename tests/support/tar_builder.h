#pragma once
// Hand-made tar streams and Zstandard frames for the extraction tests,
// hostile ones included: every header field can be set, and metadata entries
// (GNU long names, extended headers) can be put in front of any entry.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ky::test {

struct TarHeader {
  std::string name;  // the 100-byte name field (truncated if longer)
  char type = '0';
  std::string data;
  std::string link;
  std::uint32_t mode = 0644;
  std::int64_t mtime = 1'600'000'000;
  std::string prefix;  // ustar prefix field
  bool gnu_magic = false;  // "ustar  \0" instead of "ustar\0" "00"
};

class TarBuilder {
 public:
  TarBuilder& entry(const TarHeader& header);
  TarBuilder& file(std::string name, std::string data = "", std::uint32_t mode = 0644);
  TarBuilder& dir(std::string name);
  TarBuilder& symlink(std::string name, std::string target);
  TarBuilder& hard_link(std::string name, std::string target);
  TarBuilder& special(std::string name, char type);  // devices, FIFOs ...
  // Metadata for the next entry.
  TarBuilder& gnu_long_name(std::string_view name);
  TarBuilder& gnu_long_link(std::string_view name);
  TarBuilder& pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x');
  // Raw bytes appended as they are.
  TarBuilder& raw(std::string_view bytes);

  // The stream so far followed by the end-of-archive marker.
  std::string finish() const { return bytes_ + std::string(1024, '\0'); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// One 512-byte header block with a correct checksum.
std::string tar_header_block(const TarHeader& header, std::uint64_t size);
// Recomputes the checksum of a header block edited by hand.
void fix_checksum(std::string& block);
// One extended-header record, "LENGTH key=value\n".
std::string pax_record(std::string_view key, std::string_view value);

// A Zstandard frame of `data`. With window_log set, the frame declares that
// window whatever the data's size; with `checksum`, it carries the content
// checksum (as packages made by kyctl pack do).
std::string zstd_compress(std::string_view data, int level = 3, int window_log = 0, bool checksum = false);

}  // namespace ky::test
