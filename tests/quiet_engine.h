// An engine without sound: it captures silence, plays nowhere and shows the
// meter levels it is given. For tests, fuzz targets and measuring programs
// that drive a session or a link but hear nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "audio/engine_interface.h"

namespace corvimesh::testing {

class QuietEngine : public audio::EngineInterface {
 public:
  QuietEngine() = default;
  explicit QuietEngine(audio::Levels levels) : levels_(levels) {}

  void SetMode(audio::Mode) override {}
  std::vector<std::int16_t> TakeCapture(std::size_t) override { return {}; }
  void PushPlayback(std::span<const std::int16_t>) override {}
  void ClearCapture() override {}
  void ClearPlayback() override {}
  audio::Levels GetLevels() override { return levels_; }

 private:
  audio::Levels levels_{};
};

}  // namespace corvimesh::testing
