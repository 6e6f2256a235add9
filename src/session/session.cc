// The session's own concern: numbering the connect and disconnect
// operations, starting and adopting links, and reconnecting after a loss.
#include "session/session.h"

#include <utility>

#include "base/host_port.h"
#include "base/product.h"

namespace corvimesh::session {
namespace {

std::string AddressOf(const store::Profile& p) { return JoinHostPort(p.Host, p.Port); }

// What the user must change so that a connection to `p` refused for `fix`
// can succeed; empty when nothing can be named.
UserText FixFor(UserFix fix, const store::Profile& p) {
  const bool dmr = p.Mode == store::kModeDmr;
  const bool settings = p.ID == kSettingsProfileId;
  switch (fix) {
    case UserFix::kNone: break;
    case UserFix::kIdentity:
      return Tx(!dmr ? "session.fixReflectorIdentity" : settings ? "session.fixSettingsIdentity" : "session.fixDmrIdentity");
    case UserFix::kSecret:
      return Tx(!dmr ? "session.fixReflectorSecret" : settings ? "session.fixSettingsSecret" : "session.fixDmrSecret");
    case UserFix::kCertificate: return Tx("session.fixCertificate");
    case UserFix::kAddress: return Tx(settings ? "session.fixSettingsAddress" : "session.fixAddress");
    case UserFix::kServer: return Tx("session.fixServer");
  }
  return {};
}

}  // namespace

std::unique_ptr<Session> Session::New(audio::EngineInterface& engine, store::Store& store, LinkFactories links,
                                      TransmitLimits limits) {
  return std::unique_ptr<Session>(new Session(engine, store, std::move(links), limits));
}

Session::Session(audio::EngineInterface& engine, store::Store& store, LinkFactories links, TransmitLimits limits)
    : engine_(engine),
      store_(store),
      factories_(std::move(links)),
      guard_(limits, [this](std::uint64_t press, const UserText& why) { releaseTransmit(press, why); }),
      reconnector_(factories_.reconnect) {}

Session::~Session() {
  guard_.Stop();
  // Links and the reconnector call back into the session, so they must end
  // before it does; with no active profile a last failure schedules nothing.
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    link = std::move(link_);
    active_.reset();
    ++epoch_;
  }
  reconnector_.Cancel();
  if (link) link->close();
}

Watcher Session::Watch() {
  std::shared_ptr<WatchQueue> q;
  {
    std::lock_guard lock(mu_);
    q = book_.AddWatcher();
    guard_.Watched(book_.Watchers());
  }
  std::weak_ptr<WatchQueue> weak = q;
  return Watcher{q, [this, weak] {
                   // A queue that is gone was removed already: the session holds its own.
                   auto q = weak.lock();
                   if (!q) return;
                   std::lock_guard lock(mu_);
                   book_.RemoveWatcher(q);
                   guard_.Watched(book_.Watchers());
                 }};
}

std::size_t Session::WatcherCount() const {
  std::lock_guard lock(mu_);
  return book_.Watchers();
}

State Session::State() const {
  std::lock_guard lock(mu_);
  ::corvimesh::session::State s = book_.Current();
  s.Detail = Render(book_.Detail());
  s.TransmitCut = Render(book_.TransmitCut());
  s.Transmitting = transmitting_;
  const audio::Levels levels = engine_.GetLevels();
  s.InLevel = levels.in;
  s.OutLevel = levels.out;
  // The engine measures the microphone only while it is captured: after an
  // over its last value would stand still on the meter.
  if (!transmitting_) s.InLevel = 0;
  // The engine looks for a missing or lost device by itself; until then the
  // user sees why there is no sound.
  audio::SoundStatus sound = engine_.Sound();
  s.SoundAvailable = sound.available;
  s.SoundDetail = Render(sound.Shown());
  return s;
}

std::vector<std::string> Session::Log() const {
  std::lock_guard lock(mu_);
  return book_.Log();
}

std::vector<HeardCall> Session::LastHeard() const {
  std::lock_guard lock(mu_);
  return book_.LastHeard();
}

void Session::SetCallerLookup(CallerLookup lookup) {
  std::lock_guard lock(mu_);
  book_.SetCallerLookup(std::move(lookup));
}

Status Session::Connect(const store::Profile& profile) {
  const store::Profile p = profile;
  Disconnect();
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    epoch = ++epoch_;
    everConnected_ = false;
    active_ = p;
    book_.Begin(p);
    book_.AddLog(Tx("session.connectingTo", {{"host", AddressOf(p)}}));
    book_.Notify();
  }
  // Nothing that could not even start gets better by trying again.
  return startLink(p, epoch, Retry::Never());
}

Status Session::startLink(const store::Profile& p, std::uint64_t epoch, Retry onStartFailure) {
  {
    const std::string key = ConnectionKey(p, store_.GetSettings());
    std::lock_guard lock(mu_);
    if (epoch == epoch_) connectionKey_ = key;
  }
  if (p.Mode == store::kModeDmr) return connectDMR(p, epoch, onStartFailure);
  return connectReflector(p, epoch, onStartFailure);
}

Status Session::connectDMR(const store::Profile& p, std::uint64_t epoch, Retry onStartFailure) {
  auto login = DmrLoginFor(p, store_.GetSettings());
  if (!login) {
    eventsFor(epoch)(Event::Saying(kEventFailed, login.error().text(), Retry::Never(UserFix::kIdentity)));
    return Fail(login.error());
  }
  setModeFor(epoch, audio::kModeDmr);
  auto made = factories_.dmr(engine_, eventsFor(epoch));
  Status started = made ? (*made)->connect(*login) : Fail(made.error());
  return adoptLink(epoch, std::move(made), std::move(started), onStartFailure);
}

Status Session::connectReflector(const store::Profile& p, std::uint64_t epoch, Retry onStartFailure) {
  setModeFor(epoch, audio::kModeNetwork);
  auto made = factories_.reflector(engine_, eventsFor(epoch));
  Status started = made ? (*made)->connect(p, StartTalkgroup(p)) : Fail(made.error());
  return adoptLink(epoch, std::move(made), std::move(started), onStartFailure);
}

template <class L>
Status Session::adoptLink(std::uint64_t epoch, Result<std::unique_ptr<L>> made, Status started, Retry onStartFailure) {
  if (!started) {
    if (made) (*made)->close();
    setModeFor(epoch, audio::kModeIdle);
    eventsFor(epoch)(Event::Saying(kEventFailed, started.error().text(), onStartFailure));
    return started;
  }
  std::shared_ptr<Link> link(std::move(*made));
  std::shared_ptr<Link> replaced;
  bool current = false;
  {
    std::lock_guard lock(mu_);
    current = epoch == epoch_;
    if (current) replaced = std::exchange(link_, link);
  }
  // The user has moved on (disconnected or connected elsewhere) while this
  // link started: it must not come to life. Its caller's answer no longer
  // matters, so this is no error.
  if (!current) {
    link->close();
    return {};
  }
  // Only a concurrent Connect leaves a link here; it must not run on unowned.
  if (replaced) replaced->close();
  return {};
}

void Session::reconnect(std::uint64_t epoch) {
  std::shared_ptr<Link> old;
  store::Profile p;
  {
    std::lock_guard lock(mu_);
    if (epoch != epoch_ || !active_) return;
    old = std::move(link_);
    p = *active_;
    // The talkgroup picked since, not only the first.
    p.StartTG = book_.Current().Talkgroup;
    book_.AddLog(Tx("session.reconnectingTo", {{"host", AddressOf(p)}}));
    book_.Notify();
  }
  if (old) old->close();
  // Most often the network is still down (the name does not resolve): a
  // start that fails is retried like a lost connection.
  (void)startLink(p, epoch, Retry::Backoff());
}

OnEvent Session::eventsFor(std::uint64_t epoch) {
  return [this, epoch](const Event& ev) {
    std::lock_guard lock(mu_);
    if (epoch == epoch_) record(ev);
  };
}

void Session::setModeFor(std::uint64_t epoch, audio::Mode mode) {
  std::lock_guard lock(mu_);
  if (epoch == epoch_) engine_.SetMode(mode);
}

void Session::Disconnect() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    ++epoch_;
    link = std::move(link_);
    active_.reset();
    releaseLocked();
  }
  // A running attempt sees the new number and closes its own link.
  reconnector_.Cancel();
  if (link) link->close();
  onEvent({kEventDisconnected, ""});
}

bool Session::ApplyChanges() {
  store::Profile current;
  {
    std::lock_guard lock(mu_);
    if (!active_) return false;
    current = *active_;
    current.StartTG = book_.Current().Talkgroup;
  }
  const store::Settings settings = store_.GetSettings();
  std::optional<store::Profile> now;
  if (current.ID == kSettingsProfileId) {
    if (auto p = SettingsDmrProfile(settings, current.StartTG)) now = std::move(*p);
  } else {
    now = store_.GetProfile(current.ID);
  }
  // Gone, or no longer complete: the connection goes on as it was made.
  if (!now) return false;
  now->StartTG = current.StartTG;
  const std::string key = ConnectionKey(*now, settings);

  std::uint64_t epoch = 0;
  std::shared_ptr<Link> old;
  {
    // Under the push-to-talk lock too: no press reaches the old link once
    // its over has been cut.
    std::lock_guard ptt(pttMu_);
    std::lock_guard lock(mu_);
    if (!active_ || active_->ID != current.ID) return false;  // the user moved on meanwhile
    if (key == connectionKey_) {
      if (active_->Name != now->Name) {
        active_->Name = now->Name;
        book_.SetProfileName(now->Name);
        book_.Notify();
      }
      return false;
    }
    const bool cut = transmitting_;
    epoch = ++epoch_;
    everConnected_ = false;
    old = std::move(link_);
    active_ = *now;
    releaseLocked();
    book_.Begin(*now);
    book_.AddLog(Tx("session.changedReconnect", {{"host", AddressOf(*now)}}));
    if (cut) book_.SetTransmitCut(Tx("session.overCutByChange"));
    book_.Notify();
  }
  // A pending retry sees the new number and does nothing.
  reconnector_.Cancel();
  if (old) old->close();
  (void)startLink(*now, epoch, Retry::Never());
  return true;
}

void Session::ConfigureAudio(const store::Settings& s) {
  audio::AudioSettings a;
  a.inputDevice = s.InputDevice;
  a.outputDevice = s.OutputDevice;
  a.micGainDb = s.MicGainDb;
  a.volumeDb = s.VolumeDb;
  a.noiseSuppression = s.NoiseSuppression;
  engine_.Configure(a);
}

Status Session::SelectTalkgroup(const std::string& id) {
  const auto tg = ParseTalkgroup(id);
  if (!tg) return Fail(kErrTalkgroupInvalid);
  bool connected = false;
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    connected = book_.Current().Status == kStatusConnected;
    link = link_;
    book_.SetTalkgroup(id);
    book_.Notify();
  }
  if (link && connected) {
    link->selectTalkgroup(*tg);
    return {};
  }
  auto p = SettingsDmrProfile(store_.GetSettings(), id);
  if (!p) return Fail(p.error());
  return Connect(*p);
}

void Session::onEvent(const Event& ev) {
  std::lock_guard lock(mu_);
  record(ev);
}

void Session::record(const Event& ev) {
  // A link reports connecting again only once it no longer carries what it
  // was sending (a log-in again); a failure ends it all.
  if (transmitting_ && (ev.Kind == kEventConnecting || ev.Kind == kEventFailed)) {
    cutLocked(Tx("session.overCut", {{"reason", ev.Shown()}}));
  }
  if (ev.Kind == kEventFailed && active_ && retryLocked(ev.Shown(), ev.Retry)) {
    book_.Notify();
    return;
  }
  if (ev.Kind == kEventConnected) {
    reconnector_.Reset();
    everConnected_ = true;
  }
  if (ev.Kind == kEventFailed || ev.Kind == kEventDisconnected) engine_.SetMode(audio::kModeIdle);
  Event shown = ev;
  // Given up: the user learns what to change.
  if (ev.Kind == kEventFailed && ev.Retry.kind() == Retry::kNever && active_) {
    if (UserText fix = FixFor(ev.Retry.fix(), *active_); !fix.empty()) {
      shown = Event::Saying(kEventFailed, Tx("session.failedFix", {{"reason", ev.Shown()}, {"fix", std::move(fix)}}),
                            ev.Retry);
    }
  }
  book_.Apply(shown, active_ && active_->Mode == store::kModeDmr);
  book_.Notify();
}

void Session::cutLocked(const UserText& why) {
  releaseLocked();
  book_.SetTransmitCut(why);
}

bool Session::retryLocked(const UserText& reason, Retry retry) {
  // A refused key after this connection was up once is taken as the server
  // still holding our old log-in (a reflector says "Access denied" then);
  // any other refusal stays one.
  if (retry.kind() == Retry::kNever && retry.fix() == UserFix::kSecret && everConnected_) {
    retry = Retry::AfterServerError();
  }
  const auto delay = reconnector_.Schedule(retry, [this, e = epoch_] { reconnect(e); });
  if (!delay) return false;
  book_.ShowRetry(RetryText(*delay, reason));
  releaseLocked();
  engine_.SetMode(audio::kModeIdle);
  return true;
}

}  // namespace corvimesh::session
