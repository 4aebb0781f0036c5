// The view once the runtime has given it: its settings, the handlers the
// window registers, and the page's files served from the program.
#include "platform/win32/window/webview2_window.h"

#include <shlwapi.h>

#include <utility>

#include <fmt/format.h>

#include "platform/page/bridge_script.h"
#include "platform/page/page_assets.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/window/debug_options.h"
#include "platform/win32/window/view_handlers.h"

namespace ky::platform::win32 {
namespace {

// The path of a page URI, without its query or fragment.
std::string page_path(std::wstring_view uri) {
  auto rest = uri.substr(page_origin.size());
  const auto end = rest.find_first_of(L"?#");
  if (end != std::wstring_view::npos) rest = rest.substr(0, end);
  if (rest.empty()) return "/";
  return to_utf8(rest);
}

ComPtr<IStream> stream_of(const std::string& bytes) {
  return adopt(::SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size())));
}

}  // namespace

void Webview2Window::configure_controller() {
  // Transparent until the page paints: the window shows no white.
  ComPtr<ICoreWebView2Controller2> controller2;
  if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2, &controller2))) {
    controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{0, 0, 0, 0});
  }
  RECT bounds{};
  ::GetClientRect(window_, &bounds);
  controller_->put_Bounds(bounds);

  // The view lays the page out at the monitor's DPI times the player's text
  // size: the window follows that scale, not the DPI alone, or a player
  // with large text loses the wizard's buttons off its edge.
  ComPtr<ICoreWebView2Controller3> controller3;
  if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller3, &controller3))) {
    double scale = 0;
    if (SUCCEEDED(controller3->get_RasterizationScale(&scale))) resize_to_scale(scale, true);
    EventRegistrationToken scaled{};
    controller3->add_RasterizationScaleChanged(
        RasterizationScaleChanged::make([this](ICoreWebView2Controller* sender, IUnknown*) {
          ComPtr<ICoreWebView2Controller3> changed;
          double now = 0;
          if (sender != nullptr && SUCCEEDED(sender->QueryInterface(IID_ICoreWebView2Controller3, &changed)) &&
              SUCCEEDED(changed->get_RasterizationScale(&now))) {
            // Resized after the handler has returned.
            queue_.post([this, now] { resize_to_scale(now, false); });
          }
          return S_OK;
        }).Get(),
        &scaled);
  }

  // The window holds nothing but the page: tabbing past its last control
  // (or before its first) comes back into it instead of leaving the
  // keyboard nowhere.
  EventRegistrationToken token{};
  controller_->add_MoveFocusRequested(
      MoveFocusRequested::make([this](ICoreWebView2Controller*, ICoreWebView2MoveFocusRequestedEventArgs* args) {
        COREWEBVIEW2_MOVE_FOCUS_REASON reason = COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC;
        args->get_Reason(&reason);
        if (reason == COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT || reason == COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS) {
          args->put_Handled(TRUE);
          queue_.post([this, reason] {
            if (controller_) controller_->MoveFocus(reason);
          });
        }
        return S_OK;
      }).Get(),
      &token);
  focus_page();
}

void Webview2Window::configure_view() {
  bool native_drag = false;
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(&settings))) {
    // The view moves the window from the page's drag regions itself: no
    // move loop of ours swallows the click after a drag.
    ComPtr<ICoreWebView2Settings9> settings9;
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings9, &settings9))) {
      native_drag = SUCCEEDED(settings9->put_IsNonClientRegionSupportEnabled(TRUE));
    }
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreDefaultScriptDialogsEnabled(TRUE);
    // A pinch on a touch screen would zoom the fixed layout out of the
    // window; the zoom control above does not cover it.
    ComPtr<ICoreWebView2Settings5> settings5;
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings5, &settings5))) {
      settings5->put_IsPinchZoomEnabled(FALSE);
    }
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

  EventRegistrationToken token{};
  const auto filter = std::wstring(page_origin) + L"/*";
  view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  view_->add_WebResourceRequested(
      ResourceRequested::make([this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        return serve(args);
      }).Get(),
      &token);
  // Only the page itself is ever shown.
  view_->add_NavigationStarting(
      NavigationStarting::make([this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        CoString uri;
        if (FAILED(args->get_Uri(&uri.text)) || !is_page_uri(uri.view())) {
          args->put_Cancel(TRUE);
        } else {
          ++document_;
        }
        return S_OK;
      }).Get(),
      &token);
  // No second window: links meant for the browser go through the bridge.
  view_->add_NewWindowRequested(
      NewWindowRequested::make([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        args->put_Handled(TRUE);
        return S_OK;
      }).Get(),
      &token);
  // The first navigation done, the page is there to show (its own fade
  // in follows); a failed one shows it too, rather than nothing at all.
  view_->add_NavigationCompleted(
      NavigationCompleted::make([this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
        queue_.post([this] { show_page(); });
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
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
          // Closed after the handler has returned, and told once the loop
          // has ended.
          queue_.post([this] {
            fail_and_close("el proceso del navegador de WebView2 terminó",
                           "El componente que muestra el asistente se cerró de forma inesperada. Vuelva a abrir "
                           "el programa para continuar.");
          });
        } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                   kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
          if (view_) view_->Reload();
        }
        return S_OK;
      }).Get(),
      &token);

  const auto script = fmt::format("{}({{installerScripts: {}, nativeDragRegions: {}}});", page::bridge_script_source(),
                                  settings_.installer_page_scripts ? "true" : "false", native_drag ? "true" : "false");
  view_->AddScriptToExecuteOnDocumentCreated(
      to_wide(script).c_str(), ScriptAdded::make([this](HRESULT added, LPCWSTR) {
        // The page loads only once the bridge is in place.
        if (FAILED(added)) {
          fail_and_close(fmt::format("no se pudo preparar la página: {}", hresult_text(added)),
                         fmt::format("No se pudo preparar la página del asistente ({}). Cierre este programa y "
                                     "vuelva a abrirlo.",
                                     hresult_text(added)));
          return S_OK;
        }
        const auto start = std::wstring(page_origin) + L"/index.html";
        view_->Navigate(start.c_str());
        return S_OK;
      }).Get());
}

HRESULT Webview2Window::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  CoString uri;
  if (FAILED(args->get_Request(&request)) || FAILED(request->get_Uri(&uri.text))) return S_OK;
  if (!is_page_uri(uri.view())) return S_OK;
  const auto policy = fmt::format("Content-Security-Policy: {}", page::content_policy);

  ComPtr<ICoreWebView2WebResourceResponse> response;
  const auto path = page_path(uri.view());
  const auto* asset = page::find_page_asset(path);
  auto bytes = asset != nullptr ? page::decode_page_asset(*asset) : Outcome<std::string>(fail("no existe"));
  if (bytes) {
    const auto headers = to_wide(fmt::format("Content-Type: {}\r\n{}", page::content_type_for(path == "/" ? "/index.html" : path), policy));
    environment_->CreateWebResourceResponse(stream_of(*bytes).Get(), 200, L"OK", headers.c_str(), &response);
  } else {
    const auto headers = to_wide(fmt::format("Content-Type: text/plain; charset=utf-8\r\n{}", policy));
    environment_->CreateWebResourceResponse(stream_of("").Get(), 404, L"Not Found", headers.c_str(), &response);
  }
  if (response) args->put_Response(response.Get());
  return S_OK;
}

}  // namespace ky::platform::win32
