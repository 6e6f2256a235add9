#include "hbp/client.h"

#include <fmt/format.h>

#include "base/hex_dump.h"
#include "base/log.h"

namespace corvimesh::hbp {
namespace {

// A duration as Go prints it ("1m0s", "1.5s", "300ms"), the form the
// silence message has always used.
std::string DurationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  const auto h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string secs = std::to_string(s);
  if (frac != 0) {
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, secs);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, secs);
  return fmt::format("{}{}s", sign, secs);
}

}  // namespace

std::string_view String(State s) {
  switch (s) {
    case kStateConnecting: return "connecting";
    case kStateWaitingAck: return "waiting-ack";
    case kStateWaitingAuth: return "waiting-auth";
    case kStateWaitingConfig: return "waiting-config";
    case kStateRunning: return "running";
    case kStateClosed: return "closed";
  }
  return "unknown";
}

Result<std::unique_ptr<Client>> Dial(std::string_view address, RepeaterId id, std::string password, Config config,
                                     ClientOptions options) {
  auto conn = UdpSocket::Dial(address);
  if (!conn) return Fail(Wrap("hbp: ", conn.error()));
  if (!options.log) options.log = [](std::string_view line) { LogStderr(line); };
  std::unique_ptr<Client> c(
      new Client(std::move(*conn), id, std::move(password), std::move(config), std::move(options)));
  c->task_ = std::jthread([raw = c.get()] { raw->loop(); });
  return c;
}

Client::Client(std::unique_ptr<UdpSocket> conn, RepeaterId id, std::string password, Config config,
               ClientOptions options)
    : conn_(std::move(conn)),
      id_(id),
      password_(std::move(password)),
      config_(std::move(config)),
      options_(std::move(options)) {}

Client::~Client() { Close(); }

State Client::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Client::setState(hbp::State s) {
  std::lock_guard lock(mu_);
  state_ = s;
}

void Client::logf(std::string_view text) const { options_.log(fmt::format("hbp[{}]: {}", id_.value, text)); }

Status Client::send(ByteView datagram) {
  logf(fmt::format("TX {} bytes:\n{}", datagram.size(), HexDump(datagram)));
  return conn_->Send(datagram);
}

Status Client::SendVoice(const hbp::Voice& v) {
  if (State() != kStateRunning) return Fail(kErrNotAuthenticated);
  return send(v.Encode());
}

void Client::Close() {
  std::call_once(once_, [this] {
    if (State() == kStateRunning) (void)send(hbp::Close(id_));  // best effort: we leave either way
    stop_.Fire();
  });
  done_.Wait(std::stop_token{});
}

void Client::loop() {
  struct Ending {
    Client* c;
    ~Ending() {
      c->conn_->Close();
      c->done_.Fire();
    }
  } ending{this};

  if (auto s = send(Login(id_)); !s) {
    logf(fmt::format("login esuat: {}", s.error().message()));
    return;
  }
  setState(kStateWaitingAck);
  using Clock = std::chrono::steady_clock;
  auto lastRx = Clock::now();
  auto lastPing = lastRx;

  for (;;) {
    if (stop_.Fired()) return;
    auto got = conn_->Receive(buf_, options_.pollInterval);
    if (!got) {
      logf(fmt::format("citire esuata: {}", got.error().message()));
      return;
    }
    if (!got->has_value()) {
      if (Clock::now() - lastRx > options_.ackTimeout) {
        logf(fmt::format("masterul a tacut {}, inchid sesiunea", DurationText(options_.ackTimeout)));
        return;
      }
    } else {
      const auto at = Clock::now();
      if (!handlePacket(ByteView(buf_.data(), **got))) return;
      // Any datagram proves the master alive, even one we ignore.
      lastRx = at;
    }
    if (State() == kStateRunning && Clock::now() - lastPing >= options_.pingInterval) {
      if (auto s = send(Ping(id_)); !s) {
        logf(fmt::format("ping esuat: {}", s.error().message()));
        return;
      }
      lastPing = Clock::now();
    }
  }
}

bool Client::handlePacket(ByteView datagram) {
  auto p = Classify(datagram);
  if (!p) return true;
  switch (p->kind) {
    case kKindAck:
      handleAck(p->payload);
      return true;
    case kKindNak:
      logf(fmt::format("masterul a refuzat (NAK) in starea {}", String(State())));
      return false;
    case kKindClosing:
      logf("masterul se inchide");
      return false;
    case kKindVoice:
      if (auto v = ParseVoice(p->payload)) (void)voice_.TryPush(std::move(*v));  // full: dropped
      return true;
    default:
      return true;
  }
}

void Client::handleAck(ByteView payload) {
  switch (State()) {
    case kStateWaitingAck:
      if (payload.size() < 4) {
        logf(fmt::format("RPTACK fara salt ({} bytes)", payload.size()));
        return;
      }
      if (auto s = send(AuthResponse(id_, payload.first(4), password_)); !s) {
        logf(fmt::format("raspuns auth esuat: {}", s.error().message()));
        return;
      }
      setState(kStateWaitingAuth);
      return;
    case kStateWaitingAuth:
      if (auto s = send(ConfigMessage(id_, config_)); !s) {
        logf(fmt::format("trimitere config esuata: {}", s.error().message()));
        return;
      }
      setState(kStateWaitingConfig);
      return;
    case kStateWaitingConfig:
      logf("logat cu succes");
      setState(kStateRunning);
      return;
    default:
      return;
  }
}

}  // namespace corvimesh::hbp
