#include "transfer/partial_writer.h"

namespace ky::transfer {

PartialWriter::PartialWriter(platform::File file, PipelinedSha256* hasher)
    : file_(std::move(file)), hasher_(hasher) {
  // Reserved once per attempt, so appends never reallocate unless a single
  // piece is larger than the room left.
  buffer_.reserve(write_buffer_capacity);
}

Outcome<PartialWriter> PartialWriter::open(const std::filesystem::path& path, bool restart,
                                           PipelinedSha256* hasher) {
  auto file = platform::File::open(path, restart ? platform::OpenMode::create_truncate : platform::OpenMode::append);
  if (!file) return fail(file.error());
  return PartialWriter(std::move(*file), hasher);
}

Outcome<void> PartialWriter::flush() {
  if (buffer_.empty()) return {};
  if (auto written = file_.write_all(buffer_); !written) return written;
  // The written block goes to the hashing thread as it is; an empty buffer
  // of the same capacity takes its place.
  if (hasher_ != nullptr) {
    hasher_->take(buffer_);
  } else {
    buffer_.clear();
  }
  return {};
}

}  // namespace ky::transfer
