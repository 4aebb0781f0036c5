// Native dialogs: the page's folder picker, message and confirmation (all
// answered later, so neither the page nor the window's loop waits), and the
// start-up message box shown before any window exists.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "common/path_key.h"
#include "platform/host/window/gtk_webview.h"
#include "platform/single_instance.h"

namespace ky::platform::window {
namespace {

// The callback runs before the dialog is destroyed, because pick_folder still reads the chosen
// folder from it. Closing the dialog by its window also arrives here, as a response other than
// accept or OK.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  (*static_cast<std::function<void(int)>*>(data))(response);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The closest folder that exists on the way up from `start`; empty when none.
std::string existing_folder_from(const std::string& start) {
  // With an error code, a path that cannot be examined counts as not being a folder instead of
  // throwing.
  std::error_code error;
  auto path = path_from_utf8(start);
  while (!path.empty()) {
    // For "/opt/games/new" where just "/opt" exists, the first two checks fail and the third
    // returns "/opt".
    if (std::filesystem::is_directory(path, error)) return path.string();
    // The parent of "/" is "/" again, so the walk has to stop here; a relative path ends by
    // becoming empty.
    if (!path.has_relative_path()) break;
    path = path.parent_path();
  }
  return {};
}

// Builds the box without buttons or handler; callers add those and then show it. It is modal when
// it has a parent to block.
GtkWidget* message_dialog(GtkWindow* parent, std::string_view title, std::string_view text, GtkMessageType type) {
  const std::string body(text);
  // The text goes through "%s" so that a percent sign in it is shown as written.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                             body.c_str());
  const std::string caption(title);
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), parent != nullptr);
  return dialog;
}

}  // namespace

// Moves the callback to the heap and ties it to the signal connection: it is deleted when the
// dialog is destroyed, whether or not a response came.
void on_dialog_response(GtkWidget* dialog, std::function<void(int)> respond) {
  g_signal_connect_data(dialog, "response", reinterpret_cast<GCallback>(reinterpret_cast<void (*)()>(on_response)),
                        new std::function<void(int)>(std::move(respond)),
                        [](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
                        G_CONNECT_DEFAULT);
}

void pick_folder(GtkWindow* parent, const Json& start_path, ReplyHandle reply) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Selecciona la carpeta de instalación", parent,
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancelar",
                                                  GTK_RESPONSE_CANCEL, "_Seleccionar", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Limited to local folders, so that the choice can be read back as a file name.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  // Opened at the folder the page shows, or the nearest one that exists;
  // with nothing to go by, where the chooser opens by itself.
  if (start_path.is_string()) {
    const auto folder = existing_folder_from(start_path.get<std::string>());
    if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  }
  // The chooser is captured without a reference, which holds because on_response destroys the
  // dialog after this has run.
  on_dialog_response(dialog, [chooser, reply = std::move(reply)](int response) {
    if (response != GTK_RESPONSE_ACCEPT) {
      // Cancelling is no error: the page gets null in place of a path.
      reply->ok(nullptr);
      return;
    }
    char* chosen = gtk_file_chooser_get_filename(chooser);
    if (chosen == nullptr) {
      reply->ok(nullptr);
      return;
    }
    const std::string path(chosen);
    g_free(chosen);
    reply->ok(path);
  });
  // Modal blocks input to the parent, but the call returns at once and the answer comes from the
  // response callback.
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_widget_show(dialog);
}

void show_page_message(GtkWindow* parent, std::string_view title, std::string_view text, ReplyHandle reply) {
  GtkWidget* dialog = message_dialog(parent, title, text, GTK_MESSAGE_INFO);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Aceptar", GTK_RESPONSE_OK);
  // Whatever closes the message, the page gets the same null answer.
  on_dialog_response(dialog, [reply = std::move(reply)](int) { reply->ok(nullptr); });
  gtk_widget_show(dialog);
}

void ask_page_confirmation(GtkWindow* parent, std::string_view title, std::string_view text, ReplyHandle reply) {
  GtkWidget* dialog = message_dialog(parent, title, text, GTK_MESSAGE_QUESTION);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancelar", GTK_RESPONSE_CANCEL, "_Aceptar", GTK_RESPONSE_OK, nullptr);
  // Enter accepts.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // Cancel, Escape and closing the window all answer false.
  on_dialog_response(dialog, [reply = std::move(reply)](int response) { reply->ok(response == GTK_RESPONSE_OK); });
  gtk_widget_show(dialog);
}

}  // namespace ky::platform::window

namespace ky::platform {

// Unlike the page's dialogs this one blocks until it is closed, running a loop of its own, so it
// works before the window's loop exists. It initializes GTK itself.
void show_message(std::string_view caption, std::string_view text) {
  if (!gtk_init_check(nullptr, nullptr)) {
    // No display to show it on: the terminal is the only place left.
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(),
                 static_cast<int>(text.size()), text.data());
    return;
  }
  GtkWidget* dialog = window::message_dialog(nullptr, caption, text, GTK_MESSAGE_INFO);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Aceptar", GTK_RESPONSE_OK);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // It has no parent to stay in front of, so it is kept above other windows.
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  // Destroying only queues the work of removing the box from the screen; the pending events are
  // handled here because no loop may run afterwards.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace ky::platform
