// The page's calls through window.ky: commands of the table, window
// operations, dialogs and external links. Each message carries a request id;
// its answer goes back with it through PostWebMessageAsJson.
// windows.h (through the window's header) before the shell's headers.
#include "platform/win32/window/webview2_window.h"

#include <shellapi.h>
#include <shobjidl.h>

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/win32/win32_text.h"

namespace ky::platform::win32 {
namespace {

// A missing member and one of another type both give empty text, so a malformed call ends in an
// ordinary error answer instead of a JSON exception.
std::string text_member(const Json& message, std::string_view key) {
  const auto found = message.find(key);
  return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool opens_outside(std::string_view url) {
  constexpr std::array<std::string_view, 4> schemes = {"http:", "https:", "mailto:", "tel:"};
  for (const auto scheme : schemes) {
    if (url.size() > scheme.size() && ::CompareStringOrdinal(to_wide(url.substr(0, scheme.size())).c_str(), -1,
                                                             to_wide(scheme).c_str(), -1, TRUE) == CSTR_EQUAL) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Checks who sent the message, unpacks its envelope and passes the inner call to handle_call. A
// message without an integer id is dropped, as no answer could be matched to it; one with an id
// but no call object gets an error. Refusals still return S_OK, since they are not failures of the
// event handler.
HRESULT Webview2Window::page_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  // Only the embedded page speaks to the native side; anything else is not
  // answered at all.
  LPWSTR source = nullptr;
  const bool ours = SUCCEEDED(args->get_Source(&source)) && source != nullptr && is_page_uri(source);
  ::CoTaskMemFree(source);
  if (!ours) return S_OK;

  LPWSTR raw = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&raw)) || raw == nullptr) return S_OK;
  const std::string text = to_utf8(raw);
  ::CoTaskMemFree(raw);
  // With exceptions turned off, bad JSON gives a discarded value, for which is_object() is false,
  // so the next check covers it.
  const Json envelope = Json::parse(text, nullptr, false);
  if (!envelope.is_object() || !envelope.contains("id") || !envelope["id"].is_number_integer()) return S_OK;
  const long long id = envelope["id"].get<long long>();
  const auto call = envelope.find("message");
  if (call == envelope.end() || !call->is_object()) {
    answer_error(id, "Llamada no válida desde la página.");
    return S_OK;
  }
  handle_call(id, *call);
  return S_OK;
}

void Webview2Window::handle_call(long long id, const Json& call) {
  const auto op = text_member(call, "op");
  const bool installer_page = settings_.installer_page_scripts;
  if (op == "invoke") {
    if (!on_request_) {
      answer_error(id, "La ventana ya no atiende peticiones.");
      return;
    }
    // Run after the runtime's handler has returned, in the order the page
    // sent them: a command may wait (a drive that does not answer, the
    // client's elevation prompt, abort_app's grace) and no prompt may run
    // inside the handler. The answer comes back through the window's queue
    // from whichever thread gives it, and after the events the command sent
    // before it.
    queue_.post([this, id, document = document_, request = call.dump(-1, ' ', false, Json::error_handler_t::replace)] {
      if (document != document_) return;
      on_request_(request, [this, id, document, thread = ::GetCurrentThreadId()](std::string text) {
        // A command run here answers at once, before whatever the page
        // asked after it.
        if (::GetCurrentThreadId() == thread) {
          if (document == document_) answer(id, text);
          return;
        }
        queue_.post([this, id, document, text = std::move(text)] {
          if (document == document_) answer(id, text);
        });
      });
    });
  } else if (op == "window") {
    const auto action = text_member(call, "action");
    if (!installer_page && action != "close" && action != "minimize" && action != "startDragging") {
      answer_error(id, fmt::format("Operación de ventana desconocida: {}", action));
      return;
    }
    // Dragging runs a nested loop of its own and closing ends this one:
    // both wait until the runtime's handler has returned.
    queue_.post([this, id, action] { window_operation(id, action); });
  } else if (op == "pickFolder" && installer_page) {
    const Json start = call.contains("path") ? call["path"] : Json();
    queue_.post([this, id, start] { pick_folder(id, start); });
  } else if ((op == "message" || op == "confirm") && installer_page) {
    const bool confirm = op == "confirm";
    queue_.post([this, id, confirm, text = text_member(call, "text")] {
      const UINT kind = confirm ? MB_OKCANCEL | MB_ICONQUESTION : MB_OK | MB_ICONINFORMATION;
      const int chosen = ::MessageBoxW(window_, to_wide(text).c_str(), to_wide(settings_.title).c_str(), kind);
      answer_ok(id, confirm ? Json(chosen == IDOK) : Json(nullptr));
    });
  } else if (op == "openUrl" && installer_page) {
    queue_.post([this, id, url = text_member(call, "url")] { open_external(id, url); });
  } else {
    answer_error(id, fmt::format("Operación desconocida: {}", op));
  }
}

// `text` must already be valid JSON, as it is pasted in without quoting: id 7 with {"ok":null}
// gives {"id":7,"answer":{"ok":null}}. Call it on the window's thread, where the view lives.
void Webview2Window::answer(long long id, const std::string& text) {
  if (!view_) return;
  // Events the command sent before it finished reach the page first.
  flush_events();
  const auto message = fmt::format("{{\"id\":{},\"answer\":{}}}", id, text);
  view_->PostWebMessageAsJson(to_wide(message).c_str());
}

void Webview2Window::answer_ok(long long id, const Json& value) {
  Json answer_value = Json::object();
  answer_value["ok"] = value;
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default one would throw, and
  // the page would be left without its answer.
  answer(id, answer_value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Uses the key "error" where answer_ok uses "ok", so an answer built by these two carries one or
// the other.
void Webview2Window::answer_error(long long id, std::string_view text) {
  Json answer_value = Json::object();
  answer_value["error"] = std::string(text);
  answer(id, answer_value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Sends the pending events in a single message with an "events" member and no id, which sets it
// apart from an answer. Empty text means nothing was waiting.
void Webview2Window::flush_events() {
  const auto batch = events_.take_json();
  if (batch.empty() || !view_) return;
  view_->PostWebMessageAsJson(to_wide(fmt::format("{{\"events\":{}}}", batch)).c_str());
}

void Webview2Window::window_operation(long long id, std::string_view action) {
  // A close earlier in the same batch may already have destroyed the window: run_queued has taken
  // its jobs out of the queue by then, so detaching does not drop them.
  if (window_ == nullptr) return;
  if (action == "close") {
    // The answer has to go first. DestroyWindow delivers WM_DESTROY before it returns, which
    // detaches the queue and clears `window_`.
    answer_ok(id, nullptr);
    ::DestroyWindow(window_);
    return;
  }
  if (action == "minimize") {
    ::ShowWindow(window_, SW_MINIMIZE);
  } else if (action == "center") {
    // With no suggested rectangle, resize_to_dpi takes its centring branch.
    resize_to_dpi(::GetDpiForWindow(window_), nullptr);
  } else if (action == "show") {
    ::ShowWindow(window_, SW_SHOW);
    ::SetForegroundWindow(window_);
  } else if (action == "startDragging") {
    // The page asks from its mousedown: the button is still down, and the
    // system moves the window until it is released.
    answer_ok(id, nullptr);
    ::ReleaseCapture();
    ::SendMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
    return;
  } else {
    answer_error(id, fmt::format("Operación de ventana desconocida: {}", action));
    return;
  }
  answer_ok(id, nullptr);
}

// Shows the system's folder dialog and answers with the chosen path, null when the user cancels,
// or an error. It relies on run() having started COM on this thread.
void Webview2Window::pick_folder(long long id, const Json& start) {
  ComPtr<IFileOpenDialog> dialog;
  HRESULT result = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                      reinterpret_cast<void**>(dialog.GetAddressOf()));
  if (FAILED(result)) {
    answer_error(id, fmt::format("No se pudo abrir el selector de carpetas: {}", error_text(static_cast<DWORD>(result))));
    return;
  }
  DWORD options = 0;
  dialog->GetOptions(&options);
  // Added to the dialog's default options instead of replacing them. Forcing file system items
  // matters below, where the choice is asked for its file system path.
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  if (start.is_string()) {
    ComPtr<IShellItem> folder;
    // A starting path that cannot be resolved, such as a deleted folder, is ignored and the dialog
    // opens where it would by default.
    if (SUCCEEDED(::SHCreateItemFromParsingName(to_wide(start.get<std::string>()).c_str(), nullptr, IID_IShellItem,
                                                reinterpret_cast<void**>(folder.GetAddressOf())))) {
      dialog->SetFolder(folder.Get());
    }
  }
  result = dialog->Show(window_);
  // Cancelling comes back as a failed HRESULT, so it has to be told apart before the general
  // failure check.
  if (result == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
    answer_ok(id, nullptr);
    return;
  }
  ComPtr<IShellItem> chosen;
  LPWSTR path = nullptr;
  // The order matters: `chosen` is filled only if Show and GetResult both succeeded, and it is
  // used right after.
  if (FAILED(result) || FAILED(dialog->GetResult(&chosen)) || FAILED(chosen->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
    answer_error(id, "No se pudo leer la carpeta elegida.");
    return;
  }
  const std::string picked = to_utf8(path);
  ::CoTaskMemFree(path);
  answer_ok(id, picked);
}

void Webview2Window::open_external(long long id, const std::string& url) {
  // The "open" verb also starts programs and opens files, so the scheme is checked before the text
  // reaches the shell.
  if (!opens_outside(url)) {
    answer_error(id, "Solo se abren fuera enlaces http, https, mailto y tel.");
    return;
  }
  const auto opened = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(window_, L"open", to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns a number dressed as a handle; values up to 32 are errors.
  if (opened <= 32) {
    answer_error(id, fmt::format("No se pudo abrir {}.", url));
    return;
  }
  answer_ok(id, nullptr);
}

}  // namespace ky::platform::win32
