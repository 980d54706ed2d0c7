// Feeds arbitrary bytes to the manifest reader, which must answer with a Manifest, a
// ManifestParseError or an IoError and never crash, hang or grow without bound. Whatever it accepts
// must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = brindlex::manifest::parse(input);
  if (!parsed) {
    const auto kind = parsed.error().kind();
    if (kind != brindlex::ErrorKind::ManifestParseError && kind != brindlex::ErrorKind::IoError) std::abort();
    return 0;
  }
  // Everything read came from UTF-8 text, so it can be written back and must read back the same.
  auto text = brindlex::manifest::serialize(*parsed);
  if (!text) std::abort();
  auto again = brindlex::manifest::parse(*text);
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
