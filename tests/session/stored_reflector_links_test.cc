// The program's reflector links: the profile in the store keeps the
// reflector's CA digest, the station's key stays beside the configuration.
#include "session/stored_reflector_links.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/config_dir.h"
#include "platform/test_env.h"
#include "reflector/credentials.h"
#include "reflector/test_reflector.h"
#include "session/event_recorder.h"
#include "session/queue_engine.h"
#include "session/reflector_link.h"

namespace corvimesh::session {
namespace {

using namespace std::chrono_literals;
using reflector::testing::TestReflector;
using testing::EventRecorder;
using testing::QueueEngine;

TEST(StoredReflectorLinksTest, TheProfileKeepsTheCaDigestAndOffersAChangedOne) {
  corvimesh::testing::ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};  // the key file only
  corvimesh::testing::TempDir tmp;
  auto st = store::Store::OpenIn(tmp.path());
  ASSERT_TRUE(st);
  store::Store& s = **st;
  TestReflector srv({.askCsr = true});
  store::Profile p{.ID = "r1", .Name = "R", .Mode = "ANALOG", .Host = "127.0.0.1", .Port = srv.Port(),
                   .Identity = "YO3XYZ", .Secret = "secret", .Email = "yo3xyz@example.ro"};
  ASSERT_TRUE(s.SaveProfile(p));
  auto links = StoredReflectorLinks(s);
  QueueEngine engine;
  {
    EventRecorder events{10s};
    auto link = links(engine, events.Sink());
    ASSERT_TRUE(link);
    ASSERT_TRUE((*link)->connect(*s.GetProfile("r1"), 0));
    EXPECT_TRUE(events.WaitFor(kEventConnected, "conectat"));
    (*link)->close();
  }
  EXPECT_EQ(s.GetProfile("r1")->CaDigest, reflector::CaDigest(srv.CaPEM()));
  auto sealed = platform::ReadWholeFile(tmp.path() + "/certificate/YO3XYZ.key");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("PRIVATE KEY"), std::string::npos);

  // The same profile meets another CA (a man in the middle, say).
  TestReflector other({.caBundle = TestReflector::OtherCaPEM()});
  store::Profile moved = *s.GetProfile("r1");
  moved.Port = other.Port();
  EventRecorder events{10s};
  auto link = links(engine, events.Sink());
  ASSERT_TRUE(link);
  ASSERT_TRUE((*link)->connect(moved, 0));
  const std::string digest = reflector::CaDigest(TestReflector::OtherCaPEM());
  EXPECT_TRUE(events.WaitFor(kEventFailed, reflector::kErrCaChanged.message() + " (amprenta nouă " +
                                               reflector::ShortDigest(digest) + ")"));
  (*link)->close();
  for (const Event& e : events.All()) {
    if (e.Kind == kEventFailed) {
      EXPECT_EQ(e.Retry, Retry::Never(UserFix::kCertificate)) << "retried only once the user accepts it";
    }
  }
  EXPECT_EQ(s.GetProfile("r1")->CaDigest, reflector::CaDigest(srv.CaPEM()));
  EXPECT_EQ(s.GetProfile("r1")->CaDigestNew, digest);
}

}  // namespace
}  // namespace corvimesh::session
