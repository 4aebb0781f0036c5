#pragma once
// The window on the host: GTK 3 and WebKitGTK. Shared by the files of this
// folder only; the programs see platform/webview.h.
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/strict_json.h"
#include "platform/page/bridge_script.h"
#include "platform/page/event_batch.h"
#include "platform/webview.h"

namespace ky::platform::window {

// Only the embedded page may talk to the native side or be shown.
inline constexpr std::string_view page_origin = "app://localhost/";
bool is_page_uri(std::string_view uri);

// Runs `job` on the main loop's thread; callable from any thread.
void run_on_main(std::function<void()> job);

// A page call waiting for its answer. Answered once, on the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCValue* message);
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void ok(const Json& value);
  void error(std::string_view text);
  // An answer already in its JSON form.
  void send_text(const std::string& answer);

 private:
  void send(const Json& answer);
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};
using ReplyHandle = std::shared_ptr<PendingReply>;

// Calls `on_response` with the dialog's response id, then destroys it.
void on_dialog_response(GtkWidget* dialog, std::function<void(int)> on_response);

// The native dialogs the page opens; none blocks the page or the main loop.
void pick_folder(GtkWindow* parent, const Json& start_path, ReplyHandle reply);
void show_page_message(GtkWindow* parent, std::string_view title, std::string_view text, ReplyHandle reply);
void ask_page_confirmation(GtkWindow* parent, std::string_view title, std::string_view text, ReplyHandle reply);

class GtkWebview final : public Webview {
 public:
  explicit GtkWebview(WebviewSettings settings);
  ~GtkWebview() override;

  EventEmitter& emitter() override { return emitter_; }
  Outcome<void> run(PageRequestHandler on_request, std::function<void()> on_window_ready) override;
  bool present() override;

  // The parts the signal handlers work with.
  void handle_message(JSCValue* message, WebKitScriptMessageReply* reply);
  void flush_events();
  void remember_press(const GdkEvent* event);
  void trace(std::string_view line) const;
  void trace_phase(std::string_view name) const;
  bool tracing() const { return trace_; }
  void page_loaded();
  void closed();
  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  bool page_is_ours() const;

 private:
  class Emitter final : public EventEmitter {
   public:
    explicit Emitter(GtkWebview& owner) : owner_(owner) {}
    void emit(std::string_view event, const Json& payload) noexcept override;

   private:
    GtkWebview& owner_;
  };

  void invoke(std::string_view request, ReplyHandle reply);
  void window_operation(std::string_view action, ReplyHandle reply);
  void open_external(const Json& message, ReplyHandle reply);
  void answer_traced(const std::string& name, const std::string& answer, PendingReply& reply);
  void build_window();
  void install_scripts(WebKitUserContentManager* manager);

  WebviewSettings settings_;
  Emitter emitter_{*this};
  page::EventBatch events_;
  std::atomic<bool> window_alive_{false};
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GdkEvent* last_press_ = nullptr;
  PageRequestHandler on_request_;
  std::thread::id main_thread_;
  bool trace_ = false;
  bool first_paint_traced_ = false;
};

#ifdef KY_SHELL_TEST_HOOKS
// KY_SHELL_TEST_SCRIPT: a script injected after the page's own, with a
// second handler (kyTest) for snapshots, trace lines and ending the process.
void install_test_hooks(GtkWebview& shell, WebKitUserContentManager* manager);
// KY_SHELL_TEST_ZOOM: the window drawn as on a display scaled by a fraction.
void apply_test_zoom(GtkWidget* window, WebKitWebView* view, int width, int height);
#endif

}  // namespace ky::platform::window
