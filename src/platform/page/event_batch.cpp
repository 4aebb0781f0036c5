#include "platform/page/event_batch.h"

#include <algorithm>
#include <array>
#include <set>

#include "common/strict_json.h"

namespace ky::platform::page {
namespace {

// Progress events describe a state: the last of a batch says it all. File
// reports are each a line of the page's log and all arrive, in order.
constexpr std::array<std::string_view, 2> latest_only = {"install-progress", "uninstall-progress"};

bool is_latest_only(std::string_view name) {
  return std::find(latest_only.begin(), latest_only.end(), name) != latest_only.end();
}

}  // namespace

std::vector<QueuedEvent> coalesce_events(std::vector<QueuedEvent> events) {
  // Walk from the end: the first of a kind met there is the one to keep.
  std::set<std::string, std::less<>> seen;
  std::vector<QueuedEvent> kept;
  kept.reserve(events.size());
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (is_latest_only(it->name) && !seen.insert(it->name).second) continue;
    kept.push_back(std::move(*it));
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

std::string events_json(const std::vector<QueuedEvent>& events) {
  if (events.empty()) return {};
  std::string script = "[";
  bool first = true;
  for (const auto& event : events) {
    if (!first) script += ',';
    first = false;
    script += '[';
    script += Json(event.name).dump(-1, ' ', false, Json::error_handler_t::replace);
    script += ',';
    script += event.payload;
    script += ']';
  }
  script += "]";
  return script;
}

std::string dispatch_script(const std::vector<QueuedEvent>& events) {
  if (events.empty()) return {};
  return "window.__kyDispatchEvents && window.__kyDispatchEvents(" + events_json(events) + ");";
}

bool EventBatch::push(std::string_view name, std::string payload) {
  const std::lock_guard lock(mutex_);
  events_.push_back({std::string(name), std::move(payload)});
  return events_.size() == 1;
}

std::vector<QueuedEvent> EventBatch::take() {
  std::vector<QueuedEvent> taken;
  {
    const std::lock_guard lock(mutex_);
    taken.swap(events_);
  }
  return coalesce_events(std::move(taken));
}

std::string EventBatch::take_script() { return dispatch_script(take()); }

std::string EventBatch::take_json() { return events_json(take()); }

}  // namespace ky::platform::page
