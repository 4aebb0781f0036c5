// The engine's floor for the window benchmark: the least a WebKitGTK program
// does to show a page. One frameless 1120x720 window, a small inline page,
// the default web context; it prints, like the installer's shell with
// KY_SHELL_TRACE=1, the seconds from its start to two animation frames
// after the page has loaded, then quits.
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

namespace {

const auto process_start = std::chrono::steady_clock::now();

constexpr const char* page = R"(<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>suelo</title>
<style>body { margin: 0; background: #030711; color: #d7e2f1; font: 16px sans-serif; }</style></head>
<body><h1>Ky Arvendel</h1><p>Página mínima.</p><script>document.title = 'lista';</script></body></html>)";

void on_painted(GObject*, GAsyncResult*, gpointer) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - process_start;
  std::fprintf(stderr, "first paint %.3f s\n", elapsed.count());
  gtk_main_quit();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(
      view,
      "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))); return true;",
      -1, nullptr, nullptr, nullptr, nullptr, on_painted, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 720);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
