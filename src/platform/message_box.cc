#include "platform/message_box.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/product.h"

namespace corvimesh::platform {
namespace {

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Waits for a line feed on standard input or for `stopFd`.
void WaitForEnter(int stopFd) {
  bool inputOpen = true;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (!inputOpen) fds[0].fd = -1;
    if (!inputOpen && stopFd < 0) {
      // Nothing can end the wait but the process's end.
      ::pause();
      continue;
    }
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      char buf[256];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        inputOpen = false;
        continue;
      }
      if (std::string_view(buf, static_cast<std::size_t>(n)).find('\n') != std::string_view::npos) return;
    }
  }
}

gboolean OnStop(gint, GIOCondition, gpointer dialog) {
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  return G_SOURCE_REMOVE;
}

void ShowDialog(std::string_view title, std::string_view text, MessageKind kind, int stopFd) {
  const std::string body(text);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, kind == MessageKind::kError ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                             GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Started from a launcher the box must not hide behind other windows.
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  guint source = 0;
  if (stopFd >= 0) source = g_unix_fd_add(stopFd, G_IO_IN, OnStop, dialog);
  gtk_dialog_run(GTK_DIALOG(dialog));
  if (source != 0 && g_main_context_find_source_by_id(nullptr, source) != nullptr) g_source_remove(source);
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace

bool HaveDisplay() {
  static const bool ok = [] {
    // GTK would switch the whole process to the user's locale, and with it
    // how other tasks read and print numbers; our texts are UTF-8 anyway.
    gtk_disable_setlocale();
    // Window class and application id name the program's desktop entry, so
    // that the desktop shows its icon and name for the window.
    // (GTK sets a class of its own while it starts.)
    g_set_prgname(kDesktopId);
    if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
    gdk_set_program_class(std::string(kProductName).c_str());
    return true;
  }();
  return ok;
}

void ShowMessage(std::string_view title, std::string_view text, MessageKind kind, StopHandle stopFd) {
  if (HaveDisplay()) {
    ShowDialog(title, text, kind, stopFd);
    return;
  }
  std::string out = std::string(title) + "\n\n" + std::string(text) + "\n";
  if (kind == MessageKind::kInfo) out += "(Enter = OK)\n";
  WriteAll(STDERR_FILENO, out);
  if (kind == MessageKind::kInfo) WaitForEnter(stopFd);
}

}  // namespace corvimesh::platform
