/*
 * Shows the program's interface as a web page in a borderless GTK window, with the page's files
 * served from inside the program through a custom URI scheme. run() builds the window, loads the
 * start page and stays in the GTK loop until the window is destroyed, when closed() clears the
 * widget pointers and ends the loop. Calls from the page arrive through the "ky" message handler
 * and go to handle_message; events travel the other way, queued by the emitter and run as script
 * by flush_events(). Work from other threads reaches the widgets through the main loop.
 */
#include "platform/host/window/gtk_webview.h"

#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/page/page_assets.h"

namespace ky::platform::window {
namespace {

// Measured from the start of the process: the program's static objects are
// built before main().
const auto process_start = std::chrono::steady_clock::now();

// Whether the machine has a GPU the web process can paint with: a DRM render
// node, and Mesa not told to rasterize in software.
bool has_gpu_renderer() {
  // Unset, empty and "0" all leave the decision to the device search below; any other value means
  // no GPU.
  if (const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
      software != nullptr && std::string_view(software) != "" && std::string_view(software) != "0") {
    return false;
  }
  std::error_code error;
  // A missing folder sets the error and ends the search with false. An entry such as "renderD128"
  // counts, while "card0", a display node, does not.
  for (std::filesystem::directory_iterator entry("/dev/dri", error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// Without a GPU, WebKit's GPU painter runs on Mesa's software rasterizer,
// compiling and running its shaders on the processor: with compositing on,
// the page's first paint took 0.89 s that way against 0.56 s with WebKit's
// own processor painter.
// The web process reads the choice from the environment it inherits; a
// value the user set wins.
void paint_on_processor_without_gpu() {
  // Being set is enough to win, whatever the value, even an empty one.
  if (std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING") != nullptr || has_gpu_renderer()) return;
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

// Turns a handler into the untyped pointer GObject wants. The compiler no longer checks its
// parameters, so they must match the signal's by hand.
template <class Signature>
GCallback callback(Signature* function) {
  return reinterpret_cast<GCallback>(reinterpret_cast<void (*)()>(function));
}

// Answers one request with a body held in memory. The stream may be read after this returns, so
// the body moves to the heap and is deleted when the last reference to its bytes goes, with no
// copy of the file.
void finish_with(WebKitURISchemeRequest* request, std::string body, std::string_view type, int status,
                 const char* reason) {
  // Read before the move, which leaves body without its content.
  const auto size = static_cast<gint64>(body.size());
  auto* holder = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); },
                                             holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  const std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // fetch() only sees a Content-Type given as a header.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // Error answers carry the same policy as the files, since they pass through here too.
  const std::string policy(page::content_policy);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  // The response takes over the headers, so they are not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Response, stream and bytes each stay alive through the object that uses them; these calls drop
  // just the local references.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

double seconds_since_start() {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - process_start;
  return elapsed.count();
}

// app://localhost/PATH serves the embedded file PATH; anything else is 404.
void serve_page_file(WebKitURISchemeRequest* request, gpointer self) {
  // Taken before the work, so the trace can show both when the file was asked for and how long it
  // took.
  const double asked = seconds_since_start();
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const page::PageAsset* asset = nullptr;
  std::string path;
  if (is_page_uri(uri)) {
    // The origin ends in a slash, and taking one less from the front keeps it, so the lookup gets
    // "/index.html".
    auto rest = uri.substr(page_origin.size() - 1);
    // The query is cut before decoding, so an escaped question mark remains part of the path.
    rest = rest.substr(0, rest.find_first_of("?#"));
    const std::string raw(rest);
    // A malformed escape gives null, leaves the asset unset and ends in 404.
    if (char* decoded = g_uri_unescape_string(raw.c_str(), nullptr)) {
      path = decoded;
      g_free(decoded);
      asset = page::find_page_asset(path);
    }
  }
  if (asset == nullptr) {
    finish_with(request, "No encontrado", "text/plain; charset=utf-8", 404, "Not Found");
    return;
  }
  auto bytes = page::decode_page_asset(*asset);
  if (!bytes) {
    finish_with(request, bytes.error(), "text/plain; charset=utf-8", 500, "Internal Server Error");
    return;
  }
  finish_with(request, std::move(*bytes), page::content_type_for(asset->path), 200, "OK");
  const auto& shell = *static_cast<GtkWebview*>(self);
  if (shell.tracing()) {
    const double took_ms = (seconds_since_start() - asked) * 1000;
    shell.trace(fmt::format("phase {:.3f} s served {} ({:.1f} ms)", asked, path, took_ms));
  }
}

// Keeps the view on the embedded page. TRUE means the decision was made here, FALSE leaves it to
// WebKit, as for the page's own addresses and for response decisions.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Requests for a new window are dropped whatever their address; outside links go through the
  // "openUrl" call instead.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !is_page_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<GtkWebview*>(self)->handle_message(message, reply);
  // TRUE tells WebKit that the reply is taken care of, even if it is sent later.
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEvent* event, gpointer self) {
  static_cast<GtkWebview*>(self)->remember_press(event);
  // The press is just noted for a later "startDragging"; FALSE lets the view handle it as usual.
  return FALSE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // the page is the whole interface: no browser menu
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto& shell = *static_cast<GtkWebview*>(self);
  const char* name = event == WEBKIT_LOAD_STARTED     ? "load started"
                     : event == WEBKIT_LOAD_COMMITTED ? "load committed"
                     : event == WEBKIT_LOAD_FINISHED  ? "load finished"
                                                      : "load redirected";
  shell.trace_phase(name);
  if (event == WEBKIT_LOAD_FINISHED) shell.page_loaded();
}

void on_destroy(GtkWidget*, gpointer self) { static_cast<GtkWebview*>(self)->closed(); }

}  // namespace

bool is_page_uri(std::string_view uri) { return uri.starts_with(page_origin); }

// On the thread that owns the main context the job runs before this returns; from other threads it
// is queued for the loop. The job sits on the heap and is deleted after it has run.
void run_on_main(std::function<void()> job) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

GtkWebview::GtkWebview(WebviewSettings settings) : settings_(std::move(settings)) {
  // Timing and command names only (never arguments or answers): what a
  // release engineer needs to time the start in any build.
  const char* trace = std::getenv("KY_SHELL_TRACE");
  // Exactly "1" turns the trace on.
  trace_ = trace != nullptr && std::string_view(trace) == "1";
  // Changing the environment is safe only while no other thread runs: both
  // programs build their window in main() before starting any thread.
  paint_on_processor_without_gpu();
}

// Frees the copied press alone; the widgets are GTK's and go when the window is destroyed.
GtkWebview::~GtkWebview() {
  if (last_press_ != nullptr) gdk_event_free(last_press_);
}

void GtkWebview::Emitter::emit(std::string_view event, const Json& payload) noexcept {
  // Each file report becomes a line of the page's log: the trace counts
  // them as sent, so that a check can count them as shown.
  if (event == "fichero-extrayendo") owner_.trace("event fichero-extrayendo");
  // The function is noexcept, so an exception leaving it would end the program.
  try {
    auto text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The result of push decides whether a flush is scheduled, so not each event needs a callback
    // of its own.
    if (owner_.events_.push(event, std::move(text))) {
      // Scheduled even when called on the main thread, so the page's script never runs inside
      // emit. The priority is above the idle default, which would let redrawing go first.
      g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer self) -> gboolean {
        static_cast<GtkWebview*>(self)->flush_events();
        return G_SOURCE_REMOVE;
      }, &owner_, nullptr);
    }
  } catch (...) {
    // An event that cannot be queued is dropped; the next one redraws the page.
  }
}

// Runs on the main thread, from the callback scheduled by emit or straight from answer_traced,
// which may find nothing left to send.
void GtkWebview::flush_events() {
  // Taken before the view is checked: if the window is gone or shows another page, these events
  // are dropped, not kept for later.
  const auto script = events_.take_script();
  if (script.empty() || view_ == nullptr || !page_is_ours()) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Looks at the address the view has at this moment, so it turns false as soon as closed() clears
// view_.
bool GtkWebview::page_is_ours() const {
  const char* uri = view_ == nullptr ? nullptr : webkit_web_view_get_uri(view_);
  return uri != nullptr && is_page_uri(uri);
}

void GtkWebview::remember_press(const GdkEvent* event) {
  if (last_press_ != nullptr) gdk_event_free(last_press_);
  // GTK's event is valid only during the handler, so a copy is kept, one at a time, until the next
  // press or the destructor.
  last_press_ = gdk_event_copy(event);
}

void GtkWebview::trace(std::string_view line) const {
  if (!trace_) return;
  std::fprintf(stderr, "ky-shell: %.*s\n", static_cast<int>(line.size()), line.data());
}

void GtkWebview::trace_phase(std::string_view name) const {
  // Checked here as well as in trace(), to spare the formatting when the trace is off.
  if (trace_) trace(fmt::format("phase {:.3f} s {}", seconds_since_start(), name));
}

void GtkWebview::page_loaded() {
  if (!trace_ || first_paint_traced_) return;
  // Set before the script runs, so a reload does not report a second first paint.
  first_paint_traced_ = true;
  // The page has painted once two frames after its load have been produced
  // (bench/webkit_floor.cpp measures the engine's floor the same way).
  webkit_web_view_call_async_javascript_function(
      view_,
      "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))); return true;",
      -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject*, GAsyncResult*, gpointer self) {
        static_cast<GtkWebview*>(self)->trace(fmt::format("first paint {:.3f} s", seconds_since_start()));
      },
      this);
}

// Can be called from another thread, so it reads just the atomic flag and leaves the widgets to
// the main loop. True means the request was passed on, not that the window is already in front.
bool GtkWebview::present() {
  if (!window_alive_.load()) return false;
  run_on_main([this] {
    // The window may have closed between the check above and this job.
    if (window_ == nullptr) return;
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_deiconify(window);
    guint32 stamp = GDK_CURRENT_TIME;
    GdkWindow* native = gtk_widget_get_window(window_);
    // Window managers may refuse focus to a request that looks old, so on X11 the server's current
    // time is used; elsewhere GDK_CURRENT_TIME stands.
    if (native != nullptr && GDK_IS_X11_WINDOW(native)) stamp = gdk_x11_get_server_time(native);
    gtk_window_present_with_time(window, stamp);
  });
  return true;
}

// Prepares the page's side of the bridge before the view exists. The script is injected at
// document start, so the page's own scripts find it ready.
void GtkWebview::install_scripts(WebKitUserContentManager* manager) {
  // The source is a function expression called with one option, giving a tail like
  // ({installerScripts: true}); the doubled braces are fmt's escape for single ones.
  const auto source = fmt::format("{}({{installerScripts: {}}});", page::bridge_script_source(),
                                  settings_.installer_page_scripts ? "true" : "false");
  WebKitUserScript* bridge = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, bridge);
  webkit_user_script_unref(bridge);
  // The name has to match the detail after "::" in the signal below, or messages never reach
  // on_message.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "ky", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::ky", callback(on_message), this);
}

// Builds the window and view without loading or showing anything. The scheme, scripts and settings
// come first because the view takes them when it is created.
void GtkWebview::build_window() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, settings_.title.c_str());
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_default_size(window, settings_.width, settings_.height);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // The page paints its own rounded, shaded background; the rest is clear.
  gtk_widget_set_app_paintable(window_, TRUE);
  // The visual has to be chosen before the window is realized. Without one that has alpha, the
  // window keeps an opaque background.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)); visual != nullptr) {
    gtk_widget_set_visual(window_, visual);
  }
  g_signal_connect(window_, "destroy", callback(on_destroy), this);

  // An ephemeral context keeps no cookies, cache or storage on disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "app", serve_page_file, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Treated like https, so features limited to secure contexts work on the page.
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  // Lets the page fetch its own files under this scheme.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  install_scripts(manager);
#ifdef KY_SHELL_TEST_HOOKS
  install_test_hooks(*this, manager);
#endif

  WebKitSettings* page_settings = webkit_settings_new();
  webkit_settings_set_allow_file_access_from_file_urls(page_settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(page_settings, FALSE);
  webkit_settings_set_enable_developer_extras(page_settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(page_settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(page_settings, trace_);

  // Context and content manager can be given only at construction, hence g_object_new. The view
  // holds its own references, so the local ones are dropped.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       manager, "settings", page_settings, nullptr));
  g_object_unref(page_settings);
  g_object_unref(manager);
  g_object_unref(context);
  const GdkRGBA clear{0.0, 0.0, 0.0, 0.0};
  // Without this the view would paint white behind the page's rounded corners.
  webkit_web_view_set_background_color(view_, &clear);
  gtk_widget_set_size_request(GTK_WIDGET(view_), settings_.width, settings_.height);
  g_signal_connect(view_, "decide-policy", callback(on_decide_policy), this);
  g_signal_connect(view_, "button-press-event", callback(on_button_press), this);
  g_signal_connect(view_, "context-menu", callback(on_context_menu), this);
  g_signal_connect(view_, "load-changed", callback(on_load_changed), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
#ifdef KY_SHELL_TEST_HOOKS
  apply_test_zoom(window_, view_, settings_.width, settings_.height);
#endif
}

// Blocks until the window is destroyed. It fails only when no display can be opened, before any
// window is built.
Outcome<void> GtkWebview::run(PageRequestHandler on_request, std::function<void()> on_window_ready) {
  trace_phase("run");
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("No se pudo abrir la pantalla para mostrar la ventana.");
  }
  trace_phase("gtk and display ready");
  g_set_application_name(settings_.application_name.c_str());
  // Handler and thread id are set before the page loads, because its scripts can call invoke as
  // soon as the loop runs.
  on_request_ = std::move(on_request);
  main_thread_ = std::this_thread::get_id();
  build_window();
  trace_phase("window and web view built");
  std::string start(page_origin);
  start += "index.html";
  // Loading just starts here and goes on in the loop, so the window is shown before the page is
  // ready.
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  trace_phase("window shown");
  // Until now present() returns false. It is set before the callback, so code started there can
  // already raise the window; its job waits for the loop.
  window_alive_.store(true);
  if (on_window_ready) on_window_ready();
  gtk_main();
  // Later page requests get an error answer, and whatever the handler captured is released.
  on_request_ = nullptr;
  return {};
}

// Called from the window's destroy signal. GTK is freeing both widgets, so the pointers are
// cleared; jobs still queued check them and do nothing.
void GtkWebview::closed() {
  window_alive_.store(false);
  window_ = nullptr;
  view_ = nullptr;
  gtk_main_quit();
}

}  // namespace ky::platform::window

namespace ky::platform {

std::unique_ptr<Webview> make_webview(WebviewSettings settings) {
  return std::make_unique<window::GtkWebview>(std::move(settings));
}

}  // namespace ky::platform
