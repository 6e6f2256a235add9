// Any file the decoder accepts must encode to a file that decodes to the same
// records and encodes to the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/file_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = corvimesh::store::DecodeFile(text);
  if (!file) return 0;
  const std::string encoded = corvimesh::store::EncodeFile(*file);
  auto again = corvimesh::store::DecodeFile(encoded);
  if (!again || !(again->data == file->data) || corvimesh::store::EncodeFile(*again) != encoded) std::abort();
  return 0;
}
