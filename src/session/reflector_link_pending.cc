// Stand-in until the reflector link exists: delete this file when
// reflector_link.cc defines newReflectorLink.
#include "session/link.h"

namespace corvimesh::session {

Result<std::unique_ptr<ReflectorLink>> newReflectorLink(audio::EngineInterface&, OnEvent) {
  return Fail("legătura cu reflectorul nu este încă disponibilă");
}

}  // namespace corvimesh::session
