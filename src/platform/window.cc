#include "platform/window.h"

#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include "platform/message_box.h"

namespace corvimesh::platform {
namespace {

constexpr int kWidth = 460;
constexpr int kHeight = 820;

// The few WebKitGTK 4.1 entry points we use; the view is a GtkWidget and its
// settings a GObject, so opaque pointers suffice.
struct WebKit {
  GtkWidget* (*webViewNew)();
  void (*loadUri)(void* view, const gchar* uri);
  void* (*getSettings)(void* view);
  void (*setDeveloperExtras)(void* settings, gboolean enabled);
};

Result<const WebKit*> LoadWebKit() {
  // Loaded once and never unloaded: a library that registered GObject types
  // cannot be safely removed from the process.
  static const Result<WebKit> loaded = []() -> Result<WebKit> {
    void* lib = ::dlopen(kWebKitLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return Fail(why != nullptr ? why : kWebKitLibrary);
    }
    WebKit w{};
    const auto sym = [&](const char* name) { return ::dlsym(lib, name); };
    w.webViewNew = reinterpret_cast<GtkWidget* (*)()>(sym("webkit_web_view_new"));
    w.loadUri = reinterpret_cast<void (*)(void*, const gchar*)>(sym("webkit_web_view_load_uri"));
    w.getSettings = reinterpret_cast<void* (*)(void*)>(sym("webkit_web_view_get_settings"));
    w.setDeveloperExtras =
        reinterpret_cast<void (*)(void*, gboolean)>(sym("webkit_settings_set_enable_developer_extras"));
    if (!w.webViewNew || !w.loadUri || !w.getSettings || !w.setDeveloperExtras) {
      return Fail(Tx("platform.webKitIncomplete", {{"library", kWebKitLibrary}}));
    }
    return w;
  }();
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

void FocusViewOnActivate(GObject* window, GParamSpec*, gpointer view) {
  if (gtk_window_is_active(GTK_WINDOW(window))) gtk_widget_grab_focus(GTK_WIDGET(view));
}

gboolean QuitOnDelete(GtkWidget* window, GdkEvent*, gpointer) {
  // Hidden at once; destroyed by the owner during tear-down.
  gtk_widget_hide(window);
  gtk_main_quit();
  return TRUE;
}

gboolean QuitOnStop(gint, GIOCondition, gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

struct Window::Widgets {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
};

Window::Window(std::unique_ptr<Widgets> w) : w_(std::move(w)) {}

Result<std::unique_ptr<Window>> Window::Open(const std::string& url) {
  if (!HaveDisplay()) return Fail(kErrNoDisplay);
  auto webkit = LoadWebKit();
  if (!webkit) return Fail(webkit.error());
  const WebKit& wk = **webkit;

  GtkWidget* view = wk.webViewNew();
  if (view == nullptr) return Fail(Tx("platform.webKitNoView"));
  wk.setDeveloperExtras(wk.getSettings(view), FALSE);

  auto w = std::make_unique<Widgets>();
  w->view = view;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), "Corvimesh");
  gtk_window_set_default_size(GTK_WINDOW(w->window), kWidth, kHeight);
  gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(w->window), view);
  g_signal_connect(w->window, "notify::is-active", G_CALLBACK(FocusViewOnActivate), view);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(QuitOnDelete), nullptr);
  wk.loadUri(view, url.c_str());
  return std::unique_ptr<Window>(new Window(std::move(w)));
}

void Window::Run(StopHandle stopFd) {
  gtk_widget_show_all(w_->window);
  gtk_window_present(GTK_WINDOW(w_->window));
  gtk_widget_grab_focus(w_->view);
  guint source = 0;
  if (stopFd >= 0) source = g_unix_fd_add(stopFd, G_IO_IN, QuitOnStop, nullptr);
  gtk_main();
  if (source != 0 && g_main_context_find_source_by_id(nullptr, source) != nullptr) g_source_remove(source);
}

Window::~Window() {
  gtk_widget_destroy(w_->window);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace corvimesh::platform
