// The engine's floor for the window benchmark: the least a WebKitGTK program
// does to show a page. One frameless 1120x720 window, a small inline page,
// the default web context; it prints, like the installer's shell with
// KY_SHELL_TRACE=1, the seconds from its start to each phase of its start
// and to two animation frames after the page has loaded, then quits.
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

namespace {

const auto process_start = std::chrono::steady_clock::now();

constexpr const char* page = R"(<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>suelo</title>
<style>body { margin: 0; background: #030711; color: #d7e2f1; font: 16px sans-serif; }</style></head>
<body><h1>Ky Arvendel</h1><p>Página mínima.</p><script>document.title = 'lista';</script></body></html>)";

double seconds_since_start() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - process_start).count();
}

// The shell's phase names, so that the benchmark reads both alike.
void phase(const char* name) { std::fprintf(stderr, "phase %.3f s %s\n", seconds_since_start(), name); }

void on_painted(GObject*, GAsyncResult*, gpointer) {
  std::fprintf(stderr, "first paint %.3f s\n", seconds_since_start());
  gtk_main_quit();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) phase("load started");
  if (event == WEBKIT_LOAD_COMMITTED) phase("load committed");
  if (event != WEBKIT_LOAD_FINISHED) return;
  phase("load finished");
  webkit_web_view_call_async_javascript_function(
      view,
      "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))); return true;",
      -1, nullptr, nullptr, nullptr, nullptr, on_painted, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  phase("gtk and display ready");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 720);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  phase("window and web view built");
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, nullptr);
  gtk_widget_show_all(window);
  phase("window shown");
  gtk_main();
  return 0;
}
