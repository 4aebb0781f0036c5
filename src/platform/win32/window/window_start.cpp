// Starting the window: the loader, the environment and the controller, each
// step's failure told to the player in words they can act on (a program
// built without a console has nowhere else to say it), the time limit on
// the runtime's answers, and the end: the view closed and, for the
// uninstaller, its data removed once the browser has let go of it.
#include "platform/win32/window/webview2_window.h"

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/known_folders.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/window/debug_options.h"
#include "platform/win32/window/user_data_folder.h"
#include "platform/win32/window/view_handlers.h"

namespace ky::platform::win32 {
namespace {

constexpr std::string_view runtime_address = "https://developer.microsoft.com/microsoft-edge/webview2/";

// How long the runtime may take to give its environment and its controller
// and to show the page: a cold start on a slow disk takes seconds, one that
// never answers must not leave the player with nothing on screen.
constexpr UINT start_limit_seconds = 30;

UINT start_limit() {
#ifdef KY_WEBVIEW2_TEST_HOOKS
  if (const char* seconds = std::getenv("KY_WEBVIEW2_START_SECONDS"); seconds != nullptr && *seconds != '\0') {
    const long asked = std::strtol(seconds, nullptr, 10);
    if (asked > 0 && asked <= 600) return static_cast<UINT>(asked);
  }
#endif
  return start_limit_seconds;
}

std::string loader_message(std::string_view detail) {
  return fmt::format(
      "No se pudo preparar el componente que muestra el asistente ({}). Puede que un antivirus lo haya bloqueado: "
      "permita este programa y vuelva a abrirlo. Si el problema sigue, reinstale Microsoft Edge WebView2 Runtime "
      "desde {}.",
      detail, runtime_address);
}

std::string runtime_message(std::string_view detail) {
  return fmt::format(
      "Microsoft Edge WebView2 Runtime no pudo mostrar el asistente ({}). Cierre este programa y vuelva a abrirlo; "
      "si el problema sigue, reinicie el equipo o reinstale WebView2 Runtime desde {}.",
      detail, runtime_address);
}

std::string local_message(std::string_view detail) {
  return fmt::format("No se pudo abrir el asistente: {}. Cierre este programa y vuelva a abrirlo.", detail);
}

}  // namespace

const std::string_view missing_runtime_message =
    "Para mostrar el asistente hace falta el componente Microsoft Edge WebView2 Runtime, que no está instalado "
    "en este equipo. Descárguelo gratis desde https://developer.microsoft.com/microsoft-edge/webview2/ "
    "(\"Evergreen Bootstrapper\"), instálelo y vuelva a abrir este programa.";

std::string start_timeout_message() {
  return fmt::format(
      "Microsoft Edge WebView2 Runtime no respondió en {} segundos y el asistente no se puede mostrar. Cierre "
      "otros programas y vuelva a abrir este; si vuelve a ocurrir, reinicie el equipo o reinstale WebView2 Runtime "
      "desde {}.",
      start_limit(), runtime_address);
}

Outcome<void> Webview2Window::run(PageRequestHandler on_request, std::function<void()> on_window_ready) {
  on_request_ = std::move(on_request);
  on_window_ready_ = std::move(on_window_ready);

  Stop stop;
  if (auto started = start(stop); !started) {
    // Every failure before the page exists reaches the player, who
    // otherwise sees a window blink and go.
    if (window_ != nullptr) ::DestroyWindow(window_);
    if (!stop.message.empty()) tell_player(settings_.title, stop.message);
    return started;
  }

  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  close_view_and_wait_for_browser();
  if (failure_.detail.empty()) return {};
  if (!failure_.message.empty()) tell_player(settings_.title, failure_.message);
  return fail(failure_.detail);
}

Outcome<void> Webview2Window::start(Stop& stop) {
  const auto stopped = [&stop](std::string detail, std::string message) {
    stop = Stop{detail, std::move(message)};
    return fail(std::move(detail));
  };
  // WebView2 calls back on the thread that created it, which must be a
  // single-threaded apartment with a message loop: this one.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) {
    const auto detail = fmt::format("COM no se pudo iniciar: {}", hresult_text(com));
    return stopped(detail, local_message(detail));
  }
  ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  const auto local = local_app_data();
  if (!local) {
    const std::string detail = "no se encontró la carpeta de datos locales del usuario";
    return stopped(detail, local_message(detail));
  }
  auto placed = place_loader(*local / L"Ky Arvendel" / L"WebView2Loader", embedded_webview2_loader());
#ifdef KY_WEBVIEW2_TEST_HOOKS
  // The tests' loader double stands in for the real loader and runtime.
  if (const wchar_t* other = _wgetenv(L"KY_WEBVIEW2_LOADER_FILE"); other != nullptr && *other != L'\0') {
    placed = std::filesystem::path(other);
  }
#endif
  if (!placed) return stopped(placed.error(), loader_message(placed.error()));
  auto loaded = load_loader(*placed);
  if (!loaded) return stopped(loaded.error(), loader_message(loaded.error()));
  loader_ = *loaded;

  // No runtime: the player is told what to install, and the program ends.
  CoString version;
  const HRESULT found = loader_.browser_version(nullptr, &version.text);
  if (FAILED(found) || version.view().empty()) {
    return stopped(fmt::format("falta WebView2 Runtime ({})", hresult_text(found)), std::string(missing_runtime_message));
  }

  wchar_t temporary[MAX_PATH + 1] = {};
  const DWORD temporary_size = ::GetTempPathW(MAX_PATH + 1, temporary);
  user_data_ = user_data_folder({
      .local_app_data = *local,
      .temporary = temporary_size > 0 && temporary_size <= MAX_PATH ? std::filesystem::path(temporary) : std::filesystem::path(),
      .installer = settings_.installer_page_scripts,
      .process_id = ::GetCurrentProcessId(),
      .avoid = settings_.keep_data_out_of,
  });
  if (auto created = create_window(); !created) return stopped(created.error(), local_message(created.error()));

  ComPtr<ICoreWebView2EnvironmentOptions> options;
#ifdef KY_WEBVIEW2_TEST_HOOKS
  if (const auto port = debug_port_asked()) options = adopt(make_debug_options(*port));
#endif
  // Transparent from the view's first frame: set on the controller it comes
  // too late to spare the player a white flash.
  ::SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", L"0");
  ::SetTimer(window_, start_timer, start_limit() * 1000, nullptr);
  const HRESULT started = loader_.create_environment(
      nullptr, user_data_.c_str(), options.Get(),
      EnvironmentCompleted::make([this](HRESULT result, ICoreWebView2Environment* environment) {
        return environment_created(result, environment);
      }).Get());
  if (FAILED(started)) {
    const auto detail = fmt::format("WebView2 no pudo empezar: {}", hresult_text(started));
    if (started == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return stopped(detail, std::string(missing_runtime_message));
    return stopped(detail, runtime_message(hresult_text(started)));
  }
  return {};
}

HRESULT Webview2Window::environment_created(HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || environment == nullptr) {
    const auto detail = fmt::format("WebView2 no pudo empezar: {}", hresult_text(result));
    if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
      fail_and_close(detail, std::string(missing_runtime_message));
    } else if (result == E_ACCESSDENIED || result == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) ||
               result == HRESULT_FROM_WIN32(ERROR_DISK_FULL)) {
      // The runtime could not use the folder it keeps its data in.
      fail_and_close(detail, fmt::format("No se pudo usar la carpeta de datos del asistente ({}): {}. Compruebe que "
                                         "queda espacio libre en el disco y que su usuario puede escribir en ella, y "
                                         "vuelva a abrir este programa.",
                                         to_utf8(user_data_.wstring()), hresult_text(result)));
    } else {
      fail_and_close(detail, runtime_message(hresult_text(result)));
    }
    return S_OK;
  }
  if (window_ == nullptr) return S_OK;
  environment_ = environment;
  // The uninstaller removes the browser's data once its processes have all
  // ended; heard from now on, so an end before the window closes counts.
  ComPtr<ICoreWebView2Environment5> environment5;
  if (!settings_.installer_page_scripts &&
      SUCCEEDED(environment_->QueryInterface(IID_ICoreWebView2Environment5, &environment5))) {
    EventRegistrationToken token{};
    hears_browser_exit_ = SUCCEEDED(environment5->add_BrowserProcessExited(
        BrowserProcessExited::make([this](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) {
          browser_exited_ = true;
          return S_OK;
        }).Get(),
        &token));
  }
  const HRESULT asked = environment_->CreateCoreWebView2Controller(
      window_, ControllerCompleted::make([this](HRESULT done, ICoreWebView2Controller* controller) {
        return controller_created(done, controller);
      }).Get());
  if (FAILED(asked)) {
    fail_and_close(fmt::format("WebView2 no pudo crear la vista: {}", hresult_text(asked)),
                   runtime_message(hresult_text(asked)));
  }
  return S_OK;
}

HRESULT Webview2Window::controller_created(HRESULT result, ICoreWebView2Controller* controller) {
  if (FAILED(result) || controller == nullptr) {
    fail_and_close(fmt::format("WebView2 no pudo crear la vista: {}", hresult_text(result)),
                   runtime_message(hresult_text(result)));
    return S_OK;
  }
  if (window_ == nullptr) {
    controller->Close();
    return S_OK;
  }
  controller_ = controller;
  if (FAILED(controller_->get_CoreWebView2(&view_)) || !view_) {
    fail_and_close("WebView2 no dio su vista", runtime_message("sin vista"));
    return S_OK;
  }
  configure_controller();
  configure_view();
  return S_OK;
}

void Webview2Window::close_view_and_wait_for_browser() {
  // The uninstaller removes its data, which the browser's processes hold
  // until they have all ended: BrowserProcessExited says when. The
  // environment is kept until then, as the event comes through it.
  const bool removes_data =
      !settings_.installer_page_scripts && !user_data_.empty() && static_cast<bool>(settings_.remove_data_folder);
  if (controller_) controller_->Close();
  view_.Reset();
  controller_.Reset();
  if (removes_data && hears_browser_exit_) {
    // The event comes through this thread's messages; a browser that never
    // ends does not keep the program for good.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!browser_exited_ && std::chrono::steady_clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::max<long long>(left.count(), 0)),
                                  QS_ALLINPUT);
      MSG message;
      while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
      }
    }
  }
  environment_.Reset();
  if (!removes_data) return;
  // Through the removal that never follows a link: a junction planted in
  // the data folder must not take the player's files with it.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (settings_.remove_data_folder(user_data_)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace ky::platform::win32
