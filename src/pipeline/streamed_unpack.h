#pragma once
// Unpacking while the package still arrives: the extraction follows the
// partial file's first bytes as the download completes them (the prefix
// without a gap), and waits for them; it never reads a byte the download
// has not written. Its events are held back while the download's own fill
// the bar, and go out once the download is over.
//
// Nothing it unpacks counts before the download is complete: a failed
// download or a download that started over leaves the run to the usual
// extraction of the complete package (the files unpacked stay, as after
// any failed extraction, and the next run unpacks over them). The driver
// uses it only for packages not pinned to a digest: those are checked
// whole before anything is unpacked.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/outcome.h"
#include "common/progress.h"
#include "extraction/byte_source.h"
#include "extraction/extract_package.h"
#include "platform/file.h"
#include "transfer/download_engine.h"

namespace ky::pipeline {

// The partial file as far as the download has completed it.
class GrowingPackage final : public extraction::InputStream {
 public:
  explicit GrowingPackage(const transfer::TransferPaths& paths) : paths_(paths) {}
  // From the download: the complete prefix is now `prefix` of `size`
  // bytes; 0 after bytes were seen means the download started over.
  void grew(std::uint64_t prefix, std::uint64_t size);
  // The download is over (every byte written, or not).
  void ended(bool complete);
  // Reading ends at once with a failure.
  void stop();
  // Whether what was read may no longer be the package's bytes.
  bool restarted() const;
  bool stopped() const;

  Outcome<std::size_t> read_some(std::span<std::byte> buffer) override;

 private:
  const transfer::TransferPaths& paths_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t prefix_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  bool ended_ = false;
  bool complete_ = false;
  bool restarted_ = false;
  bool stopped_ = false;
  std::optional<platform::File> file_;
};

// Passes events on only once opened: the download's events tell the player
// where things stand until then. The last file named while held is told at
// the opening, so that the page names a file even when the whole package
// was unpacked while it arrived.
class HeldEvents final : public EventEmitter {
 public:
  explicit HeldEvents(EventEmitter& next) : next_(next) {}
  void open() {
    std::optional<Json> last;
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
      last.swap(last_file_);
    }
    if (last) next_.emit(extracting_file_event, *last);
  }
  void emit(std::string_view event, const Json& payload) noexcept override {
    {
      const std::lock_guard lock(mutex_);
      if (!open_) {
        if (event == extracting_file_event) last_file_ = payload;
        return;
      }
    }
    next_.emit(event, payload);
  }

 private:
  EventEmitter& next_;
  std::mutex mutex_;
  bool open_ = false;
  std::optional<Json> last_file_;
};

using ExtractedFiles = Outcome<std::vector<std::string>>;

class StreamedUnpack {
 public:
  StreamedUnpack(EventEmitter& emitter, RunControl& control, const extraction::ExtractTiming& timing,
                 std::filesystem::path target, const transfer::TransferPaths& paths);
  // Stops and waits for the extraction if it still runs.
  ~StreamedUnpack();
  StreamedUnpack(const StreamedUnpack&) = delete;
  StreamedUnpack& operator=(const StreamedUnpack&) = delete;

  // The download's prefix callback; the extraction starts with the first
  // bytes.
  void grew(std::uint64_t prefix, std::uint64_t size);
  // The download ended: complete or not.
  void download_ended(bool complete);
  // Whether the extraction started at all (a package found complete on
  // disk is unpacked the usual way).
  bool started() const { return started_.load(); }
  // The extraction's events go out from now on; waits for its end. nullopt
  // when its bytes may not be the package's (the download started over):
  // the package is then unpacked again from the file.
  std::optional<ExtractedFiles> finish();
  // Ends the extraction at its next read and waits for it.
  void abandon();

 private:
  void run(std::uint64_t size);

  HeldEvents events_;
  RunControl& control_;
  const extraction::ExtractTiming& timing_;
  std::filesystem::path target_;
  GrowingPackage package_;
  std::atomic<bool> started_{false};
  std::optional<ExtractedFiles> result_;
  std::string fault_;
  std::thread worker_;
};

}  // namespace ky::pipeline
