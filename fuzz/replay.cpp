// Runs a fuzz target's checks over the files named on the command line, one input each, without
// libFuzzer: the test workflow replays tests/regressions/<target> with it, with any compiler. Like
// the fuzzer, it hands the target an exact-size heap copy, so ASan sees any read past the end; a
// failed check aborts with its message (common.hpp).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s input...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    std::vector<char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto copy = std::make_unique<std::uint8_t[]>(data.size());
    std::copy(data.begin(), data.end(), copy.get());
    std::fprintf(stderr, "%s: %zu bytes\n", argv[i], data.size());
    LLVMFuzzerTestOneInput(copy.get(), data.size());
  }
  return 0;
}
