/*
 * Runs a fuzz target over the corpus seeds, then over a given number of mutated inputs drawn from
 * a seeded 64-bit Mersenne Twister, so the same flags give the same sequence on every machine.
 * RunFuzzDriver parses the flags, feeds each seed unchanged, and then each round hands a copy of a
 * random seed to Mutate, which applies one to eight random edits. Targets call FuzzFailure to dump
 * the failing input and abort.
 */
#include "testing/fuzz_driver.h"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace vn::testing {

void FuzzFailure(std::string_view name, std::string_view what, std::string_view input) {
  std::fprintf(stderr, "%.*s: %.*s; input (%zu bytes):\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(what.size()), what.data(), input.size());
  // Only the first 4096 bytes are dumped, as two hex digits each; the byte count printed above
  // still gives the full size.
  for (unsigned char c : input.substr(0, 4096)) std::fprintf(stderr, "%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

namespace {

std::string Mutate(std::mt19937_64& rng, const FuzzCorpus& corpus, std::string s) {
  // pick(n) gives an index in [0, n) and 0 when n is 0, so an empty string never divides by zero;
  // positions use s.size() + 1 so an insert may land at the end.
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 8) {
      case 0:  // flip a byte
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 << (rng() % 8));
        break;
      case 1:  // random byte
        s.insert(pick(s.size() + 1), 1, static_cast<char>(rng() & 0xFF));
        break;
      case 2:  // delete a range
        if (!s.empty()) {
          std::size_t at = pick(s.size());
          s.erase(at, 1 + pick(16));
        }
        break;
      case 3:  // duplicate a range
        if (!s.empty()) {
          std::size_t at = pick(s.size());
          std::string piece = s.substr(at, 1 + pick(32));
          s.insert(pick(s.size() + 1), piece);
        }
        break;
      case 4:  // a hostile token
        if (!corpus.tokens.empty()) s.insert(pick(s.size() + 1), corpus.tokens[pick(corpus.tokens.size())]);
        break;
      case 5:  // splice with another seed
      {
        // Needs at least one seed: with an empty list, index 0 would be read anyway.
        const std::string& other = corpus.seeds[pick(corpus.seeds.size())];
        s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
        break;
      }
      case 6:  // deep nesting
      {
        if (!corpus.json_nesting) break;
        std::size_t depth = 1 + pick(2000);
        // Up to 2000 open brackets, or as many nested {"a": prefixes, left unclosed.
        std::string open = rng() % 2 ? std::string(depth, '[') : [&] {
          std::string o;
          for (std::size_t i = 0; i < depth; ++i) o += "{\"a\":";
          return o;
        }();
        s.insert(pick(s.size() + 1), open);
        break;
      }
      default:  // a long run
        s.insert(pick(s.size() + 1), std::string(1 + pick(4096), "ax\"0\\"[pick(5)]));
    }
  }
  // Now and then an input at or just past the size limit.
  if (corpus.size_limit > 0 && rng() % 500 == 0) s.resize(corpus.size_limit + (rng() % 2), ' ');
  return s;
}

}  // namespace

int RunFuzzDriver(int argc, char** argv, std::string_view name, const FuzzCorpus& corpus, FuzzTarget target) {
  std::uint64_t seed = 1;
  std::uint64_t inputs = 100'000;
  // argv[0] plus flag/value pairs gives an odd argc, so an even one means a flag lacks its value;
  // argc 3 is one pair.
  bool usage = argc % 2 == 0;
  for (int i = 1; !usage && i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    char* end = nullptr;
    std::uint64_t value = std::strtoull(argv[i + 1], &end, 10);
    // A value counts only if strtoull read some digits and stopped at the end, so "12x" and "" are
    // usage errors.
    bool number = end != argv[i + 1] && *end == 0;
    if (flag == "--seed" && number) {
      seed = value;
    } else if (flag == "--inputs" && number) {
      inputs = value;
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr, "usage: %s [--inputs N] [--seed N]\n", argv[0]);
    return 2;
  }
  std::mt19937_64 rng(seed);
  for (const std::string& s : corpus.seeds) target(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  for (std::uint64_t n = 0; n < inputs; ++n) {
    // Each round starts from a seed, not the previous input, so inputs never drift further and
    // further from the corpus.
    std::string input = Mutate(rng, corpus, corpus.seeds[rng() % corpus.seeds.size()]);
    target(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
  std::printf("%.*s: %llu inputs, seed %llu, no failure\n", static_cast<int>(name.size()), name.data(),
              static_cast<unsigned long long>(inputs), static_cast<unsigned long long>(seed));
  return 0;
}

}  // namespace vn::testing
