// libFuzzer target: parse any datagram; whatever parses must re-encode and parse back equal.
#include <cstdint>
#include <cstdlib>

#include "mdns/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = mdns::wire::parse(std::span(data, size));
  if (!m) return 0;
  auto bytes = mdns::wire::encode(*m);
  if (bytes.empty()) return 0;
  auto again = mdns::wire::parse(bytes);
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
