// The command runner's line-end translation, fed in arbitrary chunks, must
// equal a simple model applied to the whole stream: \r\n and \r become \n.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "images/command_runner.h"

namespace {

std::string model(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out += '\n';
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte seeds the chunk sizes; the rest is the child's output.
  unsigned seed = data[0];
  std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  regops::LineEndRelay relay;
  std::string out;
  for (size_t pos = 0; pos < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 7;
    relay.feed(std::string_view(stream).substr(pos, n), out);
    pos += n;
  }
  if (out != model(stream)) std::abort();
  return 0;
}
