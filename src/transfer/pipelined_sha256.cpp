#include "transfer/pipelined_sha256.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace ky::transfer {
namespace {

// One buffer being hashed while the loop fills the next: more would only
// hold memory, since a hash that falls behind must slow the loop anyway.
constexpr std::size_t spare_count = 2;

}  // namespace

PipelinedSha256::PipelinedSha256(std::unique_ptr<platform::Sha256> hasher, std::size_t capacity)
    : hasher_(std::move(hasher)) {
  spares_.resize(spare_count);
  for (auto& buffer : spares_) buffer.reserve(capacity);
}

Outcome<std::unique_ptr<PipelinedSha256>> PipelinedSha256::make(std::size_t capacity) {
  auto hasher = platform::make_sha256();
  if (!hasher) return fail(hasher.error());
  auto pipelined = std::make_unique<PipelinedSha256>(std::move(*hasher), capacity);
  try {
    pipelined->worker_ = std::thread([raw = pipelined.get()] { raw->run(); });
  } catch (const std::system_error& ex) {
    return fail(fmt::format("No se pudo iniciar el cálculo del SHA-256: {}", ex.what()));
  }
  return pipelined;
}

PipelinedSha256::~PipelinedSha256() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void PipelinedSha256::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (stopping_) return;  // whatever is still queued belongs to no digest any more
    std::vector<std::byte> block = std::move(queued_.front());
    queued_.pop_front();
    busy_ = true;
    lock.unlock();
    hasher_->update(block);
    block.clear();
    lock.lock();
    busy_ = false;
    spares_.push_back(std::move(block));
    changed_.notify_all();
  }
}

std::vector<std::byte> PipelinedSha256::spare(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return !spares_.empty(); });
  std::vector<std::byte> buffer = std::move(spares_.back());
  spares_.pop_back();
  return buffer;
}

void PipelinedSha256::take(std::vector<std::byte>& block) {
  if (block.empty()) return;
  std::unique_lock lock(mutex_);
  std::vector<std::byte> empty = spare(lock);
  queued_.push_back(std::exchange(block, std::move(empty)));
  changed_.notify_all();
}

void PipelinedSha256::update(std::span<const std::byte> data) {
  if (data.empty()) return;
  std::unique_lock lock(mutex_);
  std::vector<std::byte> buffer = spare(lock);
  lock.unlock();
  buffer.assign(data.begin(), data.end());
  lock.lock();
  queued_.push_back(std::move(buffer));
  changed_.notify_all();
}

Outcome<platform::Sha256Digest> PipelinedSha256::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queued_.empty() && !busy_; });
  // The worker waits for a block meanwhile, so the hasher is ours alone.
  return hasher_->finish();
}

}  // namespace ky::transfer
