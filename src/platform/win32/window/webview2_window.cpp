// The window, its WebView2 environment and controller, and the page's files.
#include "platform/win32/window/webview2_window.h"

#include <shlwapi.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/known_folders.h"
#include "platform/page/bridge_script.h"
#include "platform/page/page_assets.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/window/com_handler.h"
#include "platform/win32/window/debug_options.h"
#include "platform/win32/window/user_data_folder.h"

namespace ky::platform {

std::unique_ptr<Webview> make_webview(WebviewSettings settings) {
  return std::make_unique<win32::Webview2Window>(std::move(settings));
}

namespace win32 {
namespace {

constexpr wchar_t window_class[] = L"KyArvendelVentana";
// Posted to the window when its queue holds jobs.
constexpr UINT run_queue_message = WM_APP + 1;

using EnvironmentCompleted = ComHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                        ICoreWebView2Environment*>;
using ControllerCompleted = ComHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                       IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                       ICoreWebView2Controller*>;
using ResourceRequested = ComHandler<ICoreWebView2WebResourceRequestedEventHandler,
                                     IID_ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                     ICoreWebView2WebResourceRequestedEventArgs*>;
using NavigationStarting = ComHandler<ICoreWebView2NavigationStartingEventHandler,
                                      IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                      ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested = ComHandler<ICoreWebView2NewWindowRequestedEventHandler,
                                      IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                      ICoreWebView2NewWindowRequestedEventArgs*>;
using MessageReceived = ComHandler<ICoreWebView2WebMessageReceivedEventHandler,
                                   IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                   ICoreWebView2WebMessageReceivedEventArgs*>;
using ProcessFailed = ComHandler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler,
                                 ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using ScriptAdded = ComHandler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                               IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                               LPCWSTR>;

// A string the runtime allocated, freed on every path.
struct CoString {
  // The runtime writes its allocation here through the member's address. Use one object per call,
  // since a second write would lose the first pointer.
  LPWSTR text = nullptr;
  ~CoString() { ::CoTaskMemFree(text); }
  // Null becomes an empty view, as building a wstring_view from a null pointer is undefined. The
  // view is valid only while this object lives.
  std::wstring_view view() const { return text != nullptr ? std::wstring_view(text) : std::wstring_view(); }
};

std::string hresult_text(HRESULT result) { return error_text(static_cast<DWORD>(result)); }

// The path of a page URI, without its query or fragment.
std::string page_path(std::wstring_view uri) {
  // The prefix is cut by length alone, so the caller must have checked the URI with is_page_uri.
  // After the origin, "/app.js?v=1" gives "/app.js", and the bare origin gives "/".
  auto rest = uri.substr(page_origin.size());
  const auto end = rest.find_first_of(L"?#");
  if (end != std::wstring_view::npos) rest = rest.substr(0, end);
  if (rest.empty()) return "/";
  return to_utf8(rest);
}

ComPtr<IStream> stream_of(const std::string& bytes) {
  // SHCreateMemStream copies the bytes, so the string may go away once this returns. The new
  // stream's single reference is taken over by adopt.
  return adopt(::SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size())));
}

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

const std::string_view missing_runtime_message =
    "Para mostrar el asistente hace falta el componente Microsoft Edge WebView2 Runtime, que no está instalado "
    "en este equipo. Descárguelo gratis desde https://developer.microsoft.com/microsoft-edge/webview2/ "
    "(\"Evergreen Bootstrapper\"), instálelo y vuelva a abrir este programa.";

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

// Prepares everything in order of dependence: COM, the loader, the runtime check, the data folder,
// the window and then the environment. The rest is asynchronous: environment_created,
// controller_created and configure_view follow one another from callbacks delivered by the message
// loop. The call blocks until the window is destroyed, then cleans up and reports the stored
// failure, if there is one.
Outcome<void> Webview2Window::run(PageRequestHandler on_request, std::function<void()> on_window_ready) {
  on_request_ = std::move(on_request);
  on_window_ready_ = std::move(on_window_ready);

  // WebView2 calls back on the thread that created it, which must be a
  // single-threaded apartment with a message loop: this one.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE, meaning COM was already started on this thread in the same mode, counts as success. A
  // thread already set up as multithreaded fails here.
  if (FAILED(com)) return fail(fmt::format("COM no se pudo iniciar: {}", hresult_text(com)));
  ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  const auto local = local_app_data();
  if (!local) return fail("no se encontró la carpeta de datos locales del usuario");
  auto placed = place_loader(*local / L"Ky Arvendel" / L"WebView2Loader", embedded_webview2_loader());
  if (!placed) return fail(placed.error());
#ifdef KY_WEBVIEW2_TEST_HOOKS
  // The tests' loader double stands in for the real loader and runtime.
  if (const wchar_t* other = _wgetenv(L"KY_WEBVIEW2_LOADER_FILE"); other != nullptr && *other != L'\0') {
    placed = std::filesystem::path(other);
  }
#endif
  auto loaded = load_loader(*placed);
  if (!loaded) return fail(loaded.error());
  loader_ = *loaded;

  // No runtime: the player is told what to install, and the program ends.
  CoString version;
  // The null first argument asks for the installed runtime instead of one in a given folder.
  const HRESULT found = loader_.browser_version(nullptr, &version.text);
  if (FAILED(found) || version.view().empty()) {
    tell_player(settings_.title, missing_runtime_message);
    return fail(fmt::format("falta WebView2 Runtime ({})", hresult_text(found)));
  }

  wchar_t temporary[MAX_PATH + 1] = {};
  // GetTempPathW returns 0 on failure and the size it needs when the buffer is too small. Both
  // cases give an empty path, which user_data_folder passes over.
  const DWORD temporary_size = ::GetTempPathW(MAX_PATH + 1, temporary);
  user_data_ = user_data_folder({
      .local_app_data = *local,
      .temporary = temporary_size > 0 && temporary_size <= MAX_PATH ? std::filesystem::path(temporary) : std::filesystem::path(),
      .installer = settings_.installer_page_scripts,
      .process_id = ::GetCurrentProcessId(),
      .avoid = settings_.keep_data_out_of,
  });
  // The window comes before the environment because the controller needs a parent window to live
  // in.
  if (auto created = create_window(); !created) return created;

  ComPtr<ICoreWebView2EnvironmentOptions> options;
#ifdef KY_WEBVIEW2_TEST_HOOKS
  if (const auto port = debug_port_asked()) options = adopt(make_debug_options(*port));
#endif
  // Success means only that the work has started. The result reaches the callback through this
  // thread's messages, so nothing more happens until the loop below runs. Without a debugging port
  // the options are null and the runtime uses its defaults.
  const HRESULT started = loader_.create_environment(
      nullptr, user_data_.c_str(), options.Get(),
      EnvironmentCompleted::make([this](HRESULT result, ICoreWebView2Environment* environment) {
        return environment_created(result, environment);
      }).Get());
  // No callback will come, and the loop that would end the window is not reached, so it is
  // destroyed here.
  if (FAILED(started)) {
    ::DestroyWindow(window_);
    return fail(fmt::format("WebView2 no pudo empezar: {}", hresult_text(started)));
  }

  MSG message;
  // GetMessageW returns 0 for WM_QUIT and -1 on an error; comparing with 0 leaves the loop in both
  // cases.
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }

  // The view goes before its folder: the runtime's processes hold it until
  // they end.
  if (controller_) controller_->Close();
  view_.Reset();
  controller_.Reset();
  environment_.Reset();
  // The installer's data folder has a fixed name and is kept for its next run. The other one
  // carries the process id, would not be used again, and is removed.
  if (!settings_.installer_page_scripts) {
    std::error_code error;
    // The runtime's processes end some time after Close, and their open files block the removal.
    // Twenty tries with 100 ms between them wait about two seconds; a folder still held after that
    // is left behind without making the run fail.
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::filesystem::remove_all(user_data_, error);
      if (!error) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Callbacks cannot return an error from run(), so fail_and_close leaves its text in this member
  // to be picked up here.
  if (!failure_.empty()) return fail(failure_);
  return {};
}

Outcome<void> Webview2Window::create_window() {
  WNDCLASSEXW klass{};
  klass.cbSize = sizeof(klass);
  klass.lpfnWndProc = procedure;
  klass.hInstance = ::GetModuleHandleW(nullptr);
  klass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  klass.hIcon = ::LoadIconW(klass.hInstance, MAKEINTRESOURCEW(1));
  // No background brush: nothing is painted before the page, so no white
  // flash.
  klass.hbrBackground = nullptr;
  klass.lpszClassName = window_class;
  // A class left registered by an earlier window in the same process is reused, not treated as an
  // error.
  if (::RegisterClassExW(&klass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return fail(fmt::format("no se pudo registrar la ventana: {}", last_error_text()));
  }
  // The popup style has no title bar or border, which is why the page asks for dragging,
  // minimizing and closing itself. The last argument hands this object to the window procedure.
  window_ = ::CreateWindowExW(WS_EX_APPWINDOW, window_class, to_wide(settings_.title).c_str(),
                              WS_POPUP | WS_CLIPCHILDREN | WS_MINIMIZEBOX | WS_SYSMENU, CW_USEDEFAULT, CW_USEDEFAULT,
                              settings_.width, settings_.height, nullptr, nullptr, klass.hInstance, this);
  if (window_ == nullptr) return fail(fmt::format("no se pudo crear la ventana: {}", last_error_text()));
  // Must come before the ready callback below: until the queue is attached, present() and event
  // flushes are refused.
  queue_.attach(window_);
  // The size given at creation is not scaled, because the DPI of the window's monitor is known
  // only once the window exists. It is still hidden here, so the correction is not seen.
  resize_to_dpi(::GetDpiForWindow(window_), nullptr);
  ::ShowWindow(window_, SW_SHOWNORMAL);
  if (on_window_ready_) on_window_ready_();
  return {};
}

void Webview2Window::resize_to_dpi(UINT dpi, const RECT* suggested) {
  // The settings hold sizes for 96 DPI: a width of 800 at 144 DPI gives 800 * 144 / 96 = 1200.
  const int width = ::MulDiv(settings_.width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
  const int height = ::MulDiv(settings_.height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
  // After a DPI change the system's suggested position is used, but the size still comes from the
  // settings, so moving back and forth between monitors does not pile up rounding errors.
  if (suggested != nullptr) {
    ::SetWindowPos(window_, nullptr, suggested->left, suggested->top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    return;
  }
  // Centred on the monitor's work area.
  MONITORINFO monitor{};
  // GetMonitorInfoW fails unless this is set.
  monitor.cbSize = sizeof(monitor);
  ::GetMonitorInfoW(::MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor);
  // In a work area of 1920 by 1040, a window of 1200 by 800 is placed 360 from the left edge and
  // 120 from the top. The area's own origin is added because on a second monitor it need not be
  // zero.
  const RECT& area = monitor.rcWork;
  ::SetWindowPos(window_, nullptr, area.left + (area.right - area.left - width) / 2,
                 area.top + (area.bottom - area.top - height) / 2, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Goes through the queue so that the window is handled on its own thread. True means the request
// was queued, not that the window is already in front.
bool Webview2Window::present() {
  return queue_.post([this] {
    // SW_SHOW alone leaves a minimized window minimized.
    if (::IsIconic(window_)) ::ShowWindow(window_, SW_RESTORE);
    ::ShowWindow(window_, SW_SHOW);
    ::SetForegroundWindow(window_);
  });
}

// Ends the run with an error. The text is stored first, then destroying the window posts WM_QUIT,
// which ends the loop in run(), and run() returns the text. If the window is already gone, the
// text is still kept.
void Webview2Window::fail_and_close(std::string text) {
  failure_ = std::move(text);
  if (window_ != nullptr) ::DestroyWindow(window_);
}

LRESULT Webview2Window::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case run_queue_message:
      queue_.run_queued();
      return 0;
    case WM_ERASEBKGND:
      // Tells the system the background is done, so nothing is painted before the page.
      return 1;
    case WM_SIZE:
      // Sizes that arrive before the controller exists are skipped; configure_view sets the first
      // bounds itself. Later ones have to be passed on, as the view does not follow its parent by
      // itself.
      if (controller_) {
        RECT bounds{};
        ::GetClientRect(window, &bounds);
        controller_->put_Bounds(bounds);
      }
      return 0;
    case WM_DPICHANGED:
      // The high word of wparam is the new DPI, and lparam points to the rectangle the system
      // suggests.
      resize_to_dpi(HIWORD(wparam), reinterpret_cast<const RECT*>(lparam));
      return 0;
    case WM_DESTROY:
      // Detached while the handle is still valid, so another thread cannot post to a destroyed
      // window. Clearing `window_` then tells late callbacks and jobs that there is nothing to act
      // on.
      queue_.detach();
      window_ = nullptr;
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// Second step of the start. Errors are handed to fail_and_close and S_OK is returned all the same,
// since the runtime has no use for them and run() reports them.
HRESULT Webview2Window::environment_created(HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || environment == nullptr) {
    fail_and_close(fmt::format("WebView2 no pudo empezar: {}", hresult_text(result)));
    return S_OK;
  }
  // The user may have closed the window while the runtime was starting; there is then no parent
  // for a view.
  if (window_ == nullptr) return S_OK;
  // Kept beyond this step because serve() needs it to create its responses.
  environment_ = environment;
  const HRESULT asked = environment_->CreateCoreWebView2Controller(
      window_, ControllerCompleted::make([this](HRESULT done, ICoreWebView2Controller* controller) {
        return controller_created(done, controller);
      }).Get());
  if (FAILED(asked)) fail_and_close(fmt::format("WebView2 no pudo crear la vista: {}", hresult_text(asked)));
  return S_OK;
}

// Last asynchronous step before the page is set up. When it succeeds, the controller and its view
// are both in place before configure_view uses them.
HRESULT Webview2Window::controller_created(HRESULT result, ICoreWebView2Controller* controller) {
  if (FAILED(result) || controller == nullptr) {
    fail_and_close(fmt::format("WebView2 no pudo crear la vista: {}", hresult_text(result)));
    return S_OK;
  }
  if (window_ == nullptr) {
    // Closed directly because it has not been stored in `controller_`, so the clean-up in run()
    // would not find it.
    controller->Close();
    return S_OK;
  }
  controller_ = controller;
  if (FAILED(controller_->get_CoreWebView2(&view_)) || !view_) {
    fail_and_close("WebView2 no dio su vista");
    return S_OK;
  }
  configure_view();
  return S_OK;
}

void Webview2Window::configure_view() {
  // Transparent until the page paints: the window shows no white.
  ComPtr<ICoreWebView2Controller2> controller2;
  // This interface is newer than the basic controller. On a runtime without it the query fails and
  // the view simply keeps its default background.
  if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2, &controller2))) {
    controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{0, 0, 0, 0});
  }
  RECT bounds{};
  ::GetClientRect(window_, &bounds);
  // The WM_SIZE messages from creating the window came before there was a controller, so the first
  // size is set by hand.
  controller_->put_Bounds(bounds);

  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(&settings))) {
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreDefaultScriptDialogsEnabled(TRUE);
    // The player gets no context menu, developer tools or browser keys; the
    // test copy keeps them only when a test drives the page over the
    // debugging port.
    bool release = true;
#ifdef KY_WEBVIEW2_TEST_HOOKS
    release = !debug_port_asked();
#endif
    if (release) {
      settings->put_AreDefaultContextMenusEnabled(FALSE);
      settings->put_AreDevToolsEnabled(FALSE);
      ComPtr<ICoreWebView2Settings3> settings3;
      if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3, &settings3))) {
        settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
      }
    }
  }

  // One token serves all the registrations and is overwritten by each, since no handler is removed
  // individually; they last as long as the view.
  EventRegistrationToken token{};
  const auto filter = std::wstring(page_origin) + L"/*";
  // WebResourceRequested is raised only for addresses that match a filter, so without this the
  // page's requests would not reach serve().
  view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  view_->add_WebResourceRequested(
      ResourceRequested::make([this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        return serve(args);
      }).Get(),
      &token);
  // Only the page itself is ever shown.
  view_->add_NavigationStarting(
      NavigationStarting::make([](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        CoString uri;
        // An address that cannot be read is cancelled like a foreign one.
        if (FAILED(args->get_Uri(&uri.text)) || !is_page_uri(uri.view())) args->put_Cancel(TRUE);
        return S_OK;
      }).Get(),
      &token);
  // No second window: links meant for the browser go through the bridge.
  view_->add_NewWindowRequested(
      NewWindowRequested::make([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        // Marked as handled without supplying a window, the request opens nothing.
        args->put_Handled(TRUE);
        return S_OK;
      }).Get(),
      &token);
  view_->add_WebMessageReceived(
      MessageReceived::make([this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        return page_message(args);
      }).Get(),
      &token);
  view_->add_ProcessFailed(
      ProcessFailed::make([this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        args->get_ProcessFailedKind(&kind);
        // Without its browser process the view cannot recover, so the run is ended with an error,
        // whereas a lost renderer is dealt with below by reloading.
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
          // Told and closed after the handler has returned.
          queue_.post([this] {
            tell_player(settings_.title,
                        "El componente que muestra el asistente se cerró de forma inesperada. Vuelva a abrir "
                        "el programa para continuar.");
            fail_and_close("el proceso del navegador de WebView2 terminó");
          });
        } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                   kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
          // The browser process is still there, so a reload gives the page a new start. The bridge
          // script is registered for each new document and is therefore present again.
          if (view_) view_->Reload();
        }
        return S_OK;
      }).Get(),
      &token);

  // The bridge source is followed by a call that passes its settings, so the text ends in
  // ({installerScripts: true}); or the same with false. The doubled braces are how fmt writes
  // single ones.
  const auto script = fmt::format("{}({{installerScripts: {}}});", page::bridge_script_source(),
                                  settings_.installer_page_scripts ? "true" : "false");
  view_->AddScriptToExecuteOnDocumentCreated(
      to_wide(script).c_str(), ScriptAdded::make([this](HRESULT added, LPCWSTR) {
        // The page loads only once the bridge is in place.
        if (FAILED(added)) {
          fail_and_close(fmt::format("no se pudo preparar la página: {}", hresult_text(added)));
          return S_OK;
        }
        const auto start = std::wstring(page_origin) + L"/index.html";
        view_->Navigate(start.c_str());
        return S_OK;
      }).Get());
}

// Answers the page's requests from the assets built into the program. The URI is reduced to a
// path, the asset is found and decoded, and the response is sent with its type and content policy.
HRESULT Webview2Window::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  CoString uri;
  // Returning without a response leaves the request to the runtime's normal handling.
  if (FAILED(args->get_Request(&request)) || FAILED(request->get_Uri(&uri.text))) return S_OK;
  if (!is_page_uri(uri.view())) return S_OK;
  const auto policy = fmt::format("Content-Security-Policy: {}", page::content_policy);

  ComPtr<ICoreWebView2WebResourceResponse> response;
  const auto path = page_path(uri.view());
  const auto* asset = page::find_page_asset(path);
  // A path with no asset and an asset that fails to decode both end as a failed Outcome, so both
  // are answered with 404.
  auto bytes = asset != nullptr ? page::decode_page_asset(*asset) : Outcome<std::string>(fail("no existe"));
  if (bytes) {
    // The root path has no file name to tell its type from, so the type of /index.html is used.
    // Header lines are separated by CRLF.
    const auto headers = to_wide(fmt::format("Content-Type: {}\r\n{}", page::content_type_for(path == "/" ? "/index.html" : path), policy));
    environment_->CreateWebResourceResponse(stream_of(*bytes).Get(), 200, L"OK", headers.c_str(), &response);
  } else {
    const auto headers = to_wide(fmt::format("Content-Type: text/plain; charset=utf-8\r\n{}", policy));
    // The error response carries the same content policy as the page's files, and its body is
    // empty.
    environment_->CreateWebResourceResponse(stream_of("").Get(), 404, L"Not Found", headers.c_str(), &response);
  }
  // If the response could not be created, none is set and the request goes on as if it had not
  // been intercepted.
  if (response) args->put_Response(response.Get());
  return S_OK;
}

}  // namespace win32
}  // namespace ky::platform
