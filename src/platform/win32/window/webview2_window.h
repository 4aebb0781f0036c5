#pragma once
// The window on Windows: a WS_POPUP window hosting the page in WebView2.
// Shared by the files of this folder only; the programs see
// platform/webview.h.
#include <windows.h>

#include <WebView2.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/strict_json.h"
#include "platform/page/event_batch.h"
#include "platform/webview.h"
#include "platform/win32/window/loader.h"

namespace ky::platform::win32 {

using Microsoft::WRL::ComPtr;

// The page's one origin: every file of it is answered under this host, and
// only messages from it are heard.
inline constexpr std::wstring_view page_origin = L"https://pagina.ky-arvendel.invalid";
bool is_page_uri(std::wstring_view uri);

// The message shown when WebView2's runtime is missing.
extern const std::string_view missing_runtime_message;
// The message shown when the runtime did not give its environment or its
// controller in time.
std::string start_timeout_message();

// Posted to the window when its queue holds jobs.
inline constexpr UINT run_queue_message = WM_APP + 1;
// The timer that ends a start whose environment or controller never comes.
inline constexpr UINT_PTR start_timer = 1;

// How the window tells the player something before or instead of the page:
// a message box, or in test builds a file the tests read.
void tell_player(std::string_view caption, std::string_view text);

// Jobs for the window's thread from any thread. Dropped once the window is
// gone, and never run after it.
class WindowQueue {
 public:
  void attach(HWND window);
  void detach();
  // False when the window is gone (the job is dropped).
  bool post(std::function<void()> job);
  void run_queued();

 private:
  std::mutex mutex_;
  HWND window_ = nullptr;
  std::vector<std::function<void()>> jobs_;
};

class Webview2Window final : public Webview {
 public:
  explicit Webview2Window(WebviewSettings settings);
  ~Webview2Window() override;

  EventEmitter& emitter() override { return emitter_; }
  Outcome<void> run(PageRequestHandler on_request, std::function<void()> on_window_ready) override;
  bool present() override;

  LRESULT window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  // Why the window stopped, and what the player is told of it (nothing
  // when they were told already, or when the window simply closed).
  struct Stop {
    std::string detail;
    std::string message;
  };

 private:
  class Emitter final : public EventEmitter {
   public:
    explicit Emitter(Webview2Window& owner) : owner_(owner) {}
    void emit(std::string_view event, const Json& payload) noexcept override;

   private:
    Webview2Window& owner_;
  };

  Outcome<void> start(Stop& stop);
  Outcome<void> create_window();
  HRESULT environment_created(HRESULT result, ICoreWebView2Environment* environment);
  HRESULT controller_created(HRESULT result, ICoreWebView2Controller* controller);
  void configure_view();
  void configure_controller();
  void focus_page();
  void close_view_and_wait_for_browser();
  HRESULT serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT page_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void handle_call(long long id, const Json& call);
  void answer(long long id, const std::string& answer);
  void answer_ok(long long id, const Json& value);
  void answer_error(long long id, std::string_view text);
  void flush_events();
  void window_operation(long long id, std::string_view action);
  void pick_folder(long long id, const Json& start);
  void open_external(long long id, const std::string& url);
  void resize_to_dpi(UINT dpi, const RECT* suggested);
  // The page's size times `scale` (the monitor's DPI and the player's text
  // size, as the view lays the page out), within the monitor's work area;
  // centred there, or kept in place when `centre` is false.
  void resize_to_scale(double scale, bool centre);
  // Ends the loop; `message` is what the player is told once it has ended.
  void fail_and_close(std::string detail, std::string message);

  WebviewSettings settings_;
  Emitter emitter_{*this};
  page::EventBatch events_;
  WindowQueue queue_;
  std::filesystem::path user_data_;
  WebView2Loader loader_;
  HWND window_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  PageRequestHandler on_request_;
  std::function<void()> on_window_ready_;
  Stop failure_;
  bool browser_exited_ = false;
  // The window stays hidden until the page's first navigation completed:
  // before that there is nothing but an empty (black) rectangle to show.
  bool page_shown_ = false;
  void show_page();
  // Counts the documents the view has started: an answer to a request of an
  // earlier one (the page reloaded after its render process died) is
  // dropped, never taken by the new page for one of its own requests.
  std::uint64_t document_ = 0;
  // The browser's end, heard from the environment's creation on (the
  // uninstaller waits for it before removing the browser's data).
  bool hears_browser_exit_ = false;
};

}  // namespace ky::platform::win32
