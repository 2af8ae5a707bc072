// Decode must take any text without faults; a block it accepts must survive
// Encode and Decode unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/lib/pem/pem.h"

namespace pem = pgvaulter::lib::pem;
using pgvaulter::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto block = pem::Decode(text);
  if (!block) return 0;

  std::string encoded = pem::Encode(block->label, block->body);
  auto again = pem::Decode(encoded);
  Check(again.has_value(), "Decode refuses what Encode wrote for label \"" + block->label + "\"");
  Check(again->label == block->label, "label changed in Encode/Decode");
  Check(again->body == block->body, "body changed in Encode/Decode");

  // Surrounding text is ignored, so the block decodes the same inside noise.
  auto framed = pem::Decode("noise before\n" + encoded + "trailing -----BEGIN X-----\n");
  Check(framed && framed->label == block->label && framed->body == block->body,
        "text around an encoded block changed the result");
  return 0;
}
