// The package transfer against a server that answers anything: its response
// heads as raw lines (status lines, Content-Length, Content-Range, interim
// answers, redirects), put together by the client's own head rules
// (platform/response_heads.h), and bodies in pieces of any size that end,
// break or stall anywhere. No socket: a fake client stands where the HTTPS
// client goes, and stands in for the library's reading of each head.
//
// The server's bytes are always those of one endless package C, starting
// where its head says they start (or, when it does not say, where the
// script says), so a body taken at the wrong place shows as wrong bytes.
// Whatever it answers:
//   - the body of a 206 is read only when it starts where the request's
//     range starts, and a ranged request starts where the partial file ends;
//   - the partial file and the package, when there, hold exactly a prefix
//     of C: nothing accepted ever writes a wrong byte.
//
// Input, as text:
//   disk PARTIAL PACKAGE          bytes of C already on disk (optional first line)
//   > BODY PIECE END [at OFFSET]  one response: body length, piece size, and
//                                 how the body ends (end, error, stall), or
//   > refused | > timeout         a request that fails or gets no head
//   HTTP/1.1 206 Partial Content  the head's raw lines, up to the next '>'
//   Content-Range: bytes 5-9/10
//   (blank line)
// Once the script runs out, every request is refused.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "platform/response_heads.h"
#include "connections/package_transfer.h"
#include "transfer/download_engine.h"

namespace {

namespace fs = std::filesystem;
using namespace ky;

constexpr std::uint64_t max_body = 64 << 10;
constexpr std::uint64_t max_on_disk = 64 << 10;

// The package the server holds, without end: byte i is a mix of i, so the
// same bytes taken from another offset differ.
std::byte content_at(std::uint64_t i) {
  std::uint64_t z = i + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::byte>(z ^ (z >> 31));
}

std::uint64_t read_number(std::string_view& text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::uint64_t value = 0;
  while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(text.front() - '0');
    if (value > (1ull << 40)) value = 1ull << 40;
    text.remove_prefix(1);
  }
  return value;
}

std::string_view read_word(std::string_view& text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  const auto end = std::min(text.find_first_of(" \r\n"), text.size());
  const auto word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value of header `name` among raw lines, as a server means it.
std::optional<std::string_view> raw_header(const std::vector<std::string_view>& lines, std::string_view name) {
  for (auto line : lines) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    if (iequal(key, name)) return line.substr(colon + 1);
  }
  return std::nullopt;
}

// The first run of digits in `text`: what a server means by the first
// number it writes.
std::optional<std::uint64_t> first_number(std::string_view text) {
  const auto digit = text.find_first_of("0123456789");
  if (digit == std::string_view::npos) return std::nullopt;
  text.remove_prefix(digit);
  return read_number(text);
}

struct Scripted {
  enum class Kind { refused, timeout, answer } kind = Kind::answer;
  std::vector<std::string_view> lines;
  std::uint64_t body = 0;
  std::uint64_t piece = 1;
  enum class End { end, error, stall } end = End::end;
  std::uint64_t unsaid_offset = 0;  // where the body starts when the head does not say
};

struct Script {
  std::uint64_t partial = 0;
  std::uint64_t package = 0;
  std::vector<Scripted> answers;
  std::size_t next = 0;
};

Script parse_script(std::string_view input) {
  Script script;
  std::vector<std::string_view> lines;
  while (!input.empty()) {
    const auto end = input.find('\n');
    const auto size = end == std::string_view::npos ? input.size() : end + 1;
    lines.push_back(input.substr(0, size));
    input.remove_prefix(size);
  }
  std::size_t at = 0;
  if (!lines.empty() && lines[0].starts_with("disk ")) {
    auto rest = lines[0].substr(5);
    script.partial = std::min(read_number(rest), max_on_disk);
    script.package = std::min(read_number(rest), max_on_disk);
    at = 1;
  }
  for (; at < lines.size(); ++at) {
    auto line = lines[at];
    if (line.starts_with('>')) {
      line.remove_prefix(1);
      Scripted answer;
      const auto first = read_word(line);
      if (first == "refused") {
        answer.kind = Scripted::Kind::refused;
      } else if (first == "timeout") {
        answer.kind = Scripted::Kind::timeout;
      } else {
        std::string_view number = first;
        answer.body = std::min(read_number(number), max_body);
        answer.piece = std::max<std::uint64_t>(1, read_number(line));
        const auto end = read_word(line);
        answer.end = end == "error" ? Scripted::End::error : end == "stall" ? Scripted::End::stall : Scripted::End::end;
        if (read_word(line) == "at") answer.unsaid_offset = read_number(line);
      }
      script.answers.push_back(std::move(answer));
    } else if (!script.answers.empty()) {
      script.answers.back().lines.push_back(line);
    }
  }
  return script;
}

std::uint64_t range_start_of(const platform::HttpRequest& request) {
  for (const auto& header : request.headers) {
    if (header.name == "Range") {
      std::string_view value = header.value;
      value.remove_prefix(std::string_view("bytes=").size());
      return read_number(value);
    }
  }
  return 0;
}

class Exchange final : public platform::HttpExchange {
 public:
  Exchange(const Scripted& answer, std::uint64_t range_start) : answer_(answer), range_start_(range_start) {}

  // The head rules of the real client over the raw lines; the library's own
  // reading (status, declared length, redirects it follows) stood in for.
  Outcome<std::optional<platform::HttpResponseHead>> wait_head(std::chrono::milliseconds) override {
    if (answer_.kind == Scripted::Kind::timeout) return std::optional<platform::HttpResponseHead>();
    platform::ResponseHeads heads;
    std::vector<std::string_view> since_status;
    std::optional<long> status;
    long redirects = 0;
    for (const auto line : answer_.lines) {
      if (line.starts_with("HTTP/")) {
        auto rest = line;
        (void)read_word(rest);
        const auto code = read_word(rest);
        if (code.size() != 3 || code.find_first_not_of("0123456789") != std::string_view::npos) {
          return fail("Weird server reply");
        }
        status = std::stol(std::string(code));
        since_status.clear();
      }
      since_status.push_back(line);
      if (!heads.add_line(line)) continue;
      if (!status) return fail("Weird server reply");
      platform::HeadReading reading{*status, std::nullopt, redirects};
      const auto length = raw_header(since_status, "Content-Length");
      if (length) {
        std::string_view value = *length;
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        if (!value.empty() && value.front() >= '0' && value.front() <= '9') reading.declared_length = read_number(value);
      }
      auto head = heads.finish(reading);
      if (!head) {
        if (*status >= 300 && *status < 400) ++redirects;
        status.reset();
        continue;
      }
      head_ = *head;
      final_lines_ = since_status;
      declared_ = head->content_length;
      return std::optional<platform::HttpResponseHead>(std::move(*head));
    }
    return fail("the server closed the connection without an answer");
  }

  Outcome<platform::BodyRead> read_body(std::vector<std::byte>& into, std::chrono::milliseconds) override {
    if (!started_) {
      started_ = true;
      offset_ = body_offset();
      // The transfer reads only the body of a full answer from byte 0, or of
      // a partial answer that continues exactly where it asked.
      if (head_->status != 200 && head_->status != 206) __builtin_trap();
      if (head_->status == 206 && offset_ != range_start_) __builtin_trap();
      length_ = answer_.body;
      // The library holds the body to its declared length, and a body that
      // ends short of it is an error.
      short_ = declared_ && *declared_ > length_;
      if (declared_ && *declared_ < length_) length_ = *declared_;
    }
    if (sent_ < length_) {
      const std::uint64_t size = std::min<std::uint64_t>({answer_.piece, length_ - sent_, platform::max_body_piece});
      for (std::uint64_t i = 0; i < size; ++i) into.push_back(content_at(offset_ + sent_ + i));
      sent_ += size;
      return platform::BodyRead{platform::BodyRead::Kind::data, static_cast<std::size_t>(size)};
    }
    if (answer_.end == Scripted::End::error) return fail("Connection reset by peer");
    if (answer_.end == Scripted::End::stall) return platform::BodyRead{platform::BodyRead::Kind::timed_out, 0};
    if (short_) return fail("transfer closed with outstanding read data remaining");
    return platform::BodyRead{platform::BodyRead::Kind::end, 0};
  }

 private:
  // Where the server's bytes start: byte 0 for a full answer, the first
  // number of its Content-Range for a partial one, else the script's word.
  std::uint64_t body_offset() const {
    if (head_->status == 200) return 0;
    if (const auto range = raw_header(final_lines_, "Content-Range")) {
      if (const auto first = first_number(*range)) return *first;
    }
    return answer_.unsaid_offset;
  }

  const Scripted& answer_;
  std::uint64_t range_start_;
  std::optional<platform::HttpResponseHead> head_;
  std::vector<std::string_view> final_lines_;
  std::optional<std::uint64_t> declared_;
  bool started_ = false;
  bool short_ = false;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t sent_ = 0;
};

class Client final : public platform::HttpsClient {
 public:
  Client(Script& script, const fs::path& partial) : script_(script), partial_(partial) {}

  Outcome<std::unique_ptr<platform::HttpExchange>> send(const platform::HttpRequest& request) override {
    const std::uint64_t start = range_start_of(request);
    const bool probe = request.method == "HEAD" || (start == 0 && std::ranges::any_of(request.headers, [](const auto& h) {
                                                      return h.name == "Range";
                                                    }));
    // A download request asks for the bytes after those the partial file holds.
    if (!probe && start > 0) {
      std::error_code error;
      if (fs::file_size(partial_, error) != start || error) __builtin_trap();
    }
    if (script_.next >= script_.answers.size()) return fail("Connection refused");
    const Scripted& answer = script_.answers[script_.next++];
    if (answer.kind == Scripted::Kind::refused) return fail("Connection refused");
    return std::unique_ptr<platform::HttpExchange>(std::make_unique<Exchange>(answer, start));
  }

 private:
  Script& script_;
  const fs::path& partial_;
};

class NullEmitter final : public EventEmitter {
 public:
  void emit(std::string_view, const Json&) noexcept override {}
};

const fs::path& scratch() {
  static const fs::path made = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    auto path = base / ("ky-response-head-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(path / "home");
    // The log's key and anything else kept per user stay in the scratch folder.
    ::setenv("HOME", (path / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (path / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (path / "home").c_str(), 1);
    return path;
  }();
  return made;
}

void write_prefix(const fs::path& path, std::uint64_t length) {
  std::string bytes(length, '\0');
  for (std::uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(content_at(i));
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(length));
}

// The file, when there, holds exactly C's first bytes.
void check_prefix(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::uint64_t i = 0;
  for (char c; in.get(c); ++i) {
    if (static_cast<std::byte>(c) != content_at(i)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  Script script = parse_script(std::string_view(reinterpret_cast<const char*>(data), size));
  const fs::path folder = scratch() / "target";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const auto paths = transfer::package_paths(folder);
  if (script.partial > 0) write_prefix(paths.partial, script.partial);
  if (script.package > 0) write_prefix(paths.package, script.package);

  NullEmitter emitter;
  RunControl control;
  transfer::TransferContext context{emitter, control};
  context.build_client = [&](bool) -> Outcome<std::unique_ptr<platform::HttpsClient>> {
    return std::unique_ptr<platform::HttpsClient>(std::make_unique<Client>(script, paths.partial));
  };
  // No real waits: the script's stalls are immediate, retries follow at once.
  using Ms = std::chrono::milliseconds;
  context.timing = transfer::TransferTiming{Ms(0), Ms(0), Ms(0), Ms(0), Ms(0), Ms(0), Ms(1), Ms(3000), Ms(1000)};
  auto clock = std::chrono::steady_clock::time_point{};
  context.now = [&clock] { return clock += std::chrono::milliseconds(700); };

  // One connection: the script is one server's answers in order.
  connections::PackageTransferOptions one;
  one.policy.max_connections = 1;
  const auto done = connections::transfer_package(paths, "https://cdn.example/cliente.tar.zst", context, one);
  if (done && !fs::exists(paths.package)) __builtin_trap();
  check_prefix(paths.partial);
  check_prefix(paths.package);
  return 0;
}
