/*
 * Blocks in a nested main loop until the dialog is answered; passing text through "%s" keeps
 * percent signs in it literal.
 */
#include "browser/GtkMessageBox.h"

#include <gtk/gtk.h>

void ShowGtkMessageBox(const std::string& text, const std::string& caption) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}
