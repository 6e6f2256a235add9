// What a failed connection allows next. Decided once, where the failure is
// understood (the HBP or reflector client), and carried unchanged through
// the link's failed event to the session, which waits and tries again or
// stops and shows the failure.
//
//   Retry::Backoff()                        // the network: again after a growing wait
//   Retry::AfterServerError()               // the server said what is wrong: again much later
//   Retry::Never(UserFix::kSecret)          // no retry mends it: the user must change the key
//
//   switch (r.kind()) { case Retry::kNever: show(r.fix()); ... }
//
// A plain value: copy it freely, from any task.
#pragma once

namespace corvimesh {

// What the user must change before another attempt can succeed.
enum class UserFix {
  kNone,         // nothing the client can name
  kAddress,      // the server's host or port
  kIdentity,     // the DMR ID or the callsign
  kSecret,       // the password or auth key: missing or refused
  kCertificate,  // the reflector's CA bundle changed, or its certificate does not verify
  kServer,       // this server cannot serve us (no codec in common): another one
};

class Retry {
 public:
  enum Kind {
    kBackoff,           // lost (time-out, closed, network error): again after the back-off
    kAfterServerError,  // the server sent an error message: again after a long wait
    kNever,             // refused, or known wrong: no retry mends it until the user changes fix()
  };

  // A failure says nothing more: it is taken for the network's.
  constexpr Retry() = default;

  static constexpr Retry Backoff() { return Retry(kBackoff, UserFix::kNone); }
  static constexpr Retry AfterServerError() { return Retry(kAfterServerError, UserFix::kNone); }
  static constexpr Retry Never(UserFix fix = UserFix::kNone) { return Retry(kNever, fix); }

  constexpr Kind kind() const { return kind_; }
  // What to change; kNone unless kind() is kNever.
  constexpr UserFix fix() const { return fix_; }

  constexpr bool operator==(const Retry&) const = default;

 private:
  constexpr Retry(Kind kind, UserFix fix) : kind_(kind), fix_(fix) {}

  Kind kind_ = kBackoff;
  UserFix fix_ = UserFix::kNone;
};

}  // namespace corvimesh
