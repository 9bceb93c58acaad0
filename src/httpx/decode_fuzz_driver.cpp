// A deterministic random-input driver for the decode fuzz target, so every
// build (GCC included) runs it under CTest:
//
//   decode_fuzz --inputs 100000 --seed 1
//
// Inputs are seed bodies mutated by byte edits, splices and insertions of
// the tokens hostile bodies are made of (deep nesting, huge numbers, invalid
// UTF-8, lone surrogates, duplicate keys). The same count and seed give the
// same inputs on every machine, however fast; a failing input is printed in
// hex by the target, which aborts. Longer, coverage-guided runs use the
// libFuzzer build (src/httpx/CMakeLists.txt).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

const std::vector<std::string> kSeeds = {
    R"({"name":"db down","severity":"critical","min_level":400,"count":3,"sources":["api","web"],)"
    R"("labels":{"team":"core"},"conditions":[{"field":"level","op":"gte","value":500}],)"
    R"("target":{"url":"https://hooks.example.com/x","email":"ops@example.com"},"ratio":0.5,"enabled":true})",
    R"({"name":"x","password":"correct horse battery","hex":"deadBEEF","renotify_minutes":5,)"
    R"("extra_targets":[{"url":"http://[::1]:8080/"}],"listen":"127.0.0.1:0"})",
    R"({"NAME":"dup","name":"dup2","Name":null,"conditions":null,"labels":{"a":"b","a":"c"}})",
    R"([1,2,3])",
    R"("just a string")",
    R"(null)",
    R"({"name":"\u00e9\ud83d\ude00\u2028<&>","sources":["\t"]})",
    R"({"name":"n","min_level":1e2,"count":-1,"ratio":1e400})",
};

const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", "\"", ",", ":", "\\", "\\u", "\\ud800", "\\udc00", "\\u0000", "null", "true", "false",
    "-0", "1e999", "99999999999999999999999", "-9223372036854775809", "1.5", "0.000001", "\xff", "\xc3",
    "\xed\xa0\x80", "\xe2\x80\xa8", "\xf4\x90\x80\x80", "\"name\":", "\"NaMe\":", "\"conditions\":[{", " ", "\n",
    "\"value\":{\"a\":[[[[",
};

std::string Mutate(std::mt19937_64& rng, std::string s) {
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
        s.insert(pick(s.size() + 1), kTokens[pick(kTokens.size())]);
        break;
      case 5:  // splice with another seed
      {
        const std::string& other = kSeeds[pick(kSeeds.size())];
        s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
        break;
      }
      case 6:  // deep nesting
      {
        std::size_t depth = 1 + pick(2000);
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
  // Now and then a body at or just past the size limit.
  if (rng() % 500 == 0) s.resize(262144 + (rng() % 2), ' ');
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 1;
  std::uint64_t inputs = 100'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    char* end = nullptr;
    std::uint64_t value = std::strtoull(argv[i + 1], &end, 10);
    bool number = end != argv[i + 1] && *end == 0;
    if (flag == "--seed" && number) {
      seed = value;
    } else if (flag == "--inputs" && number) {
      inputs = value;
    } else {
      std::fprintf(stderr, "usage: %s [--inputs N] [--seed N]\n", argv[0]);
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s [--inputs N] [--seed N]\n", argv[0]);
    return 2;
  }
  std::mt19937_64 rng(seed);
  for (const std::string& s : kSeeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  for (std::uint64_t n = 0; n < inputs; ++n) {
    std::string input = Mutate(rng, kSeeds[rng() % kSeeds.size()]);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
  std::printf("decode_fuzz: %llu inputs, seed %llu, no failure\n", static_cast<unsigned long long>(inputs),
              static_cast<unsigned long long>(seed));
  return 0;
}
