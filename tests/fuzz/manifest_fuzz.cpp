// The version manifest reader on arbitrary file contents.
#include "records/version_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto manifest = ky::records::parse_manifest(text);
  if (manifest) {
    // A manifest we read must write back, to a text that reads the same.
    const auto written = ky::records::serialise_manifest(*manifest);
    if (!written || ky::records::parse_manifest(*written) != manifest) __builtin_trap();
  }
  return 0;
}
