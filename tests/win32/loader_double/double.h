#pragma once
// A stand-in for WebView2's loader and runtime, for the tests only: the
// window loads it in place of the real loader (a switch of its test build)
// and gets objects of ours for the environment, the controller, the view and
// its settings. The double plays the page: it reads a script of actions,
// fires the events the window registered for, and writes everything the
// window does with the view to a transcript the tests read.
#include <windows.h>

#include <WebView2.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "webview2_stubs.h"

namespace ky::loader_double {

std::string utf8(std::wstring_view text);
std::wstring wide(std::string_view text);
// A copy the caller frees with CoTaskMemFree, as the runtime's strings are.
LPWSTR co_string(std::wstring_view text);

// A new object held by a ComPtr that takes its one reference over (MinGW's
// ComPtr::Attach adds a reference of its own).
template <class T>
Microsoft::WRL::ComPtr<T> adopt(T* fresh) {
  Microsoft::WRL::ComPtr<T> held;
  *held.GetAddressOf() = fresh;
  return held;
}

// IUnknown for the double's objects: answers IUnknown and the interfaces
// `answers` names, counts references, deletes itself at zero.
template <class Base>
class Object : public Base {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(id, IID_IUnknown) || answers(id)) {
      *out = static_cast<Base*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual bool answers(REFIID id) const = 0;
  virtual ~Object() = default;

 private:
  std::atomic<ULONG> references_{1};
};

class View;

// Called once the double has called a completion handler and is about to let
// go of it: by COM's rule whoever keeps a pointer holds a reference, and the
// window keeps none of its completion handlers, so a count left after the
// double's own is one the window never gave back ("handler-held NAME N").
void let_go_of_handler(const char* name, IUnknown* handler);

// What the double knows of the process: the window's thread, its own
// message-only window on that thread for work done later (as the runtime
// calls back only from the message loop), the transcript and the view.
class Runtime {
 public:
  static Runtime& get();

  // On the thread that creates the environment; false when the transcript
  // cannot be opened.
  bool start();
  void record(std::string_view line);
  // True on the window's thread; otherwise records the call and the caller
  // gets RPC_E_WRONG_THREAD, as from the runtime.
  bool on_window_thread(const char* method);
  bool window_thread() const { return ::GetCurrentThreadId() == thread_; }
  // Runs `job` later on the window's thread, from its message loop.
  void later(std::function<void()> job);
  // Calls one of the window's handlers. A message dispatched while it runs
  // means the handler ran a message loop of its own, which the runtime does
  // not allow: recorded.
  HRESULT call_handler(const char* name, const std::function<HRESULT()>& call);
  void every(UINT milliseconds, std::function<void()> tick);
  void stop_ticks();
  // Runs `job` once, `milliseconds` from now, from the message loop.
  void after(UINT milliseconds, std::function<void()> job);

  // What the test asked the double to get wrong (KY_LOADER_DOUBLE_FAULT):
  // one creation step failing or never completing.
  std::string fault;
  // The browser's hold on its data folder: a file it keeps open without
  // sharing deletion, as the runtime's processes do, until the browser
  // process has exited (KY_LOADER_DOUBLE_BROWSER_MS after the controller
  // is closed, default 3000).
  void hold_data_folder(const std::wstring& folder);
  void browser_exits_later();
  ICoreWebView2BrowserProcessExitedEventHandler* on_browser_exited = nullptr;

  std::wstring out_folder;
  View* view = nullptr;  // the one view, once created (not owned)
  HWND host = nullptr;   // the window the view lives in

  LRESULT procedure(UINT message, WPARAM wparam, LPARAM lparam);

 private:
  DWORD thread_ = 0;
  HWND pump_ = nullptr;
  HANDLE transcript_ = INVALID_HANDLE_VALUE;
  HANDLE data_hold_ = INVALID_HANDLE_VALUE;
  bool browser_exiting_ = false;
  const char* handler_running_ = nullptr;
  std::function<void()> tick_;
  std::vector<std::function<void()>> after_;
};

// The page's keyboard leaving through its last or first control: the
// controller's MoveFocusRequested as the runtime raises it.
void focus_leaves_page(COREWEBVIEW2_MOVE_FOCUS_REASON reason);

// The environment the window gets from CreateCoreWebView2EnvironmentWithOptions.
ICoreWebView2Environment* make_environment();
ICoreWebView2Settings* make_settings();
// The headers the window gave a response it made with the environment;
// "?" for a response that is not the double's.
std::wstring response_headers(ICoreWebView2WebResourceResponse* response);

// The page's side, run from the script once the page has loaded.
void script_page_loaded();
void script_message_posted(std::string_view json);

class View final : public Object<StubICoreWebView2> {
 public:
  // The window's handlers, as it registered them.
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters;
  ICoreWebView2WebResourceRequestedEventHandler* on_resource = nullptr;
  ICoreWebView2NavigationStartingEventHandler* on_navigation = nullptr;
  ICoreWebView2NewWindowRequestedEventHandler* on_new_window = nullptr;
  ICoreWebView2WebMessageReceivedEventHandler* on_message = nullptr;
  ICoreWebView2ProcessFailedEventHandler* on_process_failed = nullptr;
  ICoreWebView2NavigationCompletedEventHandler* on_navigation_completed = nullptr;
  ICoreWebView2Settings* settings = nullptr;
  std::wstring source;

  View();

  // The page's actions, each as the runtime would deliver it.
  // The response of a request through the window's filter; status 0 when
  // no filter matched, -1 when the window answered nothing.
  struct Served {
    int status = 0;
    std::wstring reason;
    std::wstring headers;
    std::string body;
  };
  Served request(const std::wstring& uri);
  bool navigation_cancelled(const std::wstring& uri, bool user_initiated);
  // Whether the window handled it without giving a window of its own.
  std::string new_window(const std::wstring& uri);
  void post_message(const std::wstring& source_uri, const std::wstring& text);
  void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind);

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE Reload() override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                          COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                   EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                   EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                    EventRegistrationToken* token) override;

 protected:
  bool answers(REFIID id) const override { return IsEqualIID(id, IID_ICoreWebView2); }
  ~View() override;

 private:
  void load(const std::wstring& uri);
  bool loaded_once_ = false;
};

}  // namespace ky::loader_double
