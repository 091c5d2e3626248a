// GTK 3 + WebKitGTK shell. Everything that touches GTK or WebKit runs on the main thread; answers
// and events from worker threads are handed over with g_main_context_invoke.
#include "shell/shell.hpp"

#include <cstdio>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config.hpp"
#include "shell/window.hpp"

namespace korimbel::shell {

namespace {

// A start-up failure as a user who started the program from the desktop meets it: no window ever
// appears and standard error goes nowhere they look. The report, already on standard error, is
// shown first in a plain message box, which they close.
void show_start_up_failure(const std::string& report) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", report.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(config::window_title).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// Writes the report and ends start-up: with a display, the user sees it before the program ends.
int fail_start_up(const std::string& report) {
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
  show_start_up_failure(report);
  return 101;
}

}  // namespace

int run(Options options) {
  g_set_prgname("korimbel");
  g_set_application_name(std::string(config::product_name).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Failed to run application: cannot open display: %s\n",
                 g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "(DISPLAY is not set)");
    return 101;
  }

  // Lives for the process: tasks and pending answers may still refer to it when the loop ends.
  auto* shell = new Shell();
  shell->options = std::move(options);
  shell->handle = std::make_shared<Handle>(shell, shell->options.state);

  if (auto made = create_window(*shell); !made) return fail_start_up(made.error());
  if (shell->options.setup) {
    if (auto ok = shell->options.setup(shell->handle); !ok) return fail_start_up(ok.error());
  }
  webkit_web_view_load_uri(shell->view, std::string(PAGE_PREFIX).c_str());
  gtk_widget_show_all(shell->window);
  gtk_widget_grab_focus(GTK_WIDGET(shell->view));
  gtk_main();
  return 0;
}

}  // namespace korimbel::shell
