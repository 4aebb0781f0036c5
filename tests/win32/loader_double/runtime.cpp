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
// Answered only by the double's own responses.
constexpr IID double_response_id = {0x6b1f3c1e, 0x52a4, 0x4c7d, {0x9e, 0x31, 0x0a, 0x5f, 0x2b, 0x77, 0xc4, 0x18}};

LRESULT CALLBACK pump_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == later_message || message == probe_message || message == WM_TIMER) {
    return Runtime::get().procedure(message, wparam, lparam);
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

std::string flag(BOOL value) { return value ? "1" : "0"; }

class Settings final : public Object<StubICoreWebView2Settings3> {
 public:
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
           IsEqualIID(id, IID_ICoreWebView2Settings3);
  }

 private:
  HRESULT set(const char* name, BOOL value) {
    if (!Runtime::get().on_window_thread(name)) return RPC_E_WRONG_THREAD;
    Runtime::get().record(std::string("setting ") + name + " " + flag(value));
    return S_OK;
  }
};

class Controller final : public Object<StubICoreWebView2Controller2> {
 public:
  explicit Controller(HWND parent) : parent_(parent) {
    view_ = adopt(new View());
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
    if (!closed_) Runtime::get().record("controller-closed");
    closed_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR color) override {
    if (!Runtime::get().on_window_thread("put_DefaultBackgroundColor")) return RPC_E_WRONG_THREAD;
    Runtime::get().record("background " + std::to_string(color.A) + " " + std::to_string(color.R) + " " +
                          std::to_string(color.G) + " " + std::to_string(color.B));
    return S_OK;
  }

 protected:
  bool answers(REFIID id) const override {
    return IsEqualIID(id, IID_ICoreWebView2Controller) || IsEqualIID(id, IID_ICoreWebView2Controller2);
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

class Environment final : public Object<StubICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (!Runtime::get().on_window_thread("CreateCoreWebView2Controller")) return RPC_E_WRONG_THREAD;
    if (parent == nullptr || !::IsWindow(parent) || handler == nullptr) return E_INVALIDARG;
    wchar_t title[256] = {};
    ::GetWindowTextW(parent, title, 256);
    Runtime::get().record("controller-requested " + utf8(title));
    Runtime::get().host = parent;
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
    Runtime::get().later([done, parent]() mutable {
      ComPtr<ICoreWebView2Controller> controller;
      controller = adopt<ICoreWebView2Controller>(new Controller(parent));
      Runtime::get().call_handler("ControllerCompleted", [&] { return done->Invoke(S_OK, controller.Get()); });
      let_go_of_handler("ControllerCompleted", done.Detach());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    if (!Runtime::get().on_window_thread("CreateWebResourceResponse")) return RPC_E_WRONG_THREAD;
    *out = new Response(content, status, reason != nullptr ? reason : L"", headers != nullptr ? headers : L"");
    return S_OK;
  }

 protected:
  bool answers(REFIID id) const override { return IsEqualIID(id, IID_ICoreWebView2Environment); }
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

void Runtime::every(UINT milliseconds, std::function<void()> tick) {
  tick_ = std::move(tick);
  ::SetTimer(pump_, tick_timer, milliseconds, nullptr);
}

void Runtime::stop_ticks() {
  ::KillTimer(pump_, tick_timer);
  tick_ = nullptr;
}

LRESULT Runtime::procedure(UINT message, WPARAM, LPARAM lparam) {
  if (message == later_message) {
    std::unique_ptr<std::function<void()>> job(reinterpret_cast<std::function<void()>*>(lparam));
    (*job)();
  } else if (message == probe_message) {
    if (handler_running_ != nullptr) record(std::string("nested-loop ") + handler_running_);
  } else if (message == WM_TIMER && tick_) {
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
  ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
  runtime.later([done]() mutable {
    ComPtr<ICoreWebView2Environment> environment;
    environment = ky::loader_double::adopt(ky::loader_double::make_environment());
    Runtime::get().call_handler("EnvironmentCompleted", [&] { return done->Invoke(S_OK, environment.Get()); });
    ky::loader_double::let_go_of_handler("EnvironmentCompleted", done.Detach());
  });
  return S_OK;
}
