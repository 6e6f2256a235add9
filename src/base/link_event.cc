#include "base/link_event.h"

#include <algorithm>
#include <utility>

namespace corvimesh {

UserText StepWithLimit(UserText step, std::chrono::milliseconds limit) {
  const auto seconds = std::max<std::chrono::seconds::rep>(1, std::chrono::ceil<std::chrono::seconds>(limit).count());
  return Tx("base.stepWithLimit", {{"step", std::move(step)}, {"seconds", seconds}});
}

}  // namespace corvimesh
