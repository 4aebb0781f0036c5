// The view: what the window registers with it and calls on it, and the
// page's side of each event, delivered as the runtime delivers it (on the
// window's thread, from its message loop, with event arguments of ours).
#include <wrl/client.h>

#include "double.h"

using Microsoft::WRL::ComPtr;

namespace ky::loader_double {
namespace {

std::string flag(BOOL value) { return value ? "1" : "0"; }

// `pattern` with * standing for any run of characters, as the runtime's
// resource filters are written.
bool matches(std::wstring_view pattern, std::wstring_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == L'*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (matches(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  return !text.empty() && pattern.front() == text.front() && matches(pattern.substr(1), text.substr(1));
}

class Request final : public Object<StubICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override {
    *out = co_string(L"GET");
    return S_OK;
  }

 protected:
  bool answers(REFIID id) const override { return IsEqualIID(id, IID_ICoreWebView2WebResourceRequest); }

 private:
  std::wstring uri_;
};

class ResourceArgs final : public Object<StubICoreWebView2WebResourceRequestedEventArgs> {
 public:
  ResourceArgs(std::wstring uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) : context_(context) {
    request_ = adopt<ICoreWebView2WebResourceRequest>(new Request(std::move(uri)));
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    request_.CopyTo(out);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
    response.CopyTo(out);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* given) override {
    response = given;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
    *out = context_;
    return S_OK;
  }
  ComPtr<ICoreWebView2WebResourceResponse> response;

 protected:
  bool answers(REFIID id) const override { return IsEqualIID(id, IID_ICoreWebView2WebResourceRequestedEventArgs); }

 private:
  ComPtr<ICoreWebView2WebResourceRequest> request_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

class NavigationArgs final : public Object<StubICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationArgs(std::wstring uri, bool user_initiated) : uri_(std::move(uri)), user_initiated_(user_initiated) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    *out = user_initiated_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override {
    *out = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override {
    *out = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
    *out = 1;
    return S_OK;
  }
  BOOL cancel = FALSE;

 protected:
  bool answers(REFIID id) const override { return IsEqualIID(id, IID_ICoreWebView2NavigationStartingEventArgs); }

 private:
  std::wstring uri_;
  BOOL user_initiated_;
};

class NewWindowArgs final : public Object<StubICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* given) override {
    new_window = given != nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** out) override {
    *out = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override {
    *out = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    *out = TRUE;
    return S_OK;
  }
  BOOL handled = FALSE;
  bool new_window = false;

 protected:
  bool answers(REFIID id) const override { return IsEqualIID(id, IID_ICoreWebView2NewWindowRequestedEventArgs); }

 private:
  std::wstring uri_;
};

class MessageArgs final : public Object<StubICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring text) : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    *out = co_string(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    *out = co_string(text_);
    return S_OK;
  }

 protected:
  bool answers(REFIID id) const override { return IsEqualIID(id, IID_ICoreWebView2WebMessageReceivedEventArgs); }

 private:
  std::wstring source_;
  std::wstring text_;
};

class ProcessFailedArgs final : public Object<StubICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
    *out = kind_;
    return S_OK;
  }

 protected:
  bool answers(REFIID id) const override { return IsEqualIID(id, IID_ICoreWebView2ProcessFailedEventArgs); }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

class NavigationCompletedArgs final : public Object<StubICoreWebView2NavigationCompletedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override {
    *out = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override {
    *out = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
    *out = 1;
    return S_OK;
  }

 protected:
  bool answers(REFIID id) const override { return IsEqualIID(id, IID_ICoreWebView2NavigationCompletedEventArgs); }
};

// Keeps one reference to a handler the window registered.
template <class Handler>
HRESULT keep(Handler*& slot, Handler* handler, EventRegistrationToken* token, const char* name) {
  if (!Runtime::get().on_window_thread(name)) return RPC_E_WRONG_THREAD;
  if (handler == nullptr || token == nullptr) return E_POINTER;
  if (slot != nullptr) Runtime::get().record(std::string("second-handler ") + name);
  handler->AddRef();
  slot = handler;
  token->value = 1;
  Runtime::get().record(std::string("handler ") + name);
  return S_OK;
}

}  // namespace

View::View() {
  settings = make_settings();
  Runtime::get().view = this;
}

View::~View() {
  if (Runtime::get().view == this) Runtime::get().view = nullptr;
  for (IUnknown* handler : std::initializer_list<IUnknown*>{on_resource, on_navigation, on_new_window, on_message,
                                                             on_process_failed, on_navigation_completed, settings}) {
    if (handler != nullptr) handler->Release();
  }
}

HRESULT View::get_Settings(ICoreWebView2Settings** out) {
  if (!Runtime::get().on_window_thread("get_Settings")) return RPC_E_WRONG_THREAD;
  settings->AddRef();
  *out = settings;
  return S_OK;
}

HRESULT View::get_Source(LPWSTR* out) {
  *out = co_string(source);
  return S_OK;
}

HRESULT View::Navigate(LPCWSTR uri) {
  if (!Runtime::get().on_window_thread("Navigate")) return RPC_E_WRONG_THREAD;
  if (uri == nullptr) return E_INVALIDARG;
  Runtime::get().record("navigate " + utf8(uri));
  // The runtime navigates later, from the message loop.
  ComPtr<View> self(this);
  Runtime::get().later([self, target = std::wstring(uri)] { self->load(target); });
  return S_OK;
}

HRESULT View::Reload() {
  if (!Runtime::get().on_window_thread("Reload")) return RPC_E_WRONG_THREAD;
  Runtime::get().record("reload");
  ComPtr<View> self(this);
  Runtime::get().later([self] { self->load(self->source); });
  return S_OK;
}

void View::load(const std::wstring& uri) {
  if (navigation_cancelled(uri, false)) {
    Runtime::get().record("navigation-cancelled " + utf8(uri));
    return;
  }
  // The document comes through the window's resource handler like any
  // file of the page.
  const auto served = request(uri);
  source = uri;
  Runtime::get().record("loaded " + utf8(uri) + " " + std::to_string(served.status));
  if (on_navigation_completed != nullptr) {
    auto& runtime = Runtime::get();
    runtime.record(std::string("visible-before-completed ") + (::IsWindowVisible(runtime.host) ? "1" : "0"));
    ComPtr<NavigationCompletedArgs> args;
    args = adopt(new NavigationCompletedArgs());
    ComPtr<ICoreWebView2> self(this);
    runtime.call_handler("NavigationCompleted", [&] { return on_navigation_completed->Invoke(self.Get(), args.Get()); });
    // The window shows itself from its own queue, one turn later.
    runtime.later([] {
      auto& now = Runtime::get();
      now.record(std::string("visible-after-completed ") + (::IsWindowVisible(now.host) ? "1" : "0"));
    });
  }
  if (!loaded_once_) {
    loaded_once_ = true;
    script_page_loaded();
  }
}

HRESULT View::PostWebMessageAsJson(LPCWSTR json) {
  if (!Runtime::get().on_window_thread("PostWebMessageAsJson")) return RPC_E_WRONG_THREAD;
  const auto text = utf8(json != nullptr ? json : L"");
  Runtime::get().record("message " + text);
  script_message_posted(text);
  return S_OK;
}

HRESULT View::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  if (!Runtime::get().on_window_thread("AddScriptToExecuteOnDocumentCreated")) return RPC_E_WRONG_THREAD;
  const auto text = utf8(script != nullptr ? script : L"");
  Runtime::get().record("document-script " + std::to_string(text.size()) + " " + text.substr(text.size() > 60 ? text.size() - 60 : 0));
  if (handler != nullptr) {
    ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
    Runtime::get().later([done]() mutable {
      Runtime::get().call_handler("ScriptAdded", [&] { return done->Invoke(S_OK, L"1"); });
      let_go_of_handler("ScriptAdded", done.Detach());
    });
  }
  return S_OK;
}

HRESULT View::AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  if (!Runtime::get().on_window_thread("AddWebResourceRequestedFilter")) return RPC_E_WRONG_THREAD;
  if (uri == nullptr) return E_INVALIDARG;
  filters.emplace_back(uri, context);
  Runtime::get().record("filter " + utf8(uri) + " " + std::to_string(static_cast<int>(context)));
  return S_OK;
}

HRESULT View::add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                       EventRegistrationToken* token) {
  return keep(on_resource, handler, token, "WebResourceRequested");
}
HRESULT View::add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                     EventRegistrationToken* token) {
  return keep(on_navigation, handler, token, "NavigationStarting");
}
HRESULT View::add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                     EventRegistrationToken* token) {
  return keep(on_new_window, handler, token, "NewWindowRequested");
}
HRESULT View::add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                     EventRegistrationToken* token) {
  return keep(on_message, handler, token, "WebMessageReceived");
}
HRESULT View::add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler, EventRegistrationToken* token) {
  return keep(on_process_failed, handler, token, "ProcessFailed");
}
HRESULT View::add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                      EventRegistrationToken* token) {
  return keep(on_navigation_completed, handler, token, "NavigationCompleted");
}

View::Served View::request(const std::wstring& uri) {
  Served served;
  bool filtered = false;
  for (const auto& [pattern, context] : filters) {
    if (matches(pattern, uri) && (context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL ||
                                  context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT)) {
      filtered = true;
    }
  }
  if (!filtered || on_resource == nullptr) return served;
  ComPtr<ResourceArgs> args;
  args = adopt(new ResourceArgs(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT));
  ComPtr<ICoreWebView2> self(this);
  Runtime::get().call_handler("WebResourceRequested", [&] { return on_resource->Invoke(self.Get(), args.Get()); });
  served.status = -1;
  if (!args->response) return served;
  args->response->get_StatusCode(&served.status);
  LPWSTR reason = nullptr;
  if (SUCCEEDED(args->response->get_ReasonPhrase(&reason)) && reason != nullptr) {
    served.reason = reason;
    ::CoTaskMemFree(reason);
  }
  served.headers = response_headers(args->response.Get());
  ComPtr<IStream> content;
  if (SUCCEEDED(args->response->get_Content(&content)) && content) {
    char buffer[65536];
    ULONG read = 0;
    while (SUCCEEDED(content->Read(buffer, sizeof(buffer), &read)) && read > 0) served.body.append(buffer, read);
  }
  return served;
}

bool View::navigation_cancelled(const std::wstring& uri, bool user_initiated) {
  if (on_navigation == nullptr) return false;
  ComPtr<NavigationArgs> args;
  args = adopt(new NavigationArgs(uri, user_initiated));
  ComPtr<ICoreWebView2> self(this);
  Runtime::get().call_handler("NavigationStarting", [&] { return on_navigation->Invoke(self.Get(), args.Get()); });
  return args->cancel != FALSE;
}

std::string View::new_window(const std::wstring& uri) {
  if (on_new_window == nullptr) return "no-handler";
  ComPtr<NewWindowArgs> args;
  args = adopt(new NewWindowArgs(uri));
  ComPtr<ICoreWebView2> self(this);
  Runtime::get().call_handler("NewWindowRequested", [&] { return on_new_window->Invoke(self.Get(), args.Get()); });
  return "handled=" + flag(args->handled) + " window-given=" + flag(args->new_window);
}

void View::post_message(const std::wstring& source_uri, const std::wstring& text) {
  if (on_message == nullptr) return;
  ComPtr<MessageArgs> args;
  args = adopt(new MessageArgs(source_uri, text));
  ComPtr<ICoreWebView2> self(this);
  Runtime::get().call_handler("WebMessageReceived", [&] { return on_message->Invoke(self.Get(), args.Get()); });
  // Reached only when the handler returned: one that ends the process
  // inside it never gets here.
  Runtime::get().record("message-handled");
}

void View::process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  if (on_process_failed == nullptr) return;
  ComPtr<ProcessFailedArgs> args;
  args = adopt(new ProcessFailedArgs(kind));
  ComPtr<ICoreWebView2> self(this);
  Runtime::get().call_handler("ProcessFailed", [&] { return on_process_failed->Invoke(self.Get(), args.Get()); });
}

}  // namespace ky::loader_double
