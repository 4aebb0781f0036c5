#pragma once
// Events on their way to the page. Workers queue them from any thread; the
// window's main loop takes them all at once and hands the page one batch,
// because one script evaluation per event cannot keep up with a download's
// chunk rate.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ky::platform::page {

struct QueuedEvent {
  std::string name;
  std::string payload;  // JSON text
};

// Of several progress events of one kind (install-progress,
// uninstall-progress) in a batch the page only needs the last: it draws the
// latest state. Every other event, each file report included, is kept, in
// order.
std::vector<QueuedEvent> coalesce_events(std::vector<QueuedEvent> events);

// The events as the page's dispatcher takes them, a JSON array of
// [name, payload] pairs ("" when there are none).
std::string events_json(const std::vector<QueuedEvent>& events);

// The page-side call that delivers `events` ("" when there are none).
std::string dispatch_script(const std::vector<QueuedEvent>& events);

class EventBatch {
 public:
  // True when the batch was empty: the caller schedules one flush.
  bool push(std::string_view name, std::string payload);
  // Everything queued, coalesced, as one dispatch script; "" when empty.
  std::string take_script();
  // The same as a JSON array (events_json); "" when empty.
  std::string take_json();

 private:
  std::vector<QueuedEvent> take();
  std::mutex mutex_;
  std::vector<QueuedEvent> events_;
};

}  // namespace ky::platform::page
