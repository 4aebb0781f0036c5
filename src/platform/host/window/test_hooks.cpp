// Hooks for the window checks, compiled only into builds configured with
// KY_SHELL_TEST_HOOKS (the test presets):
// KY_SHELL_TEST_SCRIPT=FILE injects FILE after the page's own script; it
// talks to window.webkit.messageHandlers.kyTest, whose replies are promises:
//   {snapshot: NAME}  the window as the screen shows it, in
//                     $KY_SHELL_SNAPSHOT_DIR/NAME.png
//   {trace: TEXT}     one line on standard error
//   {quit: CODE}      ends the process with CODE
//   {stall: MS}       holds the main loop for MS milliseconds (at most 5000),
//                     as a busy desktop would: events pile up meanwhile
// KY_SHELL_TEST_ZOOM=F (above 1, at most 3) draws the window as a display
// scaled by F would, where the toolkit itself scales only by whole numbers
// (X11): the window F times as many pixels wide and high, the page zoomed
// by F, so that the page keeps its size in logical pixels and its text is
// laid out and drawn at F pixels per pixel of the page.
#ifdef KY_SHELL_TEST_HOOKS

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "platform/host/window/gtk_webview.h"

namespace ky::platform::window {
namespace {

Outcome<void> save_snapshot(GtkWindow* window, const std::string& name) {
  const char* folder = std::getenv("KY_SHELL_SNAPSHOT_DIR");
  if (folder == nullptr || *folder == '\0') return fail("KY_SHELL_SNAPSHOT_DIR no está definido");
  if (name.empty() || name.find('/') != std::string::npos) return fail("nombre de captura no válido");
  GdkWindow* native = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (native == nullptr) return fail("no hay ventana que capturar");
  // What the screen shows (after the compositor), not what the page drew:
  // the toplevel's area of the root window.
  GdkRectangle frame{};
  gdk_window_get_frame_extents(native, &frame);
  GdkWindow* root = gdk_screen_get_root_window(gdk_window_get_screen(native));
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, frame.x, frame.y, frame.width, frame.height);
  if (pixels == nullptr) return fail("no se pudo leer la pantalla");
  const auto path = fmt::format("{}/{}.png", folder, name);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixels, path.c_str(), "png", &error, nullptr) != FALSE;
  g_object_unref(pixels);
  if (!saved) {
    const std::string text = error != nullptr ? error->message : "error desconocido";
    if (error != nullptr) g_error_free(error);
    return fail(fmt::format("no se pudo guardar {}: {}", path, text));
  }
  return {};
}

gboolean on_test_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                         gpointer self) {
  auto& shell = *static_cast<GtkWebview*>(self);
  // Only the embedded page drives the checks.
  if (!shell.page_is_ours()) {
    webkit_script_message_reply_return_error_message(reply, "Esta página no puede usar las pruebas.");
    return TRUE;
  }
  PendingReply pending(reply, message);
  char* text = jsc_value_to_json(message, 0);
  const Json request = Json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  if (!request.is_object()) {
    pending.error("petición de prueba no válida");
  } else if (request.contains("snapshot") && request["snapshot"].is_string()) {
    auto saved = save_snapshot(shell.window(), request["snapshot"].get<std::string>());
    if (saved) {
      pending.ok(nullptr);
    } else {
      pending.error(saved.error());
    }
  } else if (request.contains("trace") && request["trace"].is_string()) {
    const auto line = request["trace"].get<std::string>();
    std::fprintf(stderr, "ky-shell: test %s\n", line.c_str());
    pending.ok(nullptr);
  } else if (request.contains("stall") && request["stall"].is_number_unsigned() && request["stall"] <= 5000) {
    g_usleep(static_cast<gulong>(request["stall"].get<unsigned>()) * 1000);
    pending.ok(nullptr);
  } else if (request.contains("quit") && request["quit"].is_number_integer()) {
    std::fflush(nullptr);
    std::_Exit(request["quit"].get<int>());
  } else {
    pending.error("petición de prueba desconocida");
  }
  return TRUE;
}

}  // namespace

void apply_test_zoom(GtkWidget* window, WebKitWebView* view, int width, int height) {
  const char* text = std::getenv("KY_SHELL_TEST_ZOOM");
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  const double zoom = std::strtod(text, &end);
  if (*end != '\0' || !(zoom > 1.0 && zoom <= 3.0)) {
    std::fprintf(stderr, "ky-shell: KY_SHELL_TEST_ZOOM=%s no es una escala entre 1 y 3\n", text);
    return;
  }
  const int scaled_width = static_cast<int>(width * zoom + 0.5);
  const int scaled_height = static_cast<int>(height * zoom + 0.5);
  gtk_window_set_default_size(GTK_WINDOW(window), scaled_width, scaled_height);
  gtk_widget_set_size_request(GTK_WIDGET(view), scaled_width, scaled_height);
  webkit_web_view_set_zoom_level(view, zoom);
  std::fprintf(stderr, "ky-shell: test zoom %.2f, window %dx%d\n", zoom, scaled_width, scaled_height);
}

void install_test_hooks(GtkWebview& shell, WebKitUserContentManager* manager) {
  const char* script_file = std::getenv("KY_SHELL_TEST_SCRIPT");
  if (script_file == nullptr || *script_file == '\0') return;
  std::ifstream in(script_file, std::ios::binary);
  std::ostringstream source;
  if (in.is_open()) source << in.rdbuf();
  if (!in.is_open() || !in) {
    std::fprintf(stderr, "ky-shell: no se pudo leer %s\n", script_file);
    return;
  }
  WebKitUserScript* script =
      webkit_user_script_new(source.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "kyTest", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::kyTest",
                   reinterpret_cast<GCallback>(reinterpret_cast<void (*)()>(on_test_message)), &shell);
}

}  // namespace ky::platform::window

#endif  // KY_SHELL_TEST_HOOKS
