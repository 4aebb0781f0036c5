#include "pipeline/streamed_unpack.h"

#include <system_error>

#include <fmt/format.h>

#include "pipeline/installation_driver.h"


namespace ky::pipeline {

void GrowingPackage::grew(std::uint64_t prefix, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  if (prefix < prefix_) restarted_ = true;
  prefix_ = prefix;
  size_ = size;
  changed_.notify_all();
}

void GrowingPackage::ended(bool complete) {
  std::lock_guard lock(mutex_);
  ended_ = true;
  complete_ = complete;
  changed_.notify_all();
}

void GrowingPackage::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

bool GrowingPackage::restarted() const {
  std::lock_guard lock(mutex_);
  return restarted_;
}

bool GrowingPackage::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

Outcome<std::size_t> GrowingPackage::read_some(std::span<std::byte> buffer) {
  std::uint64_t available = 0;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopped_ || restarted_ || ended_ || position_ < prefix_; });
    if (stopped_ || restarted_) return fail("la descarga del paquete no siguió");
    if (position_ >= prefix_) {
      if (complete_ && position_ >= size_) return std::size_t{0};
      return fail("la descarga del paquete terminó sin completarlo");
    }
    available = prefix_ - position_;
  }
  if (!file_) {
    // The download renames its partial file once complete; the bytes are
    // the same under the package's name.
    auto opened = platform::File::open(paths_.partial, platform::OpenMode::read);
    if (!opened) opened = platform::File::open(paths_.package, platform::OpenMode::read);
    if (!opened) return fail(opened.error());
    file_.emplace(std::move(*opened));
  }
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(available, buffer.size()));
  if (auto read = file_->read_exact_at(position_, buffer.first(wanted)); !read) return fail(read.error());
  position_ += wanted;
  return wanted;
}

StreamedUnpack::StreamedUnpack(EventEmitter& emitter, RunControl& control, const extraction::ExtractTiming& timing,
                               std::filesystem::path target, const transfer::TransferPaths& paths)
    : events_(emitter), control_(control), timing_(timing), target_(std::move(target)), package_(paths) {}

StreamedUnpack::~StreamedUnpack() { abandon(); }

void StreamedUnpack::grew(std::uint64_t prefix, std::uint64_t size) {
  package_.grew(prefix, size);
  if (prefix == 0 || started_.exchange(true)) return;
  try {
    worker_ = std::thread([this, size] { run(size); });
  } catch (const std::system_error&) {
    // No thread: the package is unpacked once it is complete, as before.
    started_.store(false);
  }
}

void StreamedUnpack::run(std::uint64_t size) {
  try {
    result_.emplace(extraction::extract_stream(events_, target_, package_, size, control_, timing_));
  } catch (const std::exception& ex) {
    fault_ = ex.what();
  } catch (...) {
    fault_ = "excepción desconocida";
  }
}

void StreamedUnpack::download_ended(bool complete) { package_.ended(complete); }

std::optional<ExtractedFiles> StreamedUnpack::finish() {
  events_.open();
  if (worker_.joinable()) worker_.join();
  if (package_.restarted() || package_.stopped()) return std::nullopt;
  if (!result_) return ExtractedFiles(fail(fmt::format(fmt::runtime(extraction_worker_fault_text), fault_)));
  return std::move(*result_);
}

void StreamedUnpack::abandon() {
  package_.stop();
  if (worker_.joinable()) worker_.join();
}

}  // namespace ky::pipeline
