// Fixed errors of the codec handles, compared with err.Is(...).
#pragma once

#include "base/error.h"

namespace corvimesh::vocoder {

// The one error of the coding operations (a refused encode or decode).
inline const Error kErrCodec{Tx("vocoder.codec")};
// A refused Opus operation: creation, encode or decode.
inline const Error kErrOpus{Tx("vocoder.opus")};

}  // namespace corvimesh::vocoder
