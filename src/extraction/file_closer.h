#pragma once
// Extracted files are closed (their modification time set first) on a few
// threads of their own, not on the one that writes the next file: Windows'
// real-time scanner inspects a file when its handle closes, often for tens
// of milliseconds, and thousands of files closed one after the other would
// wait for every scan in turn. At most `max_open` files wait to be closed,
// so handles and memory stay bounded; the first close that fails is kept
// with the text that names its file, and the extraction reports it.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/outcome.h"
#include "platform/unpack_file_system.h"

namespace ky::extraction {

class FileCloser {
 public:
  // With 0 threads every close happens at once on the caller's thread.
  explicit FileCloser(std::size_t threads, std::size_t max_open = 128);
  // Waits for every close still pending.
  ~FileCloser();
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

  // Closes `file` with `modified` as its time; `describe` turns the
  // system's text of a failure into the failure reported for it. `key`
  // names the file (its path below the folder) for wait_for. Blocks while
  // `max_open` files are already waiting.
  void close(std::unique_ptr<platform::UnpackedFile> file, std::int64_t modified,
             std::function<Failure(const std::string&)> describe, std::string key);
  // Until the file of `key` handed over earlier is closed: a name is
  // written again, or linked to, only once its last writer let it go.
  void wait_for(const std::string& key);
  // The first failure so far, if any.
  std::optional<Failure> failure();
  // Waits for every pending close; the first failure, if any.
  Outcome<void> drain();

 private:
  struct Job {
    std::unique_ptr<platform::UnpackedFile> file;
    std::int64_t modified;
    std::function<Failure(const std::string&)> describe;
    std::string key;
  };
  void work();
  void run(Job& job);

  std::size_t threads_wanted_;
  std::size_t max_open_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  std::unordered_multiset<std::string> open_;  // handed over, not yet closed
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::optional<Failure> failure_;
  std::vector<std::thread> threads_;
};

}  // namespace ky::extraction
