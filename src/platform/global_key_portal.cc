// The Wayland global key: the desktop portal's GlobalShortcuts interface
// over a session-bus connection of our own, served by a GLib main loop on a
// task of its own, so that neither GTK's loop nor its connection is touched.
//
// The portal's steps, each answered later by a Response signal on a
// request object whose path we can tell in advance (and so subscribe to
// before asking): CreateSession, then BindShortcuts (where the desktop may
// ask the user); then Activated / Deactivated signals for our shortcut.
#include <gio/gio.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/global_key_linux.h"

namespace corvimesh::platform {
namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kShortcutsInterface[] = "org.freedesktop.portal.GlobalShortcuts";
constexpr char kRequestInterface[] = "org.freedesktop.portal.Request";
constexpr char kSessionInterface[] = "org.freedesktop.portal.Session";
constexpr char kShortcutId[] = "ptt";
// A portal that does not answer a plain question in this time is not there.
constexpr int kCallTimeoutMs = 3000;
// How long Watch waits for the session (not for the user's confirmation).
constexpr std::chrono::seconds kSessionTimeout{5};

const Error kErrNoPortal{Tx("platform.noPortal")};

// Responses of the portal's requests.
constexpr guint32 kResponseOk = 0;
constexpr guint32 kResponseCancelled = 1;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Connection = std::unique_ptr<GDBusConnection, GObjectUnref>;

std::string ErrorText(GError* e) {
  std::string text = e != nullptr ? e->message : "";
  g_clear_error(&e);
  return text;
}

Result<Connection> ConnectSessionBus() {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (address == nullptr) return Fail(Wrap(Tx("platform.noSessionBus"), Error(ErrorText(err))));
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (c == nullptr) return Fail(Wrap(Tx("platform.noBusConnection"), Error(ErrorText(err))));
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return Connection(c);
}

Status HasShortcutsPortal(GDBusConnection* c) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", kShortcutsInterface, "version"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                &err);
  if (reply == nullptr) {
    g_clear_error(&err);
    return Fail(kErrNoPortal);
  }
  g_variant_unref(reply);
  return {};
}

// The key as the shortcuts' trigger text: "CTRL+ALT+t".
std::string PreferredTrigger(const KeyChord& chord) {
  std::string out;
  if ((chord.modifiers & kModCtrl) != 0) out += "CTRL+";
  if ((chord.modifiers & kModAlt) != 0) out += "ALT+";
  if ((chord.modifiers & kModShift) != 0) out += "SHIFT+";
  if ((chord.modifiers & kModSuper) != 0) out += "LOGO+";
  char name[64] = {};
  if (xkb_keysym_get_name(chord.key->keysym, name, sizeof name) > 0) out += name;
  return out;
}

// "/org/freedesktop/portal/desktop/request/1_42/token" for the sender ":1.42".
std::string RequestPath(GDBusConnection* c, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(c);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (auto& ch : sender) {
    if (ch == '.') ch = '_';
  }
  return fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
}

class PortalGlobalKey final : public GlobalKey {
 public:
  enum class Step { kCreating, kBinding, kBound, kEnded };

  PortalGlobalKey(Connection c, KeyChord chord, OnButton onButton)
      : c_(std::move(c)), chord_(chord), onButton_(std::move(onButton)) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
  }

  ~PortalGlobalKey() override {
    g_main_context_invoke(ctx_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    if (task_.joinable()) task_.join();
    // Closing the connection ends the portal session with it.
    g_dbus_connection_close_sync(c_.get(), nullptr, nullptr);
    c_.reset();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  // Starts the task; returns once the portal session exists or failed.
  Status start() {
    task_ = std::jthread([this] { run(); });
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, kSessionTimeout, [&] { return step_ != Step::kCreating; })) {
      return Fail(Error(Tx("platform.portalSilent")));
    }
    if (step_ == Step::kEnded) return Fail(Error(problem_));
    return {};
  }

  std::string Problem() const override {
    std::lock_guard lock(mu_);
    return Render(problem_);
  }

 private:
  void run() {
    g_main_context_push_thread_default(ctx_);
    GDBusConnection* c = c_.get();
    activated_ = g_dbus_connection_signal_subscribe(c, kPortalName, kShortcutsInterface, nullptr, kPortalPath, nullptr,
                                                    G_DBUS_SIGNAL_FLAGS_NONE, &PortalGlobalKey::onShortcut, this,
                                                    nullptr);
    closed_ = g_signal_connect(c, "closed", G_CALLBACK(&PortalGlobalKey::onClosed), this);
    createSession();
    g_main_loop_run(loop_);
    g_dbus_connection_signal_unsubscribe(c, activated_);
    if (request_ != 0) g_dbus_connection_signal_unsubscribe(c, request_);
    if (sessionClosed_ != 0) g_dbus_connection_signal_unsubscribe(c, sessionClosed_);
    g_signal_handler_disconnect(c, closed_);
    g_main_context_pop_thread_default(ctx_);
  }

  // Subscribes to the answer of the request `token`, then makes the call.
  void ask(const char* method, GVariant* args, const std::string& token) {
    GDBusConnection* c = c_.get();
    if (request_ != 0) g_dbus_connection_signal_unsubscribe(c, request_);
    request_ = g_dbus_connection_signal_subscribe(c, kPortalName, kRequestInterface, "Response",
                                                  RequestPath(c, token).c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  &PortalGlobalKey::onResponse, this, nullptr);
    g_dbus_connection_call(c, kPortalName, kPortalPath, kShortcutsInterface, method, args, G_VARIANT_TYPE("(o)"),
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &PortalGlobalKey::onCalled, this);
  }

  void createSession() {
    const std::string token = fmt::format("corvimesh_{}", ++tokens_);
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "session_handle_token", g_variant_new_string("corvimesh_ptt"));
    ask("CreateSession", g_variant_new("(a{sv})", &opts), token);
  }

  void bind() {
    const std::string token = fmt::format("corvimesh_{}", ++tokens_);
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(Render(Tx("platform.portalShortcutName")).c_str()));
    g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(PreferredTrigger(chord_).c_str()));
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &props);
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    ask("BindShortcuts", g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &shortcuts, "", &opts), token);
  }

  void setStep(Step step, UserText problem) {
    {
      std::lock_guard lock(mu_);
      step_ = step;
      problem_ = std::move(problem);
    }
    changed_.notify_all();
  }

  void end(const UserText& why) {
    if (ended()) return;
    if (down_) onButton_({ButtonEdge::kRelease, {}});
    down_ = false;
    const bool wasBound = bound();
    setStep(Step::kEnded, why);
    if (wasBound) onButton_({ButtonEdge::kGone, why});
  }

  bool ended() const {
    std::lock_guard lock(mu_);
    return step_ == Step::kEnded;
  }
  bool bound() const {
    std::lock_guard lock(mu_);
    return step_ == Step::kBound;
  }

  static void onCalled(GObject* source, GAsyncResult* res, gpointer self) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (reply == nullptr) {
      static_cast<PortalGlobalKey*>(self)->end(Wrap(Tx("platform.portalRefused"), Error(ErrorText(err))).text());
      return;
    }
    g_variant_unref(reply);
  }

  static void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                         gpointer data) {
    auto* self = static_cast<PortalGlobalKey*>(data);
    guint32 response = 2;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &response, &results);
    std::unique_lock lock(self->mu_);
    const Step step = self->step_;
    lock.unlock();
    if (step == Step::kCreating) {
      self->sessionCreated(response, results);
    } else if (step == Step::kBinding) {
      self->shortcutsBound(response, results);
    }
    g_variant_unref(results);
  }

  void sessionCreated(guint32 response, GVariant* results) {
    const gchar* handle = nullptr;
    // Older portals send the handle as a string, newer ones as an object path.
    if (response != kResponseOk || (!g_variant_lookup(results, "session_handle", "&s", &handle) &&
                                    !g_variant_lookup(results, "session_handle", "&o", &handle))) {
      end(Tx("platform.portalNoSession"));
      return;
    }
    session_ = handle;
    sessionClosed_ = g_dbus_connection_signal_subscribe(c_.get(), kPortalName, kSessionInterface, "Closed",
                                                        session_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        &PortalGlobalKey::onSessionClosed, this, nullptr);
    setStep(Step::kBinding, Tx("platform.portalConfirming"));
    bind();
  }

  void shortcutsBound(guint32 response, GVariant* results) {
    if (response == kResponseCancelled) {
      end(Tx("platform.portalNotConfirmed"));
      return;
    }
    GVariant* list = nullptr;
    bool ours = false;
    if (response == kResponseOk && g_variant_lookup(results, "shortcuts", "@a(sa{sv})", &list)) {
      GVariantIter it;
      g_variant_iter_init(&it, list);
      const gchar* id = nullptr;
      GVariant* props = nullptr;
      while (g_variant_iter_loop(&it, "(&s@a{sv})", &id, &props)) {
        if (std::string_view(id) == kShortcutId) ours = true;
      }
      g_variant_unref(list);
    }
    if (!ours) {
      end(Tx("platform.portalNotBound"));
      return;
    }
    setStep(Step::kBound, {});
  }

  static void onShortcut(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                         GVariant* params, gpointer data) {
    auto* self = static_cast<PortalGlobalKey*>(data);
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    g_variant_get(params, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
    if (self->session_ != session || std::string_view(id) != kShortcutId) return;
    const bool press = std::string_view(signal) == "Activated";
    if (!press && std::string_view(signal) != "Deactivated") return;
    // A desktop that repeats Activated while the key is held is heard once.
    if (press == self->down_) return;
    self->down_ = press;
    self->onButton_({press ? ButtonEdge::kPress : ButtonEdge::kRelease, {}});
  }

  static void onSessionClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                              gpointer data) {
    static_cast<PortalGlobalKey*>(data)->end(Tx("platform.portalClosed"));
  }

  static void onClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
    static_cast<PortalGlobalKey*>(data)->end(Tx("platform.busClosed"));
  }

  Connection c_;
  const KeyChord chord_;
  const OnButton onButton_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::jthread task_;

  // The task's own.
  guint activated_ = 0, request_ = 0, sessionClosed_ = 0;
  gulong closed_ = 0;
  int tokens_ = 0;
  std::string session_;
  bool down_ = false;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Step step_ = Step::kCreating;  // under mu_
  UserText problem_;             // under mu_
};

}  // namespace

Status PortalKeySupported() {
  auto c = ConnectSessionBus();
  if (!c) return Fail(kErrNoPortal);
  Status ok = HasShortcutsPortal(c->get());
  g_dbus_connection_close_sync(c->get(), nullptr, nullptr);
  return ok;
}

Result<std::unique_ptr<GlobalKey>> WatchPortalKey(const KeyChord& chord, OnButton onButton) {
  if (chord.key == nullptr) return Fail(Error(Tx("platform.noKeyChosen")));
  auto c = ConnectSessionBus();
  if (!c) return Fail(c.error());
  if (auto ok = HasShortcutsPortal(c->get()); !ok) {
    g_dbus_connection_close_sync(c->get(), nullptr, nullptr);
    return Fail(ok.error());
  }
  auto key = std::make_unique<PortalGlobalKey>(std::move(*c), chord, std::move(onButton));
  if (auto started = key->start(); !started) return Fail(started.error());
  return std::unique_ptr<GlobalKey>(std::move(key));
}

}  // namespace corvimesh::platform
