#pragma once
// An HTTPS client that answers from a script, with a clock the script moves,
// for the transfer's timing-dependent rules (calibration, speed windows) and
// for disk failures that need no network.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/https_client.h"

namespace ky::test {

// Read by the download's supervisor thread while a connection's thread
// moves it.
class FakeClock {
 public:
  using clock = std::chrono::steady_clock;
  clock::time_point now() const { return clock::time_point(clock::duration(ticks_.load())); }
  void advance(clock::duration step) { ticks_.fetch_add(step.count()); }

 private:
  std::atomic<clock::rep> ticks_{std::chrono::duration_cast<clock::duration>(std::chrono::hours(1)).count()};
};

struct FakeBodyStep {
  std::uint64_t bytes = 0;  // a piece of this many bytes ('k'), when above 0
  int repeat = 1;
  // Moved before each piece is handed out.
  std::chrono::steady_clock::duration clock_advance{};
};

struct FakeAnswer {
  platform::HttpResponseHead head;
  std::vector<FakeBodyStep> body;  // then the end of the body
};

// The script and what was asked of it; clients made by client() share it.
class FakeHttpsServer {
 public:
  explicit FakeHttpsServer(FakeClock& clock) : clock_(clock) {}

  void answer(FakeAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  // Read once the transfer is over.
  const std::vector<platform::HttpRequest>& requests() const { return requests_; }
  std::unique_ptr<platform::HttpsClient> client() { return std::make_unique<Client>(*this); }

 private:
  class Client final : public platform::HttpsClient {
   public:
    explicit Client(FakeHttpsServer& server) : server_(server) {}
    Outcome<std::unique_ptr<platform::HttpExchange>> send(const platform::HttpRequest& request) override {
      std::lock_guard lock(server_.mutex_);
      server_.requests_.push_back(request);
      if (server_.answers_.empty()) return fail("no scripted answer");
      auto exchange = std::make_unique<Exchange>(server_.clock_, std::move(server_.answers_.front()));
      server_.answers_.pop_front();
      return std::unique_ptr<platform::HttpExchange>(std::move(exchange));
    }

   private:
    FakeHttpsServer& server_;
  };

  class Exchange final : public platform::HttpExchange {
   public:
    Exchange(FakeClock& clock, FakeAnswer answer) : clock_(clock), answer_(std::move(answer)) {}
    Outcome<std::optional<platform::HttpResponseHead>> wait_head(std::chrono::milliseconds) override {
      return std::optional<platform::HttpResponseHead>(answer_.head);
    }
    Outcome<platform::BodyRead> read_body(std::vector<std::byte>& into, std::chrono::milliseconds) override {
      while (step_ < answer_.body.size() && done_in_step_ >= answer_.body[step_].repeat) {
        ++step_;
        done_in_step_ = 0;
      }
      if (step_ == answer_.body.size()) return platform::BodyRead{platform::BodyRead::Kind::end, 0};
      const auto& step = answer_.body[step_];
      ++done_in_step_;
      clock_.advance(step.clock_advance);
      into.insert(into.end(), step.bytes, std::byte{'k'});
      return platform::BodyRead{platform::BodyRead::Kind::data, step.bytes};
    }

   private:
    FakeClock& clock_;
    FakeAnswer answer_;
    std::size_t step_ = 0;
    int done_in_step_ = 0;
  };

  FakeClock& clock_;
  std::mutex mutex_;
  std::deque<FakeAnswer> answers_;
  std::vector<platform::HttpRequest> requests_;
};

}  // namespace ky::test
