#pragma once
// A disk that fills up, for as long as the object lives: no file of this
// process can grow past `bytes` (writes beyond fail with EFBIG), as when the
// disk is full. Not for tests that run threads writing files meanwhile.
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace ky::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes) {
    // The write fails with EFBIG instead of the process being killed.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    limited.rlim_cur = static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

}  // namespace ky::test
