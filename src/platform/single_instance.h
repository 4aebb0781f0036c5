#pragma once
// One installer per user session. The guard is an existence marker held for
// the life of the window: it is never waited on. A second start asks the
// holder to bring its window to the front instead.
#include <functional>
#include <memory>
#include <string_view>

#include "common/outcome.h"

namespace ky::platform {

class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
  // From now on a second start's request is answered by `raise_window`,
  // which must bring the window to the front (restoring it when minimised)
  // and say whether there was a window to raise. Called once the window
  // exists; until then a second start finds no window and waits.
  virtual void answer_raise_requests(std::function<bool()> raise_window) = 0;
};

// Takes the guard called `name`. A null guard means another process of this
// user session holds it. Errors are the system's text, "{description} (os
// error {code})".
Outcome<std::unique_ptr<InstanceGuard>> create_instance_guard(std::string_view name);

// Asks the holder of guard `name` to raise its window titled `title`; true
// when such a window was found and brought to the front.
bool raise_existing_window(std::string_view name, std::string_view title);

// A blocking information box with `caption` over no window, brought to the
// front; used only before the window exists.
void show_message(std::string_view caption, std::string_view text);

}  // namespace ky::platform
