// Runs a fuzz target (LLVMFuzzerTestOneInput) without libFuzzer: every seed given on the command
// line, then a bounded number of inputs mutated from them with a fixed random seed, so each run is
// the same and ends by itself. The same target links with clang's -fsanitize=fuzzer for real fuzzing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  long iterations = 20000;
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("-runs=", 0) == 0) {
      iterations = std::atol(arg.c_str() + 6);
      continue;
    }
    std::ifstream in(arg, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (seeds.empty()) seeds.emplace_back();
  for (const std::string& s : seeds) LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());

  std::mt19937_64 random(12345);
  for (long n = 0; n < iterations; ++n) {
    std::string input = seeds[random() % seeds.size()];
    int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      switch (random() % 4) {
        case 0:  // flip a byte
          if (!input.empty()) input[random() % input.size()] = static_cast<char>(random());
          break;
        case 1:  // insert a byte
          input.insert(input.begin() + static_cast<long>(random() % (input.size() + 1)), static_cast<char>(random()));
          break;
        case 2:  // cut the tail
          if (!input.empty()) input.resize(random() % input.size());
          break;
        default:  // duplicate a slice
          if (!input.empty()) {
            std::size_t from = random() % input.size();
            input += input.substr(from, random() % 16);
          }
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
  std::printf("fuzz driver: %zu seeds, %ld mutated inputs, no crash\n", seeds.size(), iterations);
  return 0;
}
