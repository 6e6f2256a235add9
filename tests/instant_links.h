// Links that connect at once, the way a link reports a finished log-in, and
// do nothing else: for driving a session and the web API without a network.
#pragma once

#include <cstdint>
#include <utility>

#include "session/link.h"

namespace corvimesh::testing {

template <class Base>
class InstantLink : public Base {
 public:
  explicit InstantLink(session::OnEvent onEvent) : onEvent_(std::move(onEvent)) {}
  void selectTalkgroup(std::uint32_t) override {}
  void startTransmit(const session::CallTarget&) override {}
  void stopTransmit() override {}
  void close() override {}

 protected:
  Status connected() {
    onEvent_({session::kEventConnected, "conectat"});
    return {};
  }

 private:
  session::OnEvent onEvent_;
};

class InstantDmrLink final : public InstantLink<session::DmrLink> {
 public:
  using InstantLink::InstantLink;
  Status connect(const session::DmrLogin&) override { return connected(); }
};

class InstantReflectorLink final : public InstantLink<session::ReflectorLink> {
 public:
  using InstantLink::InstantLink;
  Status connect(const store::Profile&, std::uint32_t) override { return connected(); }
};

}  // namespace corvimesh::testing
