// The Wayland global key against a stand-in for the desktop portal's
// GlobalShortcuts interface on a private session bus (with_session_bus.sh):
// the portal's side of the exchange as its documentation gives it, so that
// the client's requests, the tokens and paths it must predict, and the
// Activated / Deactivated signals are checked over real D-Bus.
#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/button_recorder.h"
#include "platform/global_key.h"

namespace corvimesh::platform {
namespace {

constexpr char kXml[] = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

constexpr char kPath[] = "/org/freedesktop/portal/desktop";

class FakePortal {
 public:
  explicit FakePortal(guint32 bindResponse) : bindResponse_(bindResponse) {
    task_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return ready_; });
  }
  ~FakePortal() {
    g_main_context_invoke(ctx_, [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop_);
    task_.join();
  }

  // Sends Activated or Deactivated for the bound shortcut.
  void Signal(bool activated) {
    std::string session = Session();
    g_dbus_connection_emit_signal(c_, nullptr, kPath, "org.freedesktop.portal.GlobalShortcuts",
                                  activated ? "Activated" : "Deactivated",
                                  g_variant_new("(osta{sv})", session.c_str(), "ptt", guint64{0}, nullptr), nullptr);
    g_dbus_connection_flush_sync(c_, nullptr, nullptr);
  }
  std::string Trigger() {
    std::lock_guard lock(mu_);
    return trigger_;
  }
  std::string Session() {
    std::lock_guard lock(mu_);
    return session_;
  }

 private:
  static std::string Sender(const gchar* sender) {
    std::string s = sender + 1;  // without the ':'
    for (auto& ch : s) ch = ch == '.' ? '_' : ch;
    return s;
  }
  static std::string Token(GVariant* options) {
    const gchar* t = "t";
    g_variant_lookup(options, "handle_token", "&s", &t);
    return t;
  }

  void respond(const std::string& sender, const std::string& request, guint32 code, GVariant* results) {
    g_dbus_connection_emit_signal(c_, sender.c_str(), request.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
  }

  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    const std::string who = Sender(sender);
    if (std::string_view(method) == "CreateSession") {
      GVariant* opts = g_variant_get_child_value(params, 0);
      const std::string request = std::string(kPath) + "/request/" + who + "/" + Token(opts);
      const gchar* st = "s";
      g_variant_lookup(opts, "session_handle_token", "&s", &st);
      const std::string session = std::string(kPath) + "/session/" + who + "/" + st;
      g_variant_unref(opts);
      {
        std::lock_guard lock(self->mu_);
        self->session_ = session;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", request.c_str()));
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
      self->respond(sender, request, 0, g_variant_builder_end(&b));
      return;
    }
    // BindShortcuts
    GVariant* shortcuts = g_variant_get_child_value(params, 1);
    GVariant* opts = g_variant_get_child_value(params, 3);
    const std::string request = std::string(kPath) + "/request/" + who + "/" + Token(opts);
    GVariant* first = g_variant_get_child_value(shortcuts, 0);
    GVariant* props = g_variant_get_child_value(first, 1);
    const gchar* trigger = "";
    g_variant_lookup(props, "preferred_trigger", "&s", &trigger);
    {
      std::lock_guard lock(self->mu_);
      self->trigger_ = trigger;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", request.c_str()));
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "shortcuts", g_variant_get_child_value(params, 1));
    self->respond(sender, request, self->bindResponse_, g_variant_builder_end(&b));
    for (GVariant* v : {shortcuts, opts, first, props}) g_variant_unref(v);
  }

  static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                              gpointer) {
    return g_variant_new_uint32(1);
  }

  void run() {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    // A connection of its own: closing it takes the name and the object away.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    c_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable{&FakePortal::onCall, &FakePortal::onProperty, nullptr, {}};
    g_dbus_connection_register_object(c_, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(c_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    changed_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(c_, nullptr, nullptr);
    g_object_unref(c_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  const guint32 bindResponse_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* c_ = nullptr;
  std::thread task_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::string trigger_, session_;
};

bool OnSessionBus() { return std::getenv("CORVIMESH_PRIVATE_BUS") != nullptr; }

TEST(PortalKey, WithoutAPortalTheReasonIsSaid) {
  if (!OnSessionBus()) GTEST_SKIP() << "run through with_session_bus.sh";
  auto ok = GlobalKeySupported();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "sesiunea Wayland nu oferă scurtături globale (portalul desktopului nu le are)");
}

TEST(PortalKey, TheBoundShortcutPressesAndReleases) {
  if (!OnSessionBus()) GTEST_SKIP() << "run through with_session_bus.sh";
  FakePortal portal(0);
  EXPECT_TRUE(GlobalKeySupported());
  testing::ButtonRecorder rec;
  auto key = GlobalKey::Watch(*ParseKeyChord("Ctrl+Alt+T"), {}, rec.Callback());
  ASSERT_TRUE(key) << key.error().message();
  for (int i = 0; i < 500 && !(*key)->Problem().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ((*key)->Problem(), "");
  EXPECT_EQ(portal.Trigger(), "CTRL+ALT+t");
  portal.Signal(true);
  portal.Signal(true);  // a desktop that repeats while held
  portal.Signal(false);
  ASSERT_TRUE(rec.WaitFor(2));
  EXPECT_EQ(rec.Edges(), (std::vector{ButtonEdge::kPress, ButtonEdge::kRelease}));
}

TEST(PortalKey, AKeyTheUserDidNotConfirmSaysSo) {
  if (!OnSessionBus()) GTEST_SKIP() << "run through with_session_bus.sh";
  FakePortal portal(1);
  testing::ButtonRecorder rec;
  auto key = GlobalKey::Watch(*ParseKeyChord("F9"), {}, rec.Callback());
  ASSERT_TRUE(key) << key.error().message();
  for (int i = 0; i < 500 && (*key)->Problem() != "tasta nu a fost confirmată în desktop"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ((*key)->Problem(), "tasta nu a fost confirmată în desktop");
}

}  // namespace
}  // namespace corvimesh::platform
