#pragma once
// What every package transfer test needs: an installation folder under an
// isolated HOME (the secure log's key is a throwaway one), the page's side
// of the events, the run's flags, and waits short enough for tests.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/recording_emitter.h"
#include "securelog/log_reader.h"
#include "support/temp_dir.h"
#include "connections/package_transfer.h"
#include "transfer/download_engine.h"

namespace ky::test {

// Head waits stay roomy (they cost nothing unless a server stalls, and a
// loaded machine needs time for TLS); the retry and pause waits are short.
inline transfer::TransferTiming test_timing() {
  transfer::TransferTiming timing;
  timing.probe_head = std::chrono::seconds(10);
  timing.probe_range = std::chrono::seconds(10);
  timing.download_head = std::chrono::seconds(10);
  timing.body_silence = std::chrono::seconds(10);
  timing.retry_wait = std::chrono::milliseconds(1);
  timing.pause_step = std::chrono::milliseconds(5);
  return timing;
}

// Bytes no two offsets of which are likely to be confused: a resumed
// download that lands at the wrong place cannot produce the same file.
inline std::string package_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 0x2545F491;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The SHA-256 of `bytes` by the openssl command, a witness that shares no
// code with the installer's own hashing.
inline std::string openssl_sha256(std::string_view bytes) {
  TempDir dir;
  write_file(dir / "bytes", bytes);
  const auto result = run_command("openssl dgst -sha256 -r " + shell_quote((dir / "bytes").string()));
  EXPECT_EQ(result.status, 0) << result.out;
  return result.out.substr(0, 64);
}

// The package transfer as the installation runs it (several connections
// allowed unless `options` says otherwise), with the answer of the
// one-connection interface.
inline Outcome<transfer::TransferredPackage> transfer_package(const transfer::TransferPaths& paths,
                                                              std::string_view url,
                                                              const transfer::TransferContext& context,
                                                              const connections::PackageTransferOptions& options = {}) {
  auto done = connections::transfer_package(paths, url, context, options);
  if (!done) return fail(done.error());
  return done->package;
}

// The folder's log lines without their time stamps.
inline std::vector<std::string> log_messages(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  auto entries = securelog::read_secure_log(folder);
  if (!entries) return out;
  for (const auto& entry : *entries) {
    const auto close = entry.text.find("] ");
    out.push_back(close == std::string::npos ? entry.text : entry.text.substr(close + 2));
  }
  return out;
}

inline std::vector<std::string> statuses(const RecordingEmitter& emitter) {
  std::vector<std::string> out;
  for (const auto& event : emitter.progress()) out.push_back(event.status);
  return out;
}

class TransferTest : public ::testing::Test {
 protected:
  transfer::TransferContext context(transfer::ClientBuilder builder) {
    return transfer::TransferContext{
        .emitter = emitter_, .control = control_, .build_client = std::move(builder), .timing = timing_};
  }
  std::vector<std::string> log() const { return log_messages(folder_.path()); }
  transfer::TransferPaths paths() const { return transfer::package_paths(folder_.path()); }

  IsolatedHome home_;
  TempDir folder_;
  RecordingEmitter emitter_;
  RunControl control_;
  transfer::TransferTiming timing_ = test_timing();
};

}  // namespace ky::test
