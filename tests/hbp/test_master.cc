#include "hbp/test_master.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "hbp/messages.h"
#include "hbp/transmit.h"

namespace corvimesh::hbp::test {
namespace {

bool StartsWith(ByteView d, std::string_view tag) {
  return d.size() >= tag.size() && std::equal(tag.begin(), tag.end(), d.begin());
}

Bytes Tag(std::string_view tag, ByteView rest = {}) {
  Bytes out(tag.begin(), tag.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The repeater ID echoed back: the 4 bytes after the client's tag.
ByteView IdAfter(const Bytes& d, std::size_t tagLen) {
  return d.size() >= tagLen + 4 ? ByteView(d).subspan(tagLen, 4) : ByteView{};
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

bool Datagram::HasTag(std::string_view tag) const { return StartsWith(data, tag); }

std::function<bool(const Bytes&)> DropFirst(std::string tag) {
  return [tag = std::move(tag), dropped = false](const Bytes& d) mutable {
    const bool drop = !dropped && StartsWith(d, tag);
    dropped = dropped || drop;
    return drop;
  };
}

Result<std::unique_ptr<TestMaster>> TestMaster::Start(MasterOptions options) {
  const sys::Socket fd = sys::OpenSocket(AF_INET, SOCK_DGRAM);
  if (fd == sys::kNoSocket) return Fail(fmt::format("test master: socket: {}", sys::ErrorText(sys::LastError())));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(options.port);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const int err = sys::LastError();
    sys::CloseSocket(fd);
    return Fail(fmt::format("test master: bind: {}", sys::ErrorText(err)));
  }
  return std::unique_ptr<TestMaster>(new TestMaster(std::move(options), fd, ntohs(a.sin_port)));
}

TestMaster::TestMaster(MasterOptions options, sys::Socket fd, std::uint16_t port)
    : options_(std::move(options)), fd_(fd), port_(port) {
  if (options_.freedmr) router_.emplace(*options_.freedmr);
  task_ = std::jthread([this](std::stop_token st) { run(st); });
}

TestMaster::~TestMaster() {
  task_.request_stop();
  task_.join();
  sys::CloseSocket(fd_);
}

std::string TestMaster::Address() const { return fmt::format("127.0.0.1:{}", port_); }

void TestMaster::run(std::stop_token stop) {
  std::vector<std::uint8_t> buf(4096);
  // Bounded by the stop request: each wait lasts at most 20 ms.
  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = sys::Poll(&p, 1, 10);
    if (router_) {
      std::lock_guard lock(mu_);
      announceLocked();
    }
    if (ready <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // Readable, so this does not block.
    const sys::IoSize n = ::recvfrom(fd_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    Bytes d(buf.begin(), buf.begin() + n);
    std::lock_guard lock(mu_);
    forgetSilentPeersLocked();
    if (options_.drop && options_.drop(d)) continue;
    peer_ = from;
    received_.push_back({std::chrono::steady_clock::now(), d});
    handle(d, from);
    cv_.notify_all();
  }
}

TestMaster::Peer* TestMaster::peerLocked(ByteView id, PeerState state, const sockaddr_in& from) {
  if (id.size() != 4) return nullptr;
  auto it = peers_.find(GetU32(id));
  if (it == peers_.end() || it->second.state != state || !SameAddress(it->second.addr, from)) return nullptr;
  return &it->second;
}

void TestMaster::forgetSilentPeersLocked() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(peers_, [&](const auto& p) {
    const bool silent = now - p.second.lastPing > options_.pingWindow;
    if (silent && router_) router_->Logout(p.first);
    return silent;
  });
}

void TestMaster::routeLocked(const Bytes& d, std::uint32_t fromID) {
  FreeDmrRouter::Burst b;
  b.peer = fromID;
  b.dst = uint24(ByteView(d).subspan(8, 3));
  b.ts2 = (d[15] & 0x80) != 0;
  b.privateCall = (d[15] & 0x40) != 0;
  b.terminator = ((d[15] >> 4) & 3) == kFrameDataSync && (d[15] & 0x0F) == kDataVoiceTerminator;
  b.stream = GetU32(ByteView(d).subspan(16, 4));
  for (const auto& to : router_->Route(b, std::chrono::steady_clock::now())) {
    Bytes out = d;
    putUint24(std::span(out).subspan(8, 3), to.dst);
    (void)sendToPeerLocked(out, to.peer);
  }
}

void TestMaster::announceLocked() {
  for (const auto& a : router_->TakeAnnouncements(std::chrono::steady_clock::now())) {
    (void)callToLocked(a.peer, FreeDmrRouter::kServerId, FreeDmrRouter::kDialTg, 3);
  }
}

Status TestMaster::callToLocked(std::uint32_t peer, std::uint32_t src, std::uint32_t dst, int bursts) {
  auto tx = Transmitter::New(src, dst, peer, kTs2, 1);
  if (!tx) return Fail(tx.error());
  if (auto s = sendToPeerLocked(tx->Header().Encode(), peer); !s) return s;
  for (int i = 0; i < bursts; ++i) {
    if (auto s = sendToPeerLocked(tx->VoiceFrame({}).Encode(), peer); !s) return s;
  }
  return sendToPeerLocked(tx->Terminator().Encode(), peer);
}

Status TestMaster::sendToPeerLocked(ByteView datagram, std::uint32_t peer) {
  const auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.state != PeerState::kLoggedIn) return Fail("test master: no such peer");
  sent_.push_back({std::chrono::steady_clock::now(), peer, Bytes(datagram.begin(), datagram.end())});
  return sendToLocked(datagram, it->second.addr);
}

void TestMaster::relayLocked(const Bytes& d, std::uint32_t fromID) {
  for (const auto& [id, peer] : peers_) {
    if (id == fromID || peer.state != PeerState::kLoggedIn) continue;
    Bytes out = d;  // the length received, with the receiving peer's ID
    PutU32(std::span(out).subspan(11, 4), id);
    (void)sendToLocked(out, peer.addr);
  }
}

// Runs under mu_.
void TestMaster::handle(const Bytes& d, const sockaddr_in& from) {
  const auto refuse = [&](LoginStep step, ByteView id) {
    if (options_.nakAt != step) return false;
    (void)sendLocked(Tag("MSTNAK", id));
    return true;
  };
  const auto nak = [&](ByteView id) { (void)sendLocked(Tag("MSTNAK", id)); };
  const auto now = std::chrono::steady_clock::now();
  if (StartsWith(d, "RPTPING")) {
    const ByteView id = IdAfter(d, 7);
    Peer* p = peerLocked(id, PeerState::kLoggedIn, from);
    if (p == nullptr) return nak(id);
    p->lastPing = now;
    if (options_.answerPings) (void)sendLocked(Tag("MSTPONG", id));
    return;
  }
  if (StartsWith(d, "DMRD")) {
    if (d.size() < 15) return;
    if (peerLocked(ByteView(d).subspan(11, 4), PeerState::kLoggedIn, from) == nullptr) return;
    const std::uint32_t id = GetU32(ByteView(d).subspan(11, 4));
    if (router_ && d.size() >= kDmrdMinSize) return routeLocked(d, id);
    relayLocked(d, id);
    return;
  }
  if (StartsWith(d, "RPTO")) {
    // Taken from a peer that has begun its log-in, as FreeDMR takes it.
    const ByteView id = IdAfter(d, 4);
    if (id.empty()) return;
    const auto it = peers_.find(GetU32(id));
    if (it == peers_.end() || !SameAddress(it->second.addr, from)) return nak(id);
    const std::string text(d.begin() + 8, d.end());
    optionsFrom_[GetU32(id)].push_back(text);
    if (router_) router_->Options(GetU32(id), text);
    if (options_.answerOptions) (void)sendLocked(Tag("RPTACK", id));
    return;
  }
  if (StartsWith(d, "RPTCL")) {
    // HBlink3 answers a peer's sign-off with MSTNAK.
    const ByteView id = IdAfter(d, 5);
    if (peerLocked(id, PeerState::kLoggedIn, from) == nullptr) return;
    peers_.erase(GetU32(id));
    if (router_) router_->Logout(GetU32(id));
    return nak(id);
  }
  if (!options_.answerLogin) return;
  if (StartsWith(d, "RPTL")) {
    const ByteView id = IdAfter(d, 4);
    if (id.empty() || refuse(LoginStep::kLogin, id)) return;
    // Known or not, a log-in starts afresh.
    peers_[GetU32(id)] = Peer{from, PeerState::kChallengeSent, now};
    if (options_.saltlessFirstAck && !saltlessSent_) {
      saltlessSent_ = true;
      (void)sendLocked(Tag("RPTACK"));
      return;
    }
    (void)sendLocked(Tag("RPTACK", newSaltLocked(from)));
  } else if (StartsWith(d, "RPTK")) {
    const ByteView id = IdAfter(d, 4);
    Peer* p = peerLocked(id, PeerState::kChallengeSent, from);
    if (p == nullptr) return nak(id);
    Bytes input = p->salt;
    input.insert(input.end(), options_.password.begin(), options_.password.end());
    std::uint8_t want[SHA256_DIGEST_LENGTH];
    SHA256(input.data(), input.size(), want);
    const bool ok = d.size() == 8 + sizeof want && std::equal(d.begin() + 8, d.end(), want);
    ok ? ++goodDigests_ : ++badDigests_;
    if (refuse(LoginStep::kAuth, id)) return;
    if (!ok) {
      peers_.erase(GetU32(id));
      return nak(id);
    }
    p->state = PeerState::kWaitingConfig;
    (void)sendLocked(Tag("RPTACK", id));
  } else if (StartsWith(d, "RPTC")) {
    const ByteView id = IdAfter(d, 4);
    Peer* p = peerLocked(id, PeerState::kWaitingConfig, from);
    if (p == nullptr) return nak(id);
    if (refuse(LoginStep::kConfig, id)) return;
    p->state = PeerState::kLoggedIn;
    p->lastPing = now;
    // Each log-in is a system of its own (as behind FreeDMR's proxy).
    if (router_) router_->Login(GetU32(id));
    (void)sendLocked(Tag("RPTACK", id));
    loggedIn_ = true;
    ++logins_;
  }
}

Bytes TestMaster::newSaltLocked(const sockaddr_in& from) {
  Bytes salt(4, 0);
  if (RAND_bytes(salt.data(), 4) != 1) salt = {0x12, 0x34, 0x56, 0x78};
  for (auto& [id, peer] : peers_) {
    if (SameAddress(peer.addr, from) && peer.state == PeerState::kChallengeSent) peer.salt = salt;
  }
  return salt;
}

Status TestMaster::sendLocked(ByteView datagram) {
  if (!peer_) return Fail("test master: no client yet");
  return sendToLocked(datagram, *peer_);
}

Status TestMaster::sendToLocked(ByteView datagram, const sockaddr_in& to) {
  const sys::IoSize n = ::sendto(fd_, reinterpret_cast<const char*>(datagram.data()), static_cast<int>(datagram.size()),
                                 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n != static_cast<sys::IoSize>(datagram.size())) {
    return Fail(fmt::format("test master: sendto: {}", sys::ErrorText(sys::LastError())));
  }
  return {};
}

Status TestMaster::Send(ByteView datagram) {
  std::lock_guard lock(mu_);
  return sendLocked(datagram);
}

Status TestMaster::SendNak() { return Send(Tag("MSTNAK")); }
Status TestMaster::SendClosing() { return Send(Tag("MSTCL")); }

Status TestMaster::SendSalt() {
  std::lock_guard lock(mu_);
  if (!peer_) return Fail("test master: no client yet");
  return sendLocked(Tag("RPTACK", newSaltLocked(*peer_)));
}

Result<std::uint32_t> TestMaster::SendCall(std::uint32_t src, std::uint32_t dst, int bursts, Slot slot,
                                           const AmbeTriple& ambe, std::chrono::milliseconds gap) {
  auto tx = Transmitter::New(src, dst, 0, slot, 1);
  if (!tx) return Fail(tx.error());
  const auto step = [&](const Voice& v) -> Status {
    if (auto s = Send(v.Encode()); !s) return s;
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
    return {};
  };
  if (auto s = step(tx->Header()); !s) return Fail(s.error());
  for (int i = 0; i < bursts; ++i) {
    if (auto s = step(tx->VoiceFrame(ambe)); !s) return Fail(s.error());
  }
  if (auto s = step(tx->Terminator()); !s) return Fail(s.error());
  return tx->StreamID();
}

std::vector<std::string> TestMaster::OptionsFrom(std::uint32_t peer) const {
  std::lock_guard lock(mu_);
  const auto it = optionsFrom_.find(peer);
  return it == optionsFrom_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<SentDatagram> TestMaster::SentTo(std::uint32_t peer) const {
  std::lock_guard lock(mu_);
  std::vector<SentDatagram> out;
  for (const auto& s : sent_) {
    if (s.peer == peer) out.push_back(s);
  }
  return out;
}

std::vector<Voice> TestMaster::VoiceSentTo(std::uint32_t peer) const {
  std::vector<Voice> out;
  for (const auto& s : SentTo(peer)) {
    if (auto v = ParseVoice(s.data)) out.push_back(*v);
  }
  return out;
}

bool TestMaster::Hears(std::uint32_t peer, std::uint32_t tg) const {
  std::lock_guard lock(mu_);
  return router_ && router_->Hears(peer, tg, std::chrono::steady_clock::now());
}

std::optional<std::uint32_t> TestMaster::Reflector(std::uint32_t peer) const {
  std::lock_guard lock(mu_);
  if (!router_) return std::nullopt;
  return router_->Reflector(peer, std::chrono::steady_clock::now());
}

std::set<std::uint32_t> TestMaster::Statics(std::uint32_t peer) const {
  std::lock_guard lock(mu_);
  return router_ ? router_->Statics(peer) : std::set<std::uint32_t>{};
}

Status TestMaster::SendFromElsewhere(std::uint32_t src, std::uint32_t tg, int bursts) {
  std::lock_guard lock(mu_);
  if (!router_) return Fail("test master: not routing as FreeDMR");
  for (const auto& to : router_->FromElsewhere(tg, std::chrono::steady_clock::now())) {
    if (auto s = callToLocked(to.peer, src, to.dst, bursts); !s) return s;
  }
  return {};
}

Status TestMaster::SendIdent(int bursts) {
  constexpr std::uint32_t kAllCall = 16777215;
  std::lock_guard lock(mu_);
  for (const auto& [id, peer] : peers_) {
    if (peer.state != PeerState::kLoggedIn) continue;
    if (auto s = callToLocked(id, FreeDmrRouter::kServerId, kAllCall, bursts); !s) return s;
  }
  return {};
}

std::vector<Datagram> TestMaster::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<Datagram> TestMaster::ReceivedWithTag(std::string_view tag) const {
  std::vector<Datagram> out;
  for (auto& d : Received()) {
    if (d.HasTag(tag)) out.push_back(std::move(d));
  }
  return out;
}

std::size_t TestMaster::Count(std::string_view tag) const { return ReceivedWithTag(tag).size(); }

std::vector<Voice> TestMaster::VoiceReceived() const {
  std::vector<Voice> out;
  for (const auto& d : ReceivedWithTag("DMRD")) {
    if (auto v = ParseVoice(d.data)) out.push_back(*v);
  }
  return out;
}

bool TestMaster::WaitFor(const std::function<bool(const std::vector<Datagram>&)>& pred,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(received_); });
}

bool TestMaster::WaitForCount(std::string_view tag, std::size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const std::vector<Datagram>& all) {
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Datagram& d) {
                 return d.HasTag(tag);
               })) >= n;
      },
      timeout);
}

bool TestMaster::WaitLoggedIn(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return loggedIn_; });
}

bool TestMaster::LoggedIn() const {
  std::lock_guard lock(mu_);
  return loggedIn_;
}

int TestMaster::Logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

bool TestMaster::WaitLogins(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return logins_ >= n; });
}

int TestMaster::GoodDigests() const {
  std::lock_guard lock(mu_);
  return goodDigests_;
}

int TestMaster::BadDigests() const {
  std::lock_guard lock(mu_);
  return badDigests_;
}

std::function<void(std::string_view)> LogRecorder::Sink() {
  return [this](std::string_view line) {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
  };
}

void LogRecorder::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

std::vector<std::string> LogRecorder::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogRecorder::Contains(std::string_view text) const {
  std::lock_guard lock(mu_);
  return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l == text; });
}

bool LogRecorder::WaitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l == text; });
  });
}

}  // namespace corvimesh::hbp::test
