// The alternative that was measured against SpeexDSP: WebRTC's audio
// processing module (noise suppression at its high level and adaptive
// digital gain control), behind the same interface.
#pragma once

#include <memory>

#include "audio/mic_cleaner.h"

namespace corvimesh::audio {

std::unique_ptr<MicCleaner> NewWebRtcCleaner();

}  // namespace corvimesh::audio
