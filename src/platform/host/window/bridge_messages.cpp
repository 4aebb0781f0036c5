// The page's calls through window.ky: commands of the table, window
// operations, dialogs and external links.
#include <gio/gio.h>

#include <array>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/host/window/gtk_webview.h"

namespace ky::platform::window {
namespace {

// Tells whether a URL has one of the few schemes handed to the desktop; the scheme alone decides,
// the rest is not looked at.
bool opens_outside(std::string_view url) {
  constexpr std::array<std::string_view, 4> schemes = {"http", "https", "mailto", "tel"};
  const std::string text(url);
  // Text with no scheme, such as "index.html", gives null and is turned down.
  char* scheme = g_uri_parse_scheme(text.c_str());
  if (scheme == nullptr) return false;
  const std::string lowered(scheme);
  g_free(scheme);
  for (const auto known : schemes) {
    // The comparison ignores case, so "HTTPS" matches "https".
    if (g_ascii_strcasecmp(lowered.c_str(), std::string(known).c_str()) == 0) return true;
  }
  return false;
}

// A missing member and one of another type both give an empty string. A value that is not an
// object has no members to find, so text that failed to parse can be passed too.
std::string text_member(const Json& message, std::string_view key) {
  const auto found = message.find(key);
  return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// Takes its own references on the reply and the script context, so the answer can be given long
// after the message handler has returned, for instance when a dialog closes.
PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCValue* message)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}

PendingReply::~PendingReply() {
  g_object_unref(context_);
  webkit_script_message_reply_unref(reply_);
}

// Invalid UTF-8 is replaced rather than thrown on, so a file name in another encoding still gets
// an answer.
void PendingReply::send(const Json& answer) { send_text(answer.dump(-1, ' ', false, Json::error_handler_t::replace)); }

void PendingReply::send_text(const std::string& answer) {
  JSCValue* value = jsc_value_new_string(context_, answer.c_str());
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
}

// Gives {"ok": value}, where a null value still means success; error() gives {"error": text}.
// answer_traced tells the two apart by the "ok" key.
void PendingReply::ok(const Json& value) {
  Json answer = Json::object();
  answer["ok"] = value;
  send(answer);
}

void PendingReply::error(std::string_view text) {
  Json answer = Json::object();
  answer["error"] = std::string(text);
  send(answer);
}

// Takes one call from the page as JSON text and passes it on by its "op". Each branch either
// answers at once or moves the pending reply to whoever will answer later.
void GtkWebview::handle_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  // Only the embedded page speaks to the native side.
  if (!page_is_ours()) {
    // This rejects the page's promise, while the errors further down resolve it with an error
    // object.
    webkit_script_message_reply_return_error_message(reply, "Esta página no puede usar el instalador.");
    return;
  }
  // Shared, because the callbacks that carry it are held in std::function, which needs copyable
  // captures.
  auto pending = std::make_shared<PendingReply>(reply, message);
  std::string text;
  // A message that is not a string leaves the text empty, which then fails as an invalid call.
  if (jsc_value_is_string(message)) {
    char* raw = jsc_value_to_string(message);
    text = raw;
    g_free(raw);
  }
  // With exceptions off, bad JSON gives a discarded value that is not an object.
  const Json call = Json::parse(text, nullptr, false);
  if (!call.is_object()) {
    pending->error("Llamada no válida desde la página.");
    return;
  }
  const auto op = text_member(call, "op");
  // Without this setting the page has just "invoke" and three window actions; other requests are
  // answered as unknown, even those that exist.
  const bool installer_page = settings_.installer_page_scripts;
  if (op == "invoke") {
    invoke(text, std::move(pending));
  } else if (op == "window") {
    const auto action = text_member(call, "action");
    if (!installer_page && action != "close" && action != "minimize" && action != "startDragging") {
      pending->error(fmt::format("Operación de ventana desconocida: {}", action));
      return;
    }
    window_operation(action, std::move(pending));
  } else if (op == "pickFolder" && installer_page) {
    // With no "path" a null goes in, and the chooser opens at its own default folder.
    pick_folder(window(), call.contains("path") ? call["path"] : Json(), std::move(pending));
  } else if (op == "message" && installer_page) {
    show_page_message(window(), settings_.title, text_member(call, "text"), std::move(pending));
  } else if (op == "confirm" && installer_page) {
    ask_page_confirmation(window(), settings_.title, text_member(call, "text"), std::move(pending));
  } else if (op == "openUrl" && installer_page) {
    open_external(call, std::move(pending));
  } else {
    pending->error(fmt::format("Operación desconocida: {}", op));
  }
}

void GtkWebview::answer_traced(const std::string& name, const std::string& answer, PendingReply& reply) {
  // Events the command sent before it finished reach the page before its
  // answer: a page that stops listening on the answer must not miss the
  // last progress of the run.
  flush_events();
  reply.send_text(answer);
  if (tracing()) {
    // Parsed for the trace alone, which records the outcome but never the content.
    const Json parsed = Json::parse(answer, nullptr, false);
    trace(fmt::format("command {} {}", name, parsed.is_object() && parsed.contains("ok") ? "ok" : "error"));
  }
}

void GtkWebview::invoke(std::string_view request, ReplyHandle reply) {
  // run() clears the handler once the loop has ended.
  if (!on_request_) {
    reply->error("La ventana ya no atiende peticiones.");
    return;
  }
  // The command name is needed for the trace alone, so the second parse is skipped otherwise.
  const std::string name = tracing() ? text_member(Json::parse(request, nullptr, false), "cmd") : std::string();
  // Answers from other threads go back through the main loop: the reply
  // belongs to it. One given on the main thread is sent at once, as the
  // caller's commands always were.
  on_request_(request, [this, name, reply = std::move(reply)](std::string answer) mutable {
    if (std::this_thread::get_id() == main_thread_) {
      answer_traced(name, answer, *reply);
      return;
    }
    // The job keeps its own copy of the reply handle, so the reply lives until the main loop has
    // sent it.
    run_on_main([this, name, answer = std::move(answer), reply]() { answer_traced(name, answer, *reply); });
  });
}

void GtkWebview::window_operation(std::string_view action, ReplyHandle reply) {
  GtkWindow* native = window();
  if (action == "close") {
    reply->ok(nullptr);
    // After the answer has left: closing ends the loop.
    g_idle_add([](gpointer target) -> gboolean {
      // Asks for the close as a title bar button would; destroying the window then leads to
      // closed(), which quits the loop.
      gtk_window_close(GTK_WINDOW(target));
      return G_SOURCE_REMOVE;
    }, native);
    return;
  }
  if (action == "minimize") {
    gtk_window_iconify(native);
  } else if (action == "center") {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(native));
    GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(native));
    // A window not yet realized has no GdkWindow to locate, so the primary monitor is used.
    GdkMonitor* monitor = shown != nullptr ? gdk_display_get_monitor_at_window(display, shown)
                                           : gdk_display_get_primary_monitor(display);
    if (monitor != nullptr) {
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      int width = 0;
      int height = 0;
      gtk_window_get_size(native, &width, &height);
      // A 900x600 window in a 1920x1040 work area at 0,0 goes to 510,220; on a monitor whose area
      // starts at x 1920 it goes to 2430,220.
      gtk_window_move(native, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    }
  } else if (action == "show") {
    gtk_widget_show(GTK_WIDGET(native));
    gtk_window_present(native);
  } else if (action == "startDragging") {
    // The page asks after its mousedown: the press that started it is the
    // last one the view saw.
    if (last_press_ == nullptr || last_press_->type != GDK_BUTTON_PRESS) {
      reply->error("No hay ninguna pulsación con la que arrastrar la ventana.");
      return;
    }
    const auto& press = last_press_->button;
    // The original button, screen position and time let the window manager tie the move to that
    // press.
    gtk_window_begin_move_drag(native, static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                               static_cast<gint>(press.y_root), press.time);
  } else {
    reply->error(fmt::format("Operación de ventana desconocida: {}", action));
    return;
  }
  reply->ok(nullptr);
}

void GtkWebview::open_external(const Json& call, ReplyHandle reply) {
  const auto url = text_member(call, "url");
  if (!opens_outside(url)) {
    reply->error("Solo se abren fuera enlaces http, https, mailto y tel.");
    return;
  }
  GError* error = nullptr;
  // An ok to the page means the default program was launched, not that it managed to open the
  // link.
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    const std::string text = error != nullptr ? error->message : "error desconocido";
    if (error != nullptr) g_error_free(error);
    reply->error(fmt::format("No se pudo abrir {}: {}", url, text));
    return;
  }
  reply->ok(nullptr);
}

}  // namespace ky::platform::window
