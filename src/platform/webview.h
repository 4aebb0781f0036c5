#pragma once
// The window both programs show: one fixed-size, frameless, transparent
// window hosting the embedded page, which reaches the native side only
// through a command table and hears back through an event emitter.
#include <functional>
#include <memory>
#include <string>

#include "common/outcome.h"
#include "common/progress.h"
#include "shell/command_table.h"

namespace ky::platform {

struct WebviewSettings {
  std::string title;             // the native title; the page's own title never replaces it
  std::string application_name;  // what the desktop calls the program
  int width = 0;                 // inner size in logical pixels
  int height = 0;
  // The installer's page: its native dialogs (messages, confirmations, the
  // folder picker), centring and showing the window, links that leave the
  // page open in the system's browser, and the page's alert and confirm as
  // native dialogs. The uninstaller's page uses none of these, and its
  // bridge offers only commands, events, close, minimize and dragging.
  bool installer_page_scripts = false;
};

class Webview {
 public:
  virtual ~Webview() = default;

  // The page's event channel. Valid from creation, before the window
  // exists (the command tables take it), for the life of this object;
  // callable from any thread, never waits. Events sent before the page
  // listens are lost.
  virtual EventEmitter& emitter() = 0;

  // Creates the window, loads the page and runs the event loop on the
  // calling thread until the window closes. `on_window_ready` runs on that
  // thread once the window exists. Caller commands run in order on that
  // thread; background commands each on a thread of their own. The table
  // must outlive the call. Failure to start is a text.
  virtual Outcome<void> run(const shell::CommandTable& table, std::function<void()> on_window_ready) = 0;

  // Brings the window to the front, restoring it when minimised. Callable
  // from any thread; false when there is no window (yet or any more).
  virtual bool present() = 0;
};

std::unique_ptr<Webview> make_webview(WebviewSettings settings);

}  // namespace ky::platform
