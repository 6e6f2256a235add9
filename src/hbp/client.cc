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

Result<std::unique_ptr<Client>> Client::Dial(std::string_view address, RepeaterId id, std::string password,
                                             Config config, ClientOptions options) {
  auto conn = UdpSocket::Dial(address);
  if (!conn) return Fail(Wrap("hbp: ", conn.error()));
  if (!options.log) options.log = [](std::string_view line) { LogStderr(line); };
  std::unique_ptr<Client> c(new Client(std::move(*conn), std::string(address), id, std::move(password),
                                      std::move(config), std::move(options)));
  c->task_ = std::jthread([raw = c.get()] { raw->loop(); });
  return c;
}

Client::Client(std::unique_ptr<UdpSocket> conn, std::string address, RepeaterId id, std::string password,
               Config config, ClientOptions options)
    : conn_(std::move(conn)),
      address_(std::move(address)),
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

std::uint64_t Client::Logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

std::string Client::Relogin() const { return Render(ReloginText(), kDefaultLanguage); }

UserText Client::ReloginText() const {
  std::lock_guard lock(mu_);
  return relogin_;
}

Ending Client::Ending() const {
  std::lock_guard lock(mu_);
  return ending_;
}

void Client::logf(std::string_view text) const { options_.log(fmt::format("hbp[{}]: {}", id_.value, text)); }

Status Client::send(ByteView datagram) {
  std::lock_guard lock(sendMu_);
  // After the sign-off a ping or log-in would make the master answer MSTNAK.
  if (closing_) return Fail(kErrNotAuthenticated);
  return sendLocked(datagram);
}

Status Client::sendLocked(ByteView datagram) {
  if (options_.hexDump) logf(fmt::format("TX {} bytes:\n{}", datagram.size(), HexDump(datagram)));
  return conn_->Send(datagram);
}

Status Client::SendVoice(const hbp::Voice& v) {
  if (State() != kStateRunning) return Fail(kErrNotAuthenticated);
  return send(v.Encode());
}

void Client::sendOptions(Clock::time_point now) {
  const OptionsExchange::Step step = optionsExchange_.Due(now);
  if (step.kind == OptionsExchange::Step::kGiveUp) {
    logf(fmt::format("optiunile nu au primit raspuns dupa {} incercari", step.tries));
  } else if (step.kind == OptionsExchange::Step::kSend) {
    if (auto s = send(OptionsMessage(id_, step.text)); !s) logf(fmt::format("trimitere optiuni esuata: {}", s.error().message()));
  }
}

void Client::Close() {
  std::call_once(once_, [this] {
    {
      std::lock_guard lock(sendMu_);
      closing_ = true;  // before the sign-off, whose MSTNAK may come back at once
      if (State() == kStateRunning) (void)sendLocked(hbp::Close(id_));  // best effort: we leave either way
    }
    stop_.Fire();
  });
  done_.Wait(std::stop_token{});
}

void Client::loop() {
  struct Finally {
    Client* c;
    ~Finally() {
      c->conn_->Close();
      c->done_.Fire();
    }
  } finally{this};

  loginStart_ = Clock::now();
  startLogin();
  for (;;) {
    if (stop_.Fired()) return;
    if (refusedFirstLogin()) return;
    auto got = conn_->Receive(buf_, options_.pollInterval);
    if (!got) {
      // A refusal by the kernel (the master's port closed for a moment, an
      // ICMP error on the way) is reported once and cleared: a log-in again
      // goes on. The pause keeps a socket that fails for good from spinning.
      logf(fmt::format("citire esuata: {}", got.error().message()));
      noteRefusal(got.error());
      if (refusedFirstLogin()) return;
      if (State() == kStateRunning) relogin(networkTrouble(got.error()));
      if (stop_.WaitFor(options_.pollInterval)) return;
    } else if (got->has_value()) {
      refused_ = false;
      if (!handlePacket(ByteView(buf_.data(), **got))) return;
    }

    const auto now = Clock::now();
    if (State() != kStateRunning) {
      if (now - loginStart_ >= options_.loginTimeout) {
        logf(fmt::format("autentificare neterminata dupa {}, renunt", DurationText(options_.loginTimeout)));
        if (refused_) {
          end(Retry::Backoff(), refusedText());
        } else {
          end(Retry::Backoff(), Tx("hbp.masterSilent"));
        }
        return;
      }
      if (now - loginSent_ >= options_.loginRetry) {
        logf(fmt::format("fara raspuns in starea {}, reiau de la RPTL", String(State())));
        startLogin();
      }
    } else if (!closing_) {
      sendOptions(now);
      if (now - lastPing_ < options_.pingInterval) continue;
      if (missedPongs_ >= options_.maxMissedPongs) {
        relogin(Tx("hbp.pingSilent"));
        continue;
      }
      ++missedPongs_;
      lastPing_ = now;
      if (auto s = send(Ping(id_)); !s) {
        logf(fmt::format("ping esuat: {}", s.error().message()));
        noteRefusal(s.error());
        relogin(networkTrouble(s.error()));
      }
    }
  }
}

void Client::startLogin() {
  // Masters answer our sign-off with MSTNAK: no new log-in after Close.
  if (closing_) return;
  // A failed send is tried again with the next retry.
  if (auto s = send(Login(id_)); !s) {
    logf(fmt::format("login esuat: {}", s.error().message()));
    noteRefusal(s.error());
  }
  setState(kStateWaitingAck);
  loginSent_ = Clock::now();
}

void Client::relogin(UserText why) {
  if (closing_) return;
  logf(fmt::format("reiau autentificarea: {}", Render(why, kDefaultLanguage)));
  {
    std::lock_guard lock(mu_);
    relogin_ = std::move(why);
  }
  loginStart_ = Clock::now();
  startLogin();
}

UserText Client::networkTrouble(const Error& e) const {
  if (e.Is(kErrPeerRefused)) return refusedText();
  return Tx("hbp.networkError", {{"reason", e.text()}});
}

void Client::noteRefusal(const Error& e) {
  if (e.Is(kErrPeerRefused)) refused_ = true;
}

bool Client::refusedFirstLogin() {
  if (!refused_ || Logins() > 0) return false;
  // Nothing listens there: the first log-in fails now rather than at its
  // deadline. The network's kind of failure: the caller may try again later.
  logf("adresa refuza datagramele, renunt");
  end(Retry::Backoff(), refusedText());
  return true;
}

UserText Client::refusedText() const { return Tx("hbp.addressRefuses", {{"address", address_}}); }

void Client::end(Retry retry, UserText said) {
  end(retry, Render(said, kDefaultLanguage));
  std::lock_guard lock(mu_);
  ending_.said = std::move(said);
}

void Client::end(Retry retry, std::string reason) {
  std::lock_guard lock(mu_);
  ending_ = hbp::Ending{retry, std::move(reason)};
}

bool Client::handlePacket(ByteView datagram) {
  auto p = Classify(datagram);
  if (!p) return true;
  switch (p->kind) {
    case kKindAck:
      handleAck(p->payload);
      return true;
    case kKindNak: {
      const hbp::State s = State();
      logf(fmt::format("masterul a refuzat (NAK) in starea {}", String(s)));
      switch (s) {
        case kStateRunning:
          // A master that restarted, or dropped us, answers the next ping so.
          relogin(Tx("hbp.forgotUs"));
          return true;
        case kStateWaitingAck:
          end(Retry::Never(UserFix::kIdentity), Tx("hbp.refusedLogin"));
          return false;
        case kStateWaitingAuth:
          end(Retry::Never(UserFix::kSecret), Tx("hbp.refusedAuth"));
          return false;
        default:
          end(Retry::Never(), Tx("hbp.refusedConfig"));
          return false;
      }
    }
    case kKindClosing:
      logf("masterul se inchide");
      // While logging in, the log-in's own retries and deadline cover it.
      if (State() == kStateRunning) relogin(Tx("hbp.masterClosing"));
      return true;
    case kKindPong:
      missedPongs_ = 0;
      return true;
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
      loginSent_ = Clock::now();
      return;
    case kStateWaitingAuth:
      if (auto s = send(ConfigMessage(id_, config_)); !s) {
        logf(fmt::format("trimitere config esuata: {}", s.error().message()));
        return;
      }
      setState(kStateWaitingConfig);
      loginSent_ = Clock::now();
      return;
    case kStateWaitingConfig: {
      logf("logat cu succes");
      lastPing_ = Clock::now();
      missedPongs_ = 0;
      optionsExchange_.LoggedIn();
      std::lock_guard lock(mu_);
      state_ = kStateRunning;
      ++logins_;
      return;
    }
    case kStateRunning:
      // Masters answer options so; any other "RPTACK" now means nothing.
      if (optionsExchange_.Acknowledged()) logf("optiuni confirmate");
      return;
    default:
      return;
  }
}

}  // namespace corvimesh::hbp
