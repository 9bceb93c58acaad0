// Size-class blocks carved from pooled slabs, large blocks from malloc.
#include "markdown/parse_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <cmark-gfm.h>

namespace vn::markdown::internal {
namespace {

// Size classes: multiples of 16 up to 512 bytes, then powers of two up to
// 256 KiB (so a slab's unused tail is at most an eighth of it). Larger
// blocks are large blocks.
constexpr std::size_t kStep = 16;
// Classes 0 to 31 cover 16 to 512 bytes in steps of 16; kStepClasses is 32.
constexpr std::size_t kStepLimit = 512;
constexpr int kStepClasses = static_cast<int>(kStepLimit / kStep);
constexpr std::size_t kSmallLimit = 256u << 10;
// The 9 power-of-two classes are 1 KiB << 0 through 1 KiB << 8, that is 1 KiB up to 256 KiB, so
// class 40 is the last.
constexpr int kClasses = kStepClasses + 9;  // 1 KiB ... 256 KiB
// No class index can equal this value, so a tag tells a large block from a small one.
constexpr std::uint64_t kLargeTag = ~std::uint64_t{0};

std::size_t classBytes(int c) {
  // For example, class 0 gives 16 bytes, class 31 gives 512, class 32 gives 1024 and class 40
  // gives 262144.
  return c < kStepClasses ? (static_cast<std::size_t>(c) + 1) * kStep : std::size_t{1024} << (c - kStepClasses);
}

int classOf(std::size_t bytes) {
  // Rounds up to the next multiple of 16: 17 bytes gives (17+15)/16-1 = class 1 (32 bytes). A
  // request of 0 bytes is treated as 1 and gets class 0.
  if (bytes <= kStepLimit) return static_cast<int>((std::max<std::size_t>(bytes, 1) + kStep - 1) / kStep) - 1;
  // Past 512 bytes the scan starts at 1 KiB: 513 gives class 32. allocate sends only sizes up to
  // kSmallLimit here, so the loop stops by class 40.
  int c = kStepClasses;
  while (classBytes(c) < bytes) ++c;
  return c;
}

// Slabs no arena holds, kept for the next parse.
struct SlabPool {
  std::mutex mu;
  std::vector<void*> slabs;  // guarded by mu
};

SlabPool& pool() {
  static SlabPool* p = new SlabPool;  // never destroyed: arenas may end at exit
  return *p;
}

// A slab from the pool (dirty: it served before), or a fresh one (zeros);
// null when the kernel has none.
void* takeSlab(bool& clean) {
  {
    SlabPool& p = pool();
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.slabs.empty()) {
      void* s = p.slabs.back();
      p.slabs.pop_back();
      // A reused slab holds old data, so zeroed requests must clear what they carve from it.
      clean = false;
      return s;
    }
  }
  // Aligned to its size, so the kernel can back it with one huge page.
  void* m = mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(m);
  // Rounds up to a multiple of kSlabBytes, a power of two.
  const std::uintptr_t aligned = (base + kSlabBytes - 1) & ~(std::uintptr_t{kSlabBytes} - 1);
  if (aligned > base) munmap(m, aligned - base);
  if (aligned + kSlabBytes < base + 2 * kSlabBytes) munmap(reinterpret_cast<void*>(aligned + kSlabBytes), base + 2 * kSlabBytes - aligned - kSlabBytes);
  void* s = reinterpret_cast<void*>(aligned);
  madvise(s, kSlabBytes, MADV_HUGEPAGE);
  clean = true;
  return s;
}

void giveSlabs(std::vector<void*>& slabs) {
  std::size_t keep = 0;
  {
    SlabPool& p = pool();
    std::lock_guard<std::mutex> lock(p.mu);
    // Tops the pool up to kPooledSlabs. If the pool holds 6 and 5 are given, 2 are kept and 3 are
    // unmapped. The inner min keeps the subtraction from wrapping.
    keep = std::min(slabs.size(), kPooledSlabs - std::min(kPooledSlabs, p.slabs.size()));
    p.slabs.insert(p.slabs.end(), slabs.begin(), slabs.begin() + static_cast<std::ptrdiff_t>(keep));
  }
  for (std::size_t i = keep; i < slabs.size(); ++i) munmap(slabs[i], kSlabBytes);
  slabs.clear();
}

}  // namespace

// Before every block: the size class, or kLargeTag. Large blocks carry
// their size and links as well.
struct ParseArena::Header {
  Header* prev;
  Header* next;
  std::size_t size;
  // For a large block the tag is the last field, right before the payload, so tagOf reads it just
  // as it reads a small block's tag.
  std::uint64_t tag;
};

namespace {

// Slabs are 2 MiB-aligned and every class size is a multiple of 16, so each small payload lands on
// a 16-byte boundary.
constexpr std::size_t kSmallHeader = 16;
static_assert(kSmallHeader % alignof(std::max_align_t) == 0);

// The 8 bytes just before any payload hold its tag.
std::uint64_t& tagOf(void* payload) { return *(static_cast<std::uint64_t*>(payload) - 1); }

}  // namespace

ParseArena::ParseArena(std::size_t budget) : budget_(budget), free_(kClasses, nullptr) {
  static_assert(sizeof(Header) % alignof(std::max_align_t) == 0);
}

// Small blocks need no single frees: their slabs go back whole to the pool.
ParseArena::~ParseArena() {
  while (large_ != nullptr) {
    Header* h = large_;
    large_ = h->next;
    std::free(h);
  }
  giveSlabs(slabs_);
}

void* ParseArena::allocateSmall(int size_class, bool zero) {
  const std::size_t bytes = classBytes(size_class);
  if (void* p = free_[static_cast<std::size_t>(size_class)]) {
    // A freed block keeps its next-link in its first bytes, so a zeroed request has to clear them
    // along with any old data.
    free_[static_cast<std::size_t>(size_class)] = *static_cast<void**>(p);
    if (zero) std::memset(p, 0, bytes);
    return p;
  }
  const std::size_t need = kSmallHeader + bytes;
  // When the tail is too short it is left unused, and a new slab is taken.
  if (cursor_ == nullptr || static_cast<std::size_t>(limit_ - cursor_) < need) {
    // A whole slab counts against the budget, however little of it is used.
    if (held_ + kSlabBytes > budget_) return nullptr;
    bool clean = false;
    void* slab = takeSlab(clean);
    if (slab == nullptr) return nullptr;
    slabs_.push_back(slab);
    held_ += kSlabBytes;
    cursor_ = static_cast<char*>(slab);
    limit_ = cursor_ + kSlabBytes;
    clean_ = clean;
  }
  void* p = cursor_ + kSmallHeader;
  cursor_ += need;
  // A fresh slab is zeros from the kernel, and the cursor only moves forward, so its untouched
  // tail needs no clearing.
  if (zero && !clean_) std::memset(p, 0, bytes);
  tagOf(p) = static_cast<std::uint64_t>(size_class);
  return p;
}

void* ParseArena::allocateLarge(std::size_t bytes, bool zero) {
  // Checking bytes alone first keeps held_ + bytes from wrapping on huge requests.
  if (bytes > budget_ || held_ + bytes > budget_) return nullptr;
  auto* h = static_cast<Header*>(zero ? std::calloc(1, sizeof(Header) + bytes) : std::malloc(sizeof(Header) + bytes));
  if (h == nullptr) return nullptr;
  h->prev = nullptr;
  h->next = large_;
  if (large_ != nullptr) large_->prev = h;
  large_ = h;
  h->size = bytes;
  h->tag = kLargeTag;
  held_ += bytes;
  return h + 1;
}

void* ParseArena::allocate(std::size_t bytes, bool zero) {
  return bytes <= kSmallLimit ? allocateSmall(classOf(bytes), zero) : allocateLarge(bytes, zero);
}

void* ParseArena::Calloc(std::size_t n, std::size_t size) {
  // Guards n x size against overflow: 2^40 x 2^40 is refused here, not wrapped. A size of 0 gets a
  // class-0 block.
  if (size != 0 && n > budget_ / size) return nullptr;
  return allocate(n * size, true);
}

void* ParseArena::Realloc(void* p, std::size_t size) {
  if (p == nullptr) return allocate(size, false);
  const std::uint64_t tag = tagOf(p);
  if (tag != kLargeTag) {
    const std::size_t have = classBytes(static_cast<int>(tag));
    // Shrinking, or growing within the class, keeps the block where it is.
    if (size <= have) return p;
    void* q = allocate(size, false);
    if (q == nullptr) return nullptr;
    // The new size is larger than `have`, so the whole old class fits.
    std::memcpy(q, p, have);
    Free(p);
    return q;
  }
  Header* h = static_cast<Header*>(p) - 1;
  // Only growth is checked against the budget; shrinking always proceeds.
  if (size > h->size && (size > budget_ || held_ + (size - h->size) > budget_)) return nullptr;
  // The links and size are read before realloc, which may move or free h.
  Header* const prev = h->prev;
  Header* const next = h->next;
  const std::size_t old = h->size;
  // max(size, 1) keeps realloc from being asked for a zero-byte payload.
  auto* nh = static_cast<Header*>(std::realloc(h, sizeof(Header) + std::max<std::size_t>(size, 1)));
  if (nh == nullptr) return nullptr;
  // The links of the neighbours point at the old place.
  if (prev != nullptr) prev->next = nh;
  if (next != nullptr) next->prev = nh;
  if (large_ == h) large_ = nh;
  held_ = held_ - old + size;
  nh->size = size;
  return nh + 1;
}

void ParseArena::Free(void* p) {
  if (p == nullptr) return;
  const std::uint64_t tag = tagOf(p);
  if (tag != kLargeTag) {
    *static_cast<void**>(p) = free_[static_cast<std::size_t>(tag)];
    free_[static_cast<std::size_t>(tag)] = p;
    return;
  }
  Header* h = static_cast<Header*>(p) - 1;
  if (h->prev != nullptr) h->prev->next = h->next;
  if (h->next != nullptr) h->next->prev = h->prev;
  if (large_ == h) large_ = h->next;
  held_ -= h->size;
  std::free(h);
}

ParseArena*& CurrentArena() {
  // Per thread, so parses on different threads serve separate arenas.
  thread_local ParseArena* arena = nullptr;
  return arena;
}

std::jmp_buf*& CurrentJump() {
  thread_local std::jmp_buf* jump = nullptr;
  return jump;
}

namespace {

// Returns to the setjmp in RunInArena. No destructor on the way runs.
[[noreturn]] void abandon() { std::longjmp(*CurrentJump(), 1); }

void* memCalloc(std::size_t n, std::size_t size) {
  void* p = CurrentArena()->Calloc(n, size);
  // cmark-gfm never sees a null, because failure leaves by the jump instead.
  if (p == nullptr) abandon();
  return p;
}

void* memRealloc(void* p, std::size_t size) {
  void* q = CurrentArena()->Realloc(p, size);
  if (q == nullptr) abandon();
  return q;
}

void memFree(void* p) { CurrentArena()->Free(p); }

cmark_mem g_arena_mem = {memCalloc, memRealloc, memFree};

}  // namespace

cmark_mem* ArenaMem() { return &g_arena_mem; }

cmark_node* ParseInArena(ParseArena& arena, std::string_view text) {
  cmark_node* doc = nullptr;
  const bool parsed = RunInArena(arena, [&] {
    // The parser itself is not freed here; its memory lives in the arena and goes when the arena
    // ends.
    cmark_parser* parser = cmark_parser_new_with_mem(CMARK_OPT_DEFAULT, ArenaMem());
    cmark_parser_feed(parser, text.data(), text.size());
    doc = cmark_parser_finish(parser);
  });
  return parsed ? doc : nullptr;
}

}  // namespace vn::markdown::internal
