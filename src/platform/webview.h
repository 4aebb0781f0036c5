#pragma once
// The window both programs show: one fixed-size, frameless, transparent
// window hosting the embedded page. The page's requests go to a plain
// handler, which answers each with a text the window sends back as given;
// events reach the page through an event emitter. What a request means is
// not the window's business.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.h"
#include "common/progress.h"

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
  // Folders the webview's own data must never lie in (the uninstaller's
  // installation, which it removes). The host's webview keeps none on disk.
  std::vector<std::filesystem::path> keep_data_out_of;
  // Removes the webview's own data folder once the window has ended (the
  // uninstaller's, which must leave nothing behind): a removal that takes a
  // link as a link and never follows it. Unset, the data stays.
  std::function<Outcome<void>(const std::filesystem::path&)> remove_data_folder;
};

// Sends one answer's text to the page that asked. Callable once, from any
// thread; after the window has closed the answer is dropped. Events emitted
// before the answer reach the page before it.
using PageReply = std::function<void(std::string answer)>;
// Called on the window's thread with the text of each request the page
// makes through ky.invoke.
using PageRequestHandler = std::function<void(std::string_view request, PageReply reply)>;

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
  // thread once the window exists; `on_request` receives the page's
  // requests on that thread. Failure to start is a text.
  virtual Outcome<void> run(PageRequestHandler on_request, std::function<void()> on_window_ready) = 0;

  // Brings the window to the front, restoring it when minimised. Callable
  // from any thread; false when there is no window (yet or any more).
  virtual bool present() = 0;
};

std::unique_ptr<Webview> make_webview(WebviewSettings settings);

}  // namespace ky::platform
