// The window itself: its class, size and place, the jobs queued for its
// thread, and what it does with the messages the system sends it.
#include "platform/win32/window/webview2_window.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "platform/win32/dialog_owner.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/window/view_handlers.h"

namespace ky::platform {

std::unique_ptr<Webview> make_webview(WebviewSettings settings) {
  return std::make_unique<win32::Webview2Window>(std::move(settings));
}

namespace win32 {
namespace {

constexpr wchar_t window_class[] = L"KyArvendelVentana";

// Ties the C callback to its object. WM_NCCREATE carries the `this` given to CreateWindowExW,
// which is stored in the window for later messages. Messages that come before it, such as
// WM_GETMINMAXINFO, find no owner and get the default handling.
LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* owner = reinterpret_cast<Webview2Window*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (owner == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
  return owner->window_procedure(window, message, wparam, lparam);
}

}  // namespace

std::string hresult_text(HRESULT result) { return error_text(static_cast<DWORD>(result)); }

bool is_page_uri(std::wstring_view uri) {
  if (!uri.starts_with(page_origin)) return false;
  const auto rest = uri.substr(page_origin.size());
  // What follows the origin must be nothing or a slash. Without this check, a longer host name
  // that merely begins with the same text would pass as the page.
  return rest.empty() || rest.front() == L'/';
}

// The box has no owner window, because run() also calls this before the window has been created.
void tell_player(std::string_view caption, std::string_view text) {
#ifdef KY_WEBVIEW2_TEST_HOOKS
  // The tests cannot close a message box: they read the message instead.
  if (const char* file = std::getenv("KY_WINDOW_MESSAGES_FILE"); file != nullptr && *file != '\0') {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << caption << ": " << text << '\n';
    return;
  }
#endif
  ::MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(caption).c_str(), MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
}

// From here on post() accepts jobs; those offered earlier are refused, not kept.
void WindowQueue::attach(HWND window) {
  const std::lock_guard lock(mutex_);
  window_ = window;
}

void WindowQueue::detach() {
  // Declared before the lock so that it is destroyed after the unlock. Destroying a job runs the
  // destructors of what it captured, and one that came back to this queue would deadlock if the
  // mutex were still held.
  std::vector<std::function<void()>> dropped;
  const std::lock_guard lock(mutex_);
  window_ = nullptr;
  dropped.swap(jobs_);
}

// False means there is no window and the job was discarded. True means only that it was queued: it
// is still dropped if the window goes before its turn.
bool WindowQueue::post(std::function<void()> job) {
  const std::lock_guard lock(mutex_);
  if (window_ == nullptr) return false;
  jobs_.push_back(std::move(job));
  // One message for a queue that was empty: it runs everything queued.
  if (jobs_.size() == 1) ::PostMessageW(window_, run_queue_message, 0, 0);
  return true;
}

void WindowQueue::run_queued() {
  // The jobs are moved out under the lock and run without it, so a job may itself post. Such a
  // post finds an empty queue and sends a new window message, which also lets it run inside a
  // dialog's nested loop. The rest of this batch waits for the current job, and detach() no longer
  // reaches it, so jobs must cope with a destroyed window.
  std::vector<std::function<void()>> jobs;
  {
    const std::lock_guard lock(mutex_);
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job();
}

// May be called away from the window's thread, as it does not touch the view: the event is stored,
// and a posted job sends it through flush_events. Exceptions stop here because the function is
// noexcept and one escaping would end the program.
void Webview2Window::Emitter::emit(std::string_view event, const Json& payload) noexcept {
  try {
    if (owner_.events_.push(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace))) {
      owner_.queue_.post([this] { owner_.flush_events(); });
    }
  } catch (...) {
    // An event that cannot be queued is lost, like one sent before the page
    // listens.
  }
}

Webview2Window::Webview2Window(WebviewSettings settings) : settings_(std::move(settings)) {}

Webview2Window::~Webview2Window() {
  // Detached first, so that no other thread can add a job that refers to this object while it is
  // being taken apart.
  queue_.detach();
  // After a complete run() the pointers are already empty; this covers the paths where it returned
  // early.
  if (controller_) controller_->Close();
  view_.Reset();
  controller_.Reset();
  environment_.Reset();
}

Outcome<void> Webview2Window::create_window() {
  WNDCLASSEXW klass{};
  klass.cbSize = sizeof(klass);
  klass.lpfnWndProc = procedure;
  klass.hInstance = ::GetModuleHandleW(nullptr);
  klass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  klass.hIcon = ::LoadIconW(klass.hInstance, MAKEINTRESOURCEW(1));
  klass.hIconSm = klass.hIcon;
  // No background brush: nothing is painted before the page, so no white
  // flash.
  klass.hbrBackground = nullptr;
  klass.lpszClassName = window_class;
  // A window without a frame gets no frame shadow: the shadow the system
  // draws under popups sets it off from the desktop. (DWM's frame shadow
  // would need a thick frame, and with it a resize border this window
  // must not have.)
  klass.style = CS_DROPSHADOW;
  if (::RegisterClassExW(&klass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return fail(fmt::format("no se pudo registrar la ventana: {}", last_error_text()));
  }
  window_ = ::CreateWindowExW(WS_EX_APPWINDOW, window_class, to_wide(settings_.title).c_str(),
                              WS_POPUP | WS_CLIPCHILDREN | WS_MINIMIZEBOX | WS_SYSMENU, CW_USEDEFAULT, CW_USEDEFAULT,
                              settings_.width, settings_.height, nullptr, nullptr, klass.hInstance, this);
  if (window_ == nullptr) return fail(fmt::format("no se pudo crear la ventana: {}", last_error_text()));
  queue_.attach(window_);
  // Prompts the commands raise (the client's elevation) belong to it.
  set_dialog_owner(window_);
  resize_to_dpi(::GetDpiForWindow(window_), nullptr);
  // Shown once the page is there (show_page); a second start meanwhile
  // finds the window by its title and waits for it.
  if (on_window_ready_) on_window_ready_();
  return {};
}

void Webview2Window::show_page() {
  if (page_shown_ || window_ == nullptr) return;
  page_shown_ = true;
  ::KillTimer(window_, start_timer);
  ::ShowWindow(window_, SW_SHOWNORMAL);
  ::SetForegroundWindow(window_);
  focus_page();
}

void Webview2Window::resize_to_dpi(UINT dpi, const RECT* suggested) {
  const double scale = static_cast<double>(dpi) / USER_DEFAULT_SCREEN_DPI;
  if (suggested == nullptr) {
    resize_to_scale(scale, true);
    return;
  }
  ::SetWindowPos(window_, nullptr, suggested->left, suggested->top, static_cast<int>(settings_.width * scale + 0.5),
                 static_cast<int>(settings_.height * scale + 0.5), SWP_NOZORDER | SWP_NOACTIVATE);
}

void Webview2Window::resize_to_scale(double scale, bool centre) {
  if (window_ == nullptr || scale <= 0) return;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  ::GetMonitorInfoW(::MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& area = monitor.rcWork;
  // Never larger than the work area (a 1366 x 768 screen, large text): the
  // page scales its fixed layout down to what it gets.
  const int width = std::min(static_cast<int>(settings_.width * scale + 0.5), static_cast<int>(area.right - area.left));
  const int height = std::min(static_cast<int>(settings_.height * scale + 0.5), static_cast<int>(area.bottom - area.top));
  RECT now{};
  ::GetWindowRect(window_, &now);
  int left = centre ? area.left + (area.right - area.left - width) / 2 : now.left;
  int top = centre ? area.top + (area.bottom - area.top - height) / 2 : now.top;
  left = std::clamp(left, static_cast<int>(area.left), static_cast<int>(area.right) - width);
  top = std::clamp(top, static_cast<int>(area.top), static_cast<int>(area.bottom) - height);
  ::SetWindowPos(window_, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

bool Webview2Window::present() {
  return queue_.post([this] {
    // Not there yet: it comes to the front by itself when it is.
    if (!page_shown_) return;
    if (::IsIconic(window_)) ::ShowWindow(window_, SW_RESTORE);
    ::ShowWindow(window_, SW_SHOW);
    ::SetForegroundWindow(window_);
    focus_page();
  });
}

void Webview2Window::fail_and_close(std::string detail, std::string message) {
  if (failure_.detail.empty()) failure_ = Stop{std::move(detail), std::move(message)};
  if (window_ != nullptr) ::DestroyWindow(window_);
}

// The page gets the keyboard only when the host hands it over: without
// this, Tab, Enter and a screen reader stay outside it until a click.
void Webview2Window::focus_page() {
  if (controller_ && window_ != nullptr && !::IsIconic(window_)) {
    controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
}

LRESULT Webview2Window::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case run_queue_message:
      queue_.run_queued();
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_TIMER:
      if (wparam == start_timer) {
        ::KillTimer(window, start_timer);
        fail_and_close("WebView2 no respondió a tiempo", start_timeout_message());
      }
      return 0;
    case WM_ACTIVATE: {
      // The system's own handling first: it gives the focus to this window,
      // which then hands it to the page.
      const LRESULT result = ::DefWindowProcW(window, message, wparam, lparam);
      if (LOWORD(wparam) != WA_INACTIVE && HIWORD(wparam) == 0) focus_page();
      return result;
    }
    case WM_SETFOCUS:
      focus_page();
      return 0;
    case WM_SIZE:
      if (controller_) {
        // A minimised view draws nothing and gets no focus; restored, it
        // gets both back.
        controller_->put_IsVisible(wparam != SIZE_MINIMIZED);
        if (wparam != SIZE_MINIMIZED) {
          RECT bounds{};
          ::GetClientRect(window, &bounds);
          controller_->put_Bounds(bounds);
        }
        if (wparam == SIZE_RESTORED) focus_page();
      }
      return 0;
    case WM_MOVE:
      // Popups and the accessibility tree follow the window.
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      return 0;
    case WM_DPICHANGED:
      resize_to_dpi(HIWORD(wparam), reinterpret_cast<const RECT*>(lparam));
      return 0;
    case WM_DESTROY:
      queue_.detach();
      set_dialog_owner(nullptr);
      window_ = nullptr;
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace win32
}  // namespace ky::platform
