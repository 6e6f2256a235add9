#include "base/link_event.h"

#include <algorithm>

#include <fmt/format.h>

namespace corvimesh {
namespace {

// User texts.
constexpr std::string_view kTextStepWithLimit = "{step} (cel mult {seconds} s)";

}  // namespace

std::string StepWithLimit(std::string_view step, std::chrono::milliseconds limit) {
  const auto seconds = std::max<std::chrono::seconds::rep>(1, std::chrono::ceil<std::chrono::seconds>(limit).count());
  return fmt::format(fmt::runtime(kTextStepWithLimit), fmt::arg("step", step), fmt::arg("seconds", seconds));
}

}  // namespace corvimesh
