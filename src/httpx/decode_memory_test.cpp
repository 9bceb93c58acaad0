// The heap a request body costs while it is decoded and validated, measured
// with a counting operator new in this test binary: hostile shapes filled up
// to their route's limit must stay within a small multiple of their size.
//
// The count is what the allocator hands out (malloc_usable_size plus its
// chunk header), so it is the memory a flood of such bodies would really take.
#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "http/request.h"
#include "httpx/decode.h"
#include "testing/recorder.h"

namespace {

// g_counting gates the tally, so allocations made before and after a measurement pass through
// untouched; g_current is the live total and g_peak its highest value, both reset by Measure
// before each window opens.
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_current{0};
std::atomic<std::int64_t> g_peak{0};

// The allocator's usable size plus one pointer width for its chunk header, so even a 1-byte
// request counts at least 9 bytes on a 64-bit build. Counted and Release both call it on the same
// live block, so a block counted and freed inside one window nets zero.
std::int64_t Footprint(void* p) { return static_cast<std::int64_t>(malloc_usable_size(p) + sizeof(void*)); }

void* Counted(void* p) {
  // Throwing operator new must never return null, so a failed malloc or posix_memalign becomes
  // bad_alloc here, before anything is counted.
  if (p == nullptr) throw std::bad_alloc();
  if (g_counting.load(std::memory_order_relaxed)) {
    std::int64_t now = g_current.fetch_add(Footprint(p), std::memory_order_relaxed) + Footprint(p);
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads `peak` when it fails, so the loop ends once the stored peak is
    // at least `now`, whether this thread raised it or another thread raised it higher.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  return p;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  // The footprint must be read before free, because malloc_usable_size inspects the live block.
  if (g_counting.load(std::memory_order_relaxed)) g_current.fetch_sub(Footprint(p), std::memory_order_relaxed);
  std::free(p);
}

void* Aligned(std::size_t n, std::align_val_t a) {
  void* p = nullptr;
  // posix_memalign needs an alignment that is a power of two and a multiple of sizeof(void*),
  // hence the floor; a zero size becomes 1 so each call still yields a distinct pointer. A failure
  // returns null, which Counted turns into bad_alloc.
  std::size_t align = std::max(static_cast<std::size_t>(a), sizeof(void*));
  if (posix_memalign(&p, align, n == 0 ? 1 : n) != 0) p = nullptr;
  return p;
}

}  // namespace

// Zero-byte requests are raised to 1 so that each new-expression yields a distinct non-null
// pointer.
void* operator new(std::size_t n) { return Counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return Counted(std::malloc(n == 0 ? 1 : n)); }
// The nothrow forms catch the bad_alloc that Counted throws and return null instead.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Counted(std::malloc(n == 0 ? 1 : n));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) { return Counted(Aligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return Counted(Aligned(n, a)); }
// Every delete form ignores the size and alignment it is given, since std::free releases blocks
// from both malloc and posix_memalign.
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace vn::httpx {
namespace {

using Json = base::JsonValue;

// A rule-like body with every kind of member a route declares: text, a
// record, a list of records, lists of text and numbers, a map, and values
// kept as sent. Every list and map carries its upper bound, as routes must.
struct Condition {
  std::string field;
  std::string op;
  Json value;
  // Built once, on the first call, as a function-local static: each entry pairs a member pointer
  // with its JSON name and its rule text.
  static const valid::Fields<Condition>& Describe() {
    static const valid::Fields<Condition> f{
        {&Condition::field, "field", "required,max=100"},
        {&Condition::op, "op", "required,oneof=eq ne gt gte lt lte contains"},
        {&Condition::value, "value", "valuesize=1024"},
    };
    return f;
  }
};

struct Match {
  std::vector<std::string> sources;
  std::vector<int> levels;
  std::map<std::string, std::string> labels;
  static const valid::Fields<Match>& Describe() {
    static const valid::Fields<Match> f{
        {&Match::sources, "sources", "max=20,dive,required,max=64"},
        {&Match::levels, "levels", "max=8,dive,gte=0,lte=1000"},
        {&Match::labels, "labels", "max=20,dive,keys,max=64,endkeys,max=256"},
    };
    return f;
  }
};

// The decode target: with name and match required, bodies that never set them are refused by
// validation after decoding.
struct RuleBody {
  std::string name;
  std::string description;
  Match match;
  std::vector<Condition> conditions;
  std::optional<int> renotify_minutes;
  Json extra;
  static const valid::Fields<RuleBody>& Describe() {
    static const valid::Fields<RuleBody> f{
        {&RuleBody::name, "name", "required,max=200"},
        {&RuleBody::description, "description", "max=2000"},
        {&RuleBody::match, "match", "required"},
        {&RuleBody::conditions, "conditions", "max=32,dive"},
        {&RuleBody::renotify_minutes, "renotify_minutes,omitempty", "omitempty,gte=1,lte=10080"},
        {&RuleBody::extra, "extra", "omitempty,valuesize=4096"},
    };
    return f;
  }
};

// `head`, then `item` as many times as fit (separated by `sep`) before
// `tail` within `limit` bytes.
std::string Fill(std::string_view head, std::string_view item, std::string_view sep, std::string_view tail,
                 std::size_t limit) {
  std::string out(head);
  bool first = true;
  // Room for a separator is reserved even before the first item, so the result never exceeds
  // `limit` once head and tail fit. With head "[", item "{}", sep ",", tail "]" and limit 8, the
  // loop runs twice (sizes 3, then 6) and stops because 6+1+2+1 = 10 > 8, giving "[{},{}]" of 7
  // bytes.
  while (out.size() + sep.size() + item.size() + tail.size() <= limit) {
    if (!first) out.append(sep);
    first = false;
    out.append(item);
  }
  out.append(tail);
  return out;
}

// depth 500 around "{}" gives 1002 bytes per item.
std::string Nested(int depth, std::string_view core) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(core) +
         std::string(static_cast<std::size_t>(depth), ']');
}

struct Measured {
  std::int64_t peak = 0;
  std::optional<base::Error> err;
  int status = 0;
};

// The request, recorder and target are made before counting starts, so the body's own copy and the
// empty record are not charged. The target is reset inside the window, so freeing the decoded
// values is subtracted. Counting stops before Take, so copying the reply out is not charged
// either.
Measured Measure(const std::string& body, std::int64_t limit) {
  http::Request r;
  r.SetMethod("POST");
  r.SetBody(body);
  // Only a non-default limit is set on the request, so the default case exercises the decoder's
  // own default.
  if (limit != kDefaultBodyLimit) WithBodyLimit(r, limit);
  Measured m;
  {
    testing::Recorder w;
    auto target = std::make_unique<RuleBody>();
    g_current = 0;
    g_peak = 0;
    g_counting = true;
    m.err = DecodeJSON(w, r, *target);
    target.reset();
    g_counting = false;
    m.status = w.Take().status;
  }
  m.peak = g_peak;
  return m;
}

// With the default limit of 262144 bytes, a body filling it may peak at 2,097,152 bytes. At 1 MiB
// the budget is 8 MiB.
TEST(DecodeMemory, HostileShapesStayWithinEightTimesTheirSize) {
  struct Shape {
    const char* name;
    std::string (*make)(std::size_t limit);
  };
  const Shape shapes[] = {
      {"wide array of empty objects",
       [](std::size_t n) { return Fill("[", "{}", ",", "]", n); }},
      {"empty objects under an unknown member",
       [](std::size_t n) { return Fill(R"({"junk":[)", "{}", ",", "]}", n); }},
      {"deep arrays of empty objects",
       [](std::size_t n) { return Fill(R"({"junk":[)", Nested(500, "{}"), ",", "]}", n); }},
      {"many unknown members",
       [](std::size_t n) { return Fill("{", R"("":{})", ",", "}", n); }},
      {"many distinct unknown members",
       [](std::size_t n) {
         std::string out = "{";
         // Stops with 16 bytes of slack, enough for one more short key, so replacing the final
         // comma with '}' keeps the body within n.
         for (int i = 0; out.size() + 16 < n; ++i) out += "\"k" + std::to_string(i) + "\":0,";
         out.back() = '}';
         return out;
       }},
      {"long list of empty records into a list field",
       [](std::size_t n) { return Fill(R"({"conditions":[)", "{}", ",", "]}", n); }},
      {"long list of empty strings into a list field",
       [](std::size_t n) { return Fill(R"({"match":{"sources":[)", R"("")", ",", "]}}", n); }},
      {"long list of numbers into a list field",
       [](std::size_t n) { return Fill(R"({"match":{"levels":[)", "0", ",", "]}}", n); }},
      {"many map entries",
       [](std::size_t n) {
         std::string out = R"({"match":{"labels":{)";
         // The 20 bytes of slack leave room for the "}}" appended after the last comma becomes
         // '}', which closes labels, match and the outer object.
         for (int i = 0; out.size() + 20 < n; ++i) out += "\"" + std::to_string(i) + "\":\"\",";
         out.back() = '}';
         return out + "}}";
       }},
      {"many small numbers in a kept value",
       [](std::size_t n) { return Fill(R"({"extra":[)", "0", ",", "]}", n); }},
      {"many small strings in a kept value",
       [](std::size_t n) { return Fill(R"({"extra":[)", R"("")", ",", "]}", n); }},
      {"many empty objects in a kept value",
       [](std::size_t n) { return Fill(R"({"extra":[)", "{}", ",", "]}", n); }},
      {"many members in a kept value",
       [](std::size_t n) { return Fill(R"({"extra":{)", R"("":0)", ",", "}}", n); }},
      {"nested one-element lists in a kept value",
       [](std::size_t n) { return Fill(R"({"extra":[)", "[[0]]", ",", "]}", n); }},
      {"kept values inside a list field",
       [](std::size_t n) { return Fill(R"({"conditions":[{"value":[)", "[0]", ",", "]}]}", n); }},
      {"many small strings under an unknown member",
       [](std::size_t n) { return Fill(R"({"junk":[)", R"("a")", ",", "]}", n); }},
      {"invalid UTF-8 into a text field",
       [](std::size_t n) { return R"({"description":")" + std::string(n - 20, '\xff') + "\"}"; }},
  };
  for (std::int64_t limit : {kDefaultBodyLimit, std::int64_t{1} << 20}) {
    for (const Shape& s : shapes) {
      SCOPED_TRACE(s.name);
      // Each shape is built to fill the limit it is tested under, so the eight-times bound is
      // checked against the largest body that route would read.
      std::string body = s.make(static_cast<std::size_t>(limit));
      ASSERT_LE(body.size(), static_cast<std::size_t>(limit));
      Measured m = Measure(body, limit);
      EXPECT_EQ(m.status, 400) << "each shape is refused one way or another";
      EXPECT_LE(m.peak, 8 * static_cast<std::int64_t>(body.size()))
          << body.size() << " bytes took " << m.peak << " at the peak ("
          << static_cast<double>(m.peak) / static_cast<double>(body.size()) << "x), "
          << (m.err ? m.err->what() : "no error");
    }
  }
}

}  // namespace
}  // namespace vn::httpx
