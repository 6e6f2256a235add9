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

std::unique_ptr<Session> Session::New(audio::EngineInterface& engine, store::Store& store, LinkFactories links) {
  return std::unique_ptr<Session>(new Session(engine, store, std::move(links)));
}

Session::Session(audio::EngineInterface& engine, store::Store& store, LinkFactories links)
    : engine_(engine), store_(store), factories_(std::move(links)) {
  state_.Status = kStatusDisconnected;
}

Session::~Session() {
  // Links call back into the session, so they must end before it does.
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    link = std::move(link_);
  }
  if (link) link->close();
}

Watcher Session::Watch() {
  auto q = std::make_shared<WatchQueue>(1);
  {
    std::lock_guard lock(mu_);
    watchers_.push_back(q);
  }
  std::weak_ptr<WatchQueue> weak = q;
  return Watcher{q, [this, weak] {
                   // A queue that is gone was removed already: the session holds its own.
                   auto q = weak.lock();
                   if (!q) return;
                   std::lock_guard lock(mu_);
                   std::erase_if(watchers_, [&](const auto& w) { return w == q; });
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
  return s;
}

std::vector<std::string> Session::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

Status Session::Connect(const store::Profile& profile) {
  const store::Profile p = profile;
  Disconnect();
  {
    std::lock_guard lock(mu_);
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
  if (p.Mode == store::kModeDmr) return connectDMR(p);
  return connectReflector(p);
}

Status Session::connectDMR(const store::Profile& p) {
  const store::Settings settings = store_.GetSettings();
  const auto dmrID = ParseU32(TrimSpace(p.Identity));
  if (!dmrID || *dmrID == 0) {
    onEvent({kEventFailed, kErrDmrIdInvalid.message()});
    return Fail(kErrDmrIdInvalid);
  }
  std::uint32_t suffix = ParseU32OrZero(settings.HotspotSuffix);
  if (suffix == 0) suffix = 1;
  const std::uint32_t startTG = ParseU32OrZero(p.StartTG);
  // Wraps modulo 2^32 like the repeater ID field on the wire.
  const std::uint32_t repeaterID = *dmrID * 100u + suffix;

  {
    std::lock_guard lock(mu_);
    engine_.SetMode(audio::kModeDmr);
  }
  auto made = factories_.dmr(engine_, [this](const Event& ev) { onEvent(ev); });
  Status started = made ? Status{} : Fail(made.error());
  if (made) {
    started = (*made)->connect(fmt::format("{}:{}", p.Host, p.Port), settings.Callsign, *dmrID, repeaterID, startTG,
                               p.Secret);
  }
  return adoptLink(std::move(made), std::move(started));
}

Status Session::connectReflector(const store::Profile& p) {
  {
    std::lock_guard lock(mu_);
    engine_.SetMode(audio::kModeNetwork);
  }
  auto made = factories_.reflector(engine_, [this](const Event& ev) { onEvent(ev); });
  const std::uint32_t startTG = ParseU32OrZero(p.StartTG);
  Status started = made ? (*made)->connect(p, startTG) : Fail(made.error());
  return adoptLink(std::move(made), std::move(started));
}

template <class L>
Status Session::adoptLink(Result<std::unique_ptr<L>> made, Status started) {
  if (!started) {
    if (made) (*made)->close();
    {
      std::lock_guard lock(mu_);
      engine_.SetMode(audio::kModeIdle);
    }
    onEvent({kEventFailed, started.error().message()});
    return started;
  }
  std::shared_ptr<Link> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(link_, std::shared_ptr<Link>(std::move(*made)));
  }
  // Only a concurrent Connect leaves a link here; it must not run on unowned.
  if (replaced) replaced->close();
  return {};
}

void Session::Disconnect() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    link = std::move(link_);
    active_.reset();
    transmitting_ = false;
  }
  if (link) link->close();
  onEvent({kEventDisconnected, ""});
}

void Session::StartTransmit() {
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
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    transmitting_ = false;
    notify();
    link = link_;
  }
  if (link) link->stopTransmit();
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
  applyEvent(ev);
  if (ev.Kind != kEventTalker && !ev.Text.empty()) addLog(ev.Text);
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
      break;
    case kEventDisconnected:
      state_.Status = kStatusDisconnected;
      state_.Detail.clear();
      engine_.SetMode(audio::kModeIdle);
      break;
    case kEventTalker:
      state_.Talker = ev.Text;
      break;
    case kEventLog:
      break;
  }
}

void Session::addLog(const std::string& text) {
  log_.push_back(ClockTime() + "  " + text);
  if (log_.size() > kMaxLogLines) log_.erase(log_.begin(), log_.end() - kMaxLogLines);
}

void Session::notify() {
  for (const auto& w : watchers_) w->TryPush(std::monostate{});
}

}  // namespace corvimesh::session
