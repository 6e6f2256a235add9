// Stand-in until the DMR link exists: delete this file when dmr_link.cc
// defines newDMRLink.
#include "session/link.h"

namespace corvimesh::session {

Result<std::unique_ptr<DmrLink>> newDMRLink(audio::EngineInterface&, OnEvent) {
  return Fail("legătura DMR nu este încă disponibilă");
}

}  // namespace corvimesh::session
