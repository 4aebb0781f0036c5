// The loader's two functions, the environment, the controller and the
// settings, and the double's own bookkeeping.
#include <cstdlib>
#include <memory>

#include <wrl/client.h>

#include "double.h"

using Microsoft::WRL::ComPtr;

namespace ky::loader_double {
namespace {

constexpr UINT later_message = WM_APP + 7;
constexpr UINT probe_message = WM_APP + 8;
constexpr UINT_PTR tick_timer = 1;
constexpr UINT_PTR after_timer_base = 100;
// Answered only by the double's own responses.
constexpr IID double_response_id = {0x6b1f3c1e, 0x52a4, 0x4c7d, {0x9e, 0x31, 0x0a, 0x5f, 0x2b, 0x77, 0xc4, 0x18}};

LRESULT CALLBACK pump_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == later_message || message == probe_message || message == WM_TIMER) {
    return Runtime::get().procedure(message, wparam, lparam);
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

std::string flag(BOOL value) { return value ? "1" : "0"; }

class Settings final : public Object<StubICoreWebView2Settings9> {
 public:
  HRESULT STDMETHODCALLTYPE put_IsNonClientRegionSupportEnabled(BOOL value) override {
    return set("non-client-regions", value);
  }
  HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL value) override { return set("pinch-zoom", value); }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) override { return set("status-bar", value); }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) override { return set("zoom-control", value); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) override {
    return set("script-dialogs", value);
  }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) override {
    return set("context-menus", value);
  }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override { return set("dev-tools", value); }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL value) override {
    return set("accelerator-keys", value);
  }

 protected:
  bool answers(REFIID id) const override {
    return IsEqualIID(id, IID_ICoreWebView2Settings) || IsEqualIID(id, IID_ICoreWebView2Settings2) ||
           IsEqualIID(id, IID_ICoreWebView2Settings3) || IsEqualIID(id, IID_ICoreWebView2Settings4) ||
           IsEqualIID(id, IID_ICoreWebView2Settings5) || IsEqualIID(id, IID_ICoreWebView2Settings6) ||
           IsEqualIID(id, IID_ICoreWebView2Settings7) || IsEqualIID(id, IID_ICoreWebView2Settings8) ||
           IsEqualIID(id, IID_ICoreWebView2Settings9);
  }

 private:
  HRESULT set(const char* name, BOOL value) {
    if (!Runtime::get().on_window_thread(name)) return RPC_E_WRONG_THREAD;
    Runtime::get().record(std::string("setting ") + name + " " + flag(value));
    return S_OK;
  }
};

class Controller final : public Object<StubICoreWebView2Controller3> {
 public:
  explicit Controller(HWND parent) : parent_(parent) {
    view_ = adopt(new View());
    current() = this;
  }
  ~Controller() override {
    if (current() == this) current() = nullptr;
  }
  static Controller*& current() {
    static Controller* controller = nullptr;
    return controller;
  }

  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    if (!Runtime::get().on_window_thread("get_CoreWebView2")) return RPC_E_WRONG_THREAD;
    if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    view_->AddRef();
    *out = view_.Get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    if (!Runtime::get().on_window_thread("put_Bounds")) return RPC_E_WRONG_THREAD;
    Runtime::get().record("bounds " + std::to_string(bounds.right - bounds.left) + " " +
                          std::to_string(bounds.bottom - bounds.top));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override {
    *out = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    if (!Runtime::get().on_window_thread("Close")) return RPC_E_WRONG_THREAD;
    if (!closed_) {
      Runtime::get().record("controller-closed");
      // The last view gone, the browser process ends a moment later.
      Runtime::get().browser_exits_later();
    }
    closed_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    if (!Runtime::get().on_window_thread("MoveFocus")) return RPC_E_WRONG_THREAD;
    Runtime::get().record("move-focus " + std::to_string(static_cast<int>(reason)));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    if (!Runtime::get().on_window_thread("add_MoveFocusRequested")) return RPC_E_WRONG_THREAD;
    if (handler == nullptr || token == nullptr) return E_POINTER;
    if (on_focus_requested) Runtime::get().record("second-handler MoveFocusRequested");
    on_focus_requested = handler;
    token->value = 2;
    Runtime::get().record("handler MoveFocusRequested");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    if (!Runtime::get().on_window_thread("put_IsVisible")) return RPC_E_WRONG_THREAD;
    Runtime::get().record(std::string("visible ") + flag(visible));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    if (!Runtime::get().on_window_thread("NotifyParentWindowPositionChanged")) return RPC_E_WRONG_THREAD;
    Runtime::get().record("parent-moved");
    return S_OK;
  }
  // The monitor's scale times the player's text size (KY_LOADER_DOUBLE_SCALE,
  // default 1), with the work area it has to fit.
  HRESULT STDMETHODCALLTYPE get_RasterizationScale(double* out) override {
    if (!Runtime::get().on_window_thread("get_RasterizationScale")) return RPC_E_WRONG_THREAD;
    const char* given = std::getenv("KY_LOADER_DOUBLE_SCALE");
    *out = given != nullptr && *given != '\0' ? std::strtod(given, nullptr) : 1.0;
    RECT area{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    Runtime::get().record("rasterization-scale " + std::to_string(*out) + " work-area " +
                          std::to_string(area.right - area.left) + " " + std::to_string(area.bottom - area.top));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_RasterizationScaleChanged(ICoreWebView2RasterizationScaleChangedEventHandler* handler,
                                                          EventRegistrationToken* token) override {
    if (!Runtime::get().on_window_thread("add_RasterizationScaleChanged")) return RPC_E_WRONG_THREAD;
    if (handler == nullptr || token == nullptr) return E_POINTER;
    on_scale_changed = handler;
    token->value = 4;
    Runtime::get().record("handler RasterizationScaleChanged");
    return S_OK;
  }
  ComPtr<ICoreWebView2MoveFocusRequestedEventHandler> on_focus_requested;
  ComPtr<ICoreWebView2RasterizationScaleChangedEventHandler> on_scale_changed;
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR color) override {
    if (!Runtime::get().on_window_thread("put_DefaultBackgroundColor")) return RPC_E_WRONG_THREAD;
    Runtime::get().record("background " + std::to_string(color.A) + " " + std::to_string(color.R) + " " +
                          std::to_string(color.G) + " " + std::to_string(color.B));
    return S_OK;
  }

 protected:
  bool answers(REFIID id) const override {
    return IsEqualIID(id, IID_ICoreWebView2Controller) || IsEqualIID(id, IID_ICoreWebView2Controller2) ||
           IsEqualIID(id, IID_ICoreWebView2Controller3);
  }

 private:
  HWND parent_;
  ComPtr<View> view_;
  bool closed_ = false;
};

class Response final : public Object<StubICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, std::wstring reason, std::wstring headers)
      : content_(content), status_(status), reason_(std::move(reason)), headers_(std::move(headers)) {}
  // Let go of with the request's arguments, when the window no longer holds
  // the content it answered with: a count left is a stream it never gave
  // back ("stream-held N").
  ~Response() override {
    if (IStream* content = content_.Detach()) {
      const ULONG left = content->Release();
      if (left != 0) Runtime::get().record("stream-held " + std::to_string(left));
    }
  }

  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
    content_.CopyTo(out);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override {
    *out = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override {
    *out = co_string(reason_);
    return S_OK;
  }
  // The headers as the window gave them; the runtime's own header object
  // is of no use to the double.
  const std::wstring& headers() const { return headers_; }

 protected:
  bool answers(REFIID id) const override {
    return IsEqualIID(id, IID_ICoreWebView2WebResourceResponse) || IsEqualIID(id, double_response_id);
  }

 private:
  ComPtr<IStream> content_;
  int status_;
  std::wstring reason_;
  std::wstring headers_;
};

class FocusArgs final : public Object<StubICoreWebView2MoveFocusRequestedEventArgs> {
 public:
  explicit FocusArgs(COREWEBVIEW2_MOVE_FOCUS_REASON reason) : reason_(reason) {}
  HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_MOVE_FOCUS_REASON* out) override {
    *out = reason_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override {
    *out = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  BOOL handled = FALSE;

 protected:
  bool answers(REFIID id) const override { return IsEqualIID(id, IID_ICoreWebView2MoveFocusRequestedEventArgs); }

 private:
  COREWEBVIEW2_MOVE_FOCUS_REASON reason_;
};

class BrowserExitArgs final : public Object<StubICoreWebView2BrowserProcessExitedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* out) override {
    *out = COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* out) override {
    *out = ::GetCurrentProcessId();
    return S_OK;
  }

 protected:
  bool answers(REFIID id) const override { return IsEqualIID(id, IID_ICoreWebView2BrowserProcessExitedEventArgs); }
};

class Environment final : public Object<StubICoreWebView2Environment5> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    auto& runtime = Runtime::get();
    if (!runtime.on_window_thread("CreateCoreWebView2Controller")) return RPC_E_WRONG_THREAD;
    if (parent == nullptr || !::IsWindow(parent) || handler == nullptr) return E_INVALIDARG;
    wchar_t title[256] = {};
    ::GetWindowTextW(parent, title, 256);
    runtime.record("controller-requested " + utf8(title));
    // What the host window asks of the system's drawing around it.
    const auto class_style = static_cast<unsigned long>(::GetClassLongPtrW(parent, GCL_STYLE));
    runtime.record(std::string("host-drop-shadow ") + ((class_style & CS_DROPSHADOW) != 0 ? "1" : "0"));
    runtime.host = parent;
    if (runtime.fault == "controller-call") return E_FAIL;
    if (runtime.fault == "controller-never") return S_OK;
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
    const bool failing = runtime.fault == "controller-failed";
    Runtime::get().later([done, parent, failing]() mutable {
      ComPtr<ICoreWebView2Controller> controller;
      if (!failing) controller = adopt<ICoreWebView2Controller>(new Controller(parent));
      const HRESULT result = failing ? HRESULT_FROM_WIN32(ERROR_INVALID_STATE) : S_OK;
      Runtime::get().call_handler("ControllerCompleted", [&] { return done->Invoke(result, controller.Get()); });
      let_go_of_handler("ControllerCompleted", done.Detach());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
    auto& runtime = Runtime::get();
    if (!runtime.on_window_thread("add_BrowserProcessExited")) return RPC_E_WRONG_THREAD;
    if (handler == nullptr || token == nullptr) return E_POINTER;
    if (runtime.on_browser_exited != nullptr) runtime.on_browser_exited->Release();
    handler->AddRef();
    runtime.on_browser_exited = handler;
    token->value = 3;
    runtime.record("handler BrowserProcessExited");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    if (!Runtime::get().on_window_thread("CreateWebResourceResponse")) return RPC_E_WRONG_THREAD;
    *out = new Response(content, status, reason != nullptr ? reason : L"", headers != nullptr ? headers : L"");
    return S_OK;
  }

 protected:
  bool answers(REFIID id) const override {
    return IsEqualIID(id, IID_ICoreWebView2Environment) || IsEqualIID(id, IID_ICoreWebView2Environment2) ||
           IsEqualIID(id, IID_ICoreWebView2Environment3) || IsEqualIID(id, IID_ICoreWebView2Environment4) ||
           IsEqualIID(id, IID_ICoreWebView2Environment5);
  }
};

}  // namespace

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                         nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

LPWSTR co_string(std::wstring_view text) {
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  text.copy(out, text.size());
  out[text.size()] = L'\0';
  return out;
}

HRESULT double_unimplemented(const char* method) {
  Runtime::get().record(std::string("unimplemented ") + method);
  return E_NOTIMPL;
}

std::wstring response_headers(ICoreWebView2WebResourceResponse* response) {
  ComPtr<StubICoreWebView2WebResourceResponse> ours;
  if (FAILED(response->QueryInterface(double_response_id, reinterpret_cast<void**>(ours.GetAddressOf())))) return L"?";
  return static_cast<Response*>(ours.Get())->headers();
}

Runtime& Runtime::get() {
  static Runtime runtime;
  return runtime;
}

bool Runtime::start() {
  thread_ = ::GetCurrentThreadId();
  const char* out = std::getenv("KY_LOADER_DOUBLE_OUT");
  if (out == nullptr || *out == '\0') return false;
  out_folder = wide(out);
  transcript_ = ::CreateFileW((out_folder + L"\\transcript.txt").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (transcript_ == INVALID_HANDLE_VALUE) return false;

  WNDCLASSEXW klass{};
  klass.cbSize = sizeof(klass);
  klass.lpfnWndProc = pump_procedure;
  klass.hInstance = ::GetModuleHandleW(nullptr);
  klass.lpszClassName = L"KyLoaderDouble";
  ::RegisterClassExW(&klass);
  pump_ = ::CreateWindowExW(0, klass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, klass.hInstance,
                            nullptr);
  return pump_ != nullptr;
}

void Runtime::record(std::string_view line) {
  // One write per line, straight to the file: a killed program leaves
  // every line it got to.
  std::string text(line);
  text += '\n';
  DWORD written = 0;
  ::WriteFile(transcript_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

bool Runtime::on_window_thread(const char* method) {
  if (window_thread()) return true;
  record(std::string("wrong-thread ") + method);
  return false;
}

void Runtime::later(std::function<void()> job) {
  ::PostMessageW(pump_, later_message, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(job))));
}

HRESULT Runtime::call_handler(const char* name, const std::function<HRESULT()>& call) {
  const char* outer = handler_running_;
  handler_running_ = name;
  ::PostMessageW(pump_, probe_message, 0, 0);
  const HRESULT result = call();
  // Still queued unless a loop inside the handler dispatched it.
  MSG left;
  ::PeekMessageW(&left, pump_, probe_message, probe_message, PM_REMOVE);
  handler_running_ = outer;
  return result;
}

void Runtime::after(UINT milliseconds, std::function<void()> job) {
  after_.push_back(std::move(job));
  ::SetTimer(pump_, after_timer_base + after_.size() - 1, milliseconds, nullptr);
}

void Runtime::hold_data_folder(const std::wstring& folder) {
  // Made as the runtime makes it, with a file inside that the browser keeps.
  std::wstring path;
  for (std::size_t at = 0; at != std::wstring::npos;) {
    at = folder.find(L'\\', at + 1);
    path = folder.substr(0, at);
    ::CreateDirectoryW(path.c_str(), nullptr);
  }
  const std::wstring inner = folder + L"\\EBWebView";
  ::CreateDirectoryW(inner.c_str(), nullptr);
  data_hold_ = ::CreateFileW((inner + L"\\lockfile").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
}

void Runtime::browser_exits_later() {
  if (browser_exiting_) return;
  browser_exiting_ = true;
  const char* given = std::getenv("KY_LOADER_DOUBLE_BROWSER_MS");
  const UINT delay = given != nullptr && *given != '\0' ? static_cast<UINT>(std::strtoul(given, nullptr, 10)) : 3000;
  after(delay, [this] {
    if (data_hold_ != INVALID_HANDLE_VALUE) ::CloseHandle(data_hold_);
    data_hold_ = INVALID_HANDLE_VALUE;
    record("browser-process-exited");
    if (on_browser_exited == nullptr) return;
    ComPtr<ICoreWebView2BrowserProcessExitedEventHandler> handler;
    handler.Attach(on_browser_exited);
    on_browser_exited = nullptr;
    ComPtr<ICoreWebView2BrowserProcessExitedEventArgs> args;
    args = adopt<ICoreWebView2BrowserProcessExitedEventArgs>(new BrowserExitArgs());
    call_handler("BrowserProcessExited", [&] { return handler->Invoke(nullptr, args.Get()); });
  });
}

void focus_leaves_page(COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  Controller* controller = Controller::current();
  if (controller == nullptr || !controller->on_focus_requested) {
    Runtime::get().record("focus-requested no-handler");
    return;
  }
  ComPtr<FocusArgs> args;
  args = adopt(new FocusArgs(reason));
  ComPtr<ICoreWebView2Controller> self(controller);
  Runtime::get().call_handler("MoveFocusRequested",
                              [&] { return controller->on_focus_requested->Invoke(self.Get(), args.Get()); });
  Runtime::get().record(std::string("focus-requested ") + std::to_string(static_cast<int>(reason)) +
                        " handled=" + flag(args->handled));
}

void Runtime::every(UINT milliseconds, std::function<void()> tick) {
  tick_ = std::move(tick);
  ::SetTimer(pump_, tick_timer, milliseconds, nullptr);
}

void Runtime::stop_ticks() {
  ::KillTimer(pump_, tick_timer);
  tick_ = nullptr;
}

LRESULT Runtime::procedure(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == later_message) {
    std::unique_ptr<std::function<void()>> job(reinterpret_cast<std::function<void()>*>(lparam));
    (*job)();
  } else if (message == probe_message) {
    if (handler_running_ != nullptr) record(std::string("nested-loop ") + handler_running_);
  } else if (message == WM_TIMER && wparam >= after_timer_base && wparam - after_timer_base < after_.size()) {
    ::KillTimer(pump_, wparam);
    auto job = std::move(after_[wparam - after_timer_base]);
    if (job) job();
  } else if (message == WM_TIMER && wparam == tick_timer && tick_) {
    auto tick = tick_;
    tick();
  }
  return 0;
}

void let_go_of_handler(const char* name, IUnknown* handler) {
  if (const ULONG left = handler->Release(); left != 0) {
    Runtime::get().record(std::string("handler-held ") + name + " " + std::to_string(left));
  }
}

ICoreWebView2Environment* make_environment() { return new Environment(); }
ICoreWebView2Settings* make_settings() { return new Settings(); }

}  // namespace ky::loader_double

using ky::loader_double::Runtime;

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(
    PCWSTR, LPWSTR* version) {
  *version = ky::loader_double::co_string(L"0.0.0.0 (double)");
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  auto& runtime = Runtime::get();
  if (handler == nullptr) return E_POINTER;
  if (!runtime.start()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  std::string arguments = "-";
  if (options != nullptr) {
    LPWSTR given = nullptr;
    if (SUCCEEDED(options->get_AdditionalBrowserArguments(&given)) && given != nullptr) {
      arguments = ky::loader_double::utf8(given);
      ::CoTaskMemFree(given);
    }
  }
  runtime.record("environment browser-folder=" + (browser_folder != nullptr ? ky::loader_double::utf8(browser_folder) : "-"));
  runtime.record("user-data " + (user_data != nullptr ? ky::loader_double::utf8(user_data) : std::string("-")));
  runtime.record("browser-arguments " + arguments);
  {
    wchar_t colour[64] = {};
    const DWORD got = ::GetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", colour, 64);
    runtime.record("default-background-variable " + (got > 0 && got < 64 ? ky::loader_double::utf8(colour) : std::string("-")));
  }
  if (const char* fault = std::getenv("KY_LOADER_DOUBLE_FAULT"); fault != nullptr) runtime.fault = fault;
  if (!runtime.fault.empty()) runtime.record("fault " + runtime.fault);
  if (runtime.fault == "environment-call") return E_FAIL;
  if (runtime.fault == "environment-never") return S_OK;
  if (user_data != nullptr) runtime.hold_data_folder(user_data);
  ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
  // The runtime cannot make or use its data folder.
  const bool failing = runtime.fault == "environment-failed";
  runtime.later([done, failing]() mutable {
    ComPtr<ICoreWebView2Environment> environment;
    if (!failing) environment = ky::loader_double::adopt(ky::loader_double::make_environment());
    const HRESULT result = failing ? E_ACCESSDENIED : S_OK;
    Runtime::get().call_handler("EnvironmentCompleted", [&] { return done->Invoke(result, environment.Get()); });
    ky::loader_double::let_go_of_handler("EnvironmentCompleted", done.Detach());
  });
  return S_OK;
}
