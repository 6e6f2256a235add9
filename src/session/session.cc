#include "session/session.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/product.h"

namespace corvimesh::session {
namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Unsigned 32-bit decimal: digits only, no sign, no blanks, no overflow.
std::optional<std::uint32_t> ParseU32(std::string_view s) {
  if (!AllDigits(s)) return std::nullopt;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Lenient form for numbers the user may leave empty: text that is not a
// number counts as 0, a number too large for 32 bits as the largest one.
std::uint32_t ParseU32OrZero(std::string_view s) {
  if (!AllDigits(s)) return 0;
  if (auto v = ParseU32(s)) return *v;
  return std::numeric_limits<std::uint32_t>::max();
}

// A decimal int with an optional sign; nothing on any other text.
std::optional<int> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

std::unique_ptr<Session> Session::New(audio::EngineInterface& engine, store::Store& store, LinkFactories links,
                                      TransmitLimits limits) {
  return std::unique_ptr<Session>(new Session(engine, store, std::move(links), limits));
}

Session::Session(audio::EngineInterface& engine, store::Store& store, LinkFactories links, TransmitLimits limits)
    : engine_(engine), store_(store), factories_(std::move(links)), limits_(limits),
      reconnector_(factories_.reconnect) {
  state_.Status = kStatusDisconnected;
  guard_ = std::jthread([this](std::stop_token stop) { guard(stop); });
}

Session::~Session() {
  guard_.request_stop();
  guard_.join();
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
  auto q = std::make_shared<WatchQueue>(1);
  {
    std::lock_guard lock(mu_);
    watchers_.push_back(q);
    unwatchedSince_.reset();
  }
  std::weak_ptr<WatchQueue> weak = q;
  return Watcher{q, [this, weak] {
                   // A queue that is gone was removed already: the session holds its own.
                   auto q = weak.lock();
                   if (!q) return;
                   std::lock_guard lock(mu_);
                   std::erase_if(watchers_, [&](const auto& w) { return w == q; });
                   if (watchers_.empty()) {
                     unwatchedSince_ = std::chrono::steady_clock::now();
                     guardWake_.notify_all();
                   }
                 }};
}

std::size_t Session::WatcherCount() const {
  std::lock_guard lock(mu_);
  return watchers_.size();
}

State Session::State() const {
  std::lock_guard lock(mu_);
  ::corvimesh::session::State s = state_;
  s.Transmitting = transmitting_;
  const audio::Levels levels = engine_.GetLevels();
  s.InLevel = levels.in;
  s.OutLevel = levels.out;
  // The engine reopens a lost device by itself; until then the user sees why
  // there is no sound.
  if (std::string problem = engine_.DeviceProblem(); !problem.empty()) {
    s.Detail = s.Detail.empty() ? std::move(problem) : s.Detail + "; " + problem;
  }
  return s;
}

std::vector<std::string> Session::Log() const {
  std::lock_guard lock(mu_);
  return log_;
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
    state_ = {};
    state_.Status = kStatusConnecting;
    state_.Profile = p.Name;
    state_.ProfileID = p.ID;
    state_.Mode = p.Mode;
    state_.Talkgroup = p.StartTG;
    addLog("conectare la " + p.Host);
    notify();
  }
  // Nothing that could not even start gets better by trying again.
  return startLink(p, epoch, RetryPolicy::kNever);
}

Status Session::startLink(const store::Profile& p, std::uint64_t epoch, RetryPolicy onStartFailure) {
  if (p.Mode == store::kModeDmr) return connectDMR(p, epoch, onStartFailure);
  return connectReflector(p, epoch, onStartFailure);
}

Status Session::connectDMR(const store::Profile& p, std::uint64_t epoch, RetryPolicy onStartFailure) {
  const store::Settings settings = store_.GetSettings();
  const auto dmrID = ParseU32(TrimSpace(p.Identity));
  if (!dmrID || *dmrID == 0) {
    eventsFor(epoch)({kEventFailed, kErrDmrIdInvalid.message(), RetryPolicy::kNever});
    return Fail(kErrDmrIdInvalid);
  }
  std::uint32_t suffix = ParseU32OrZero(settings.HotspotSuffix);
  if (suffix == 0) suffix = 1;
  const std::uint32_t startTG = ParseU32OrZero(p.StartTG);
  // Wraps modulo 2^32 like the repeater ID field on the wire.
  const std::uint32_t repeaterID = *dmrID * 100u + suffix;

  setModeFor(epoch, audio::kModeDmr);
  auto made = factories_.dmr(engine_, eventsFor(epoch));
  Status started = made ? Status{} : Fail(made.error());
  if (made) {
    started = (*made)->connect(fmt::format("{}:{}", p.Host, p.Port), settings.Callsign, *dmrID, repeaterID, startTG,
                               p.Secret);
  }
  return adoptLink(epoch, std::move(made), std::move(started), onStartFailure);
}

Status Session::connectReflector(const store::Profile& p, std::uint64_t epoch, RetryPolicy onStartFailure) {
  setModeFor(epoch, audio::kModeNetwork);
  auto made = factories_.reflector(engine_, eventsFor(epoch));
  const std::uint32_t startTG = ParseU32OrZero(p.StartTG);
  Status started = made ? (*made)->connect(p, startTG) : Fail(made.error());
  return adoptLink(epoch, std::move(made), std::move(started), onStartFailure);
}

template <class L>
Status Session::adoptLink(std::uint64_t epoch, Result<std::unique_ptr<L>> made, Status started,
                          RetryPolicy onStartFailure) {
  if (!started) {
    if (made) (*made)->close();
    setModeFor(epoch, audio::kModeIdle);
    eventsFor(epoch)({kEventFailed, started.error().message(), onStartFailure});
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
    p.StartTG = state_.Talkgroup;
    addLog("reconectare la " + p.Host);
    notify();
  }
  if (old) old->close();
  // Most often the network is still down (the name does not resolve): a
  // start that fails is retried like a lost connection.
  (void)startLink(p, epoch, RetryPolicy::kBackoff);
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
    transmitting_ = false;
    guardWake_.notify_all();
  }
  // A running attempt sees the new number and closes its own link.
  reconnector_.Cancel();
  if (link) link->close();
  onEvent({kEventDisconnected, ""});
}

void Session::StartTransmit() {
  std::lock_guard ptt(pttMu_);
  std::shared_ptr<Link> link;
  const bool microphone = engine_.HasMicrophone();
  {
    std::lock_guard lock(mu_);
    if (state_.Status != kStatusConnected) return;
    if (!microphone) {
      addLog(kErrNoMicrophone.message());
      notify();
      return;
    }
    transmitting_ = true;
    ++press_;
    pressedAt_ = std::chrono::steady_clock::now();
    pressWatched_ = !watchers_.empty();
    guardWake_.notify_all();
    notify();
    link = link_;
  }
  if (link) link->startTransmit();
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

void Session::StopTransmit() {
  std::lock_guard ptt(pttMu_);
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    transmitting_ = false;
    guardWake_.notify_all();
    notify();
    link = link_;
  }
  if (link) link->stopTransmit();
}

void Session::releaseTransmit(std::uint64_t press, const std::string& why) {
  std::lock_guard ptt(pttMu_);
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    if (!transmitting_ || press != press_) return;
    transmitting_ = false;
    addLog(why);
    notify();
    link = link_;
  }
  if (link) link->stopTransmit();
}

void Session::guard(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // The next moment a guard may act, if push-to-talk is on.
    std::optional<Clock::time_point> due;
    std::string why;
    if (transmitting_) {
      due = pressedAt_ + limits_.longest;
      why = fmt::format("emisie oprită după {} s: durata maximă a unei emisii", limits_.longest.count() / 1000);
      if (pressWatched_ && watchers_.empty() && unwatchedSince_ && *unwatchedSince_ + limits_.unwatchedGrace < *due) {
        due = *unwatchedSince_ + limits_.unwatchedGrace;
        why = "emisie oprită: interfața s-a închis";
      }
    }
    if (due && Clock::now() >= *due) {
      const std::uint64_t press = press_;
      lock.unlock();
      releaseTransmit(press, why);
      lock.lock();
      continue;
    }
    // Any press, release or watcher change wakes the wait to look again.
    const std::uint64_t press = press_;
    const bool on = transmitting_;
    const std::size_t watching = watchers_.size();
    auto changed = [&] { return press_ != press || transmitting_ != on || watchers_.size() != watching; };
    if (due) {
      guardWake_.wait_until(lock, stop, *due, changed);
    } else {
      guardWake_.wait(lock, stop, changed);
    }
  }
}

Status Session::SelectTalkgroup(const std::string& id) {
  const auto tg = ParseU32(id);
  if (!tg) return Fail(kErrTalkgroupInvalid);
  bool connected = false;
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    connected = state_.Status == kStatusConnected;
    link = link_;
    state_.Talkgroup = id;
    notify();
  }
  if (link && connected) {
    link->selectTalkgroup(*tg);
    return {};
  }

  const store::Settings settings = store_.GetSettings();
  if (TrimSpace(settings.DmrID).empty() || settings.DmrPassword.empty()) return Fail(kErrNoDmrCredentials);
  std::string_view master = settings.DmrMaster;
  std::string_view host = master;
  std::string_view portText;
  if (const auto colon = master.find(':'); colon != std::string_view::npos) {
    host = master.substr(0, colon);
    portText = master.substr(colon + 1);
  }
  int port = ParseInt(portText).value_or(0);
  if (port == 0) port = kDefaultDmrPort;

  store::Profile p;
  p.ID = kSettingsProfileId;
  p.Name = "DMR";
  p.Mode = store::kModeDmr;
  p.Host = host;
  p.Port = port;
  p.Identity = settings.DmrID;
  p.Secret = settings.DmrPassword;
  p.StartTG = id;
  return Connect(p);
}

void Session::onEvent(const Event& ev) {
  std::lock_guard lock(mu_);
  record(ev);
}

void Session::record(const Event& ev) {
  if (ev.Kind == kEventFailed && active_ && retryLocked(ev.Text, ev.Retry)) {
    notify();
    return;
  }
  if (ev.Kind == kEventConnected) {
    reconnector_.Reset();
    everConnected_ = true;
  }
  applyEvent(ev);
  if (ev.Kind != kEventTalker && ev.Kind != kEventTalkerAlias && !ev.Text.empty()) addLog(ev.Text);
  notify();
}

void Session::applyEvent(const Event& ev) {
  switch (ev.Kind) {
    case kEventConnecting:
      state_.Status = kStatusConnecting;
      state_.Detail = ev.Text;
      break;
    case kEventConnected:
      state_.Status = kStatusConnected;
      state_.Detail = ev.Text;
      break;
    case kEventFailed:
      state_.Status = kStatusFailed;
      state_.Detail = ev.Text;
      engine_.SetMode(audio::kModeIdle);
      endCall();
      break;
    case kEventDisconnected:
      state_.Status = kStatusDisconnected;
      state_.Detail.clear();
      engine_.SetMode(audio::kModeIdle);
      endCall();
      break;
    case kEventTalker:
      setTalker(ev.Text);
      break;
    case kEventTalkerAlias:
      setTalkerAlias(ev.Text);
      break;
    case kEventLog:
      break;
  }
}

bool Session::retryLocked(const std::string& reason, RetryPolicy policy) {
  // A refusal after this connection was up once is taken as the server
  // still holding our old log-in (a reflector says "Access denied" then).
  if (policy == RetryPolicy::kNever && everConnected_) policy = RetryPolicy::kAfterServerError;
  const auto delay = reconnector_.Schedule(policy, [this, e = epoch_] { reconnect(e); });
  if (!delay) return false;
  state_.Status = kStatusConnecting;
  state_.Detail = RetryDetail(*delay, reason);
  state_.Talker.clear();
  transmitting_ = false;
  engine_.SetMode(audio::kModeIdle);
  addLog(state_.Detail);
  return true;
}

void Session::addLog(const std::string& text) {
  log_.push_back(ClockTime() + "  " + text);
  if (log_.size() > kMaxLogLines) log_.erase(log_.begin(), log_.end() - kMaxLogLines);
}

void Session::notify() {
  for (const auto& w : watchers_) w->TryPush(std::monostate{});
}

}  // namespace corvimesh::session
