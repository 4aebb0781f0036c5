#pragma once
// Every wait of the package transfer. The defaults are the product's; tests
// pass short ones so that no test waits for a real network time limit.
#include <chrono>

namespace ky::transfer {

using Milliseconds = std::chrono::milliseconds;

struct TransferTiming {
  Milliseconds probe_head{15'000};      // HEAD: response head
  Milliseconds probe_range{20'000};     // GET bytes=0-0: response head
  Milliseconds download_head{15'000};   // download request: response head
  Milliseconds body_silence{30'000};    // no body bytes for this long: a stall
  Milliseconds retry_wait{5'000};       // before every retry
  Milliseconds pause_step{200};         // pause flag polling
  Milliseconds abort_check{50};         // longest wait (body, pause) without looking at the abort flag
  Milliseconds calibration_after{3'000};// whole seconds of an attempt before the flush size is chosen
  Milliseconds speed_window{1'000};     // shortest speed measurement window
};

}  // namespace ky::transfer
