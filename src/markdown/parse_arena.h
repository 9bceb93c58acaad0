// The memory the renderer's parses allocate from: one ParseArena per parse,
// with a byte budget, freed whole when the parse is done.
//
//   internal::ParseArena arena(internal::kParseBudget);
//   cmark_node* doc = nullptr;
//   if (internal::RunInArena(arena, [&] { doc = parse(internal::ArenaMem()); })) { ... }
//
// Small blocks come from 2 MiB slabs that the arenas of the whole process
// share through a small pool, so a busy renderer neither asks the kernel for
// fresh pages per node nor hands its pages back after every parse (on a
// virtual machine a fresh page costs microseconds, and a hostile 64 KiB
// text makes about ten megabytes of nodes).
//
// Thread-safety: one ParseArena is used by one thread at a time; the slab
// pool behind them is thread-safe.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

struct cmark_mem;
struct cmark_node;

namespace vn::markdown::internal {

// The budget of one parse. An allocation past it abandons the parse, and
// the conversion fails as too large: the parser copies a link's
// destination into every link that names its definition, so a few
// kilobytes of references could otherwise ask for gigabytes.
inline constexpr std::size_t kParseBudget = 64u << 20;

// Bytes of one slab.
inline constexpr std::size_t kSlabBytes = 2u << 20;
// Slabs the process keeps for later parses once no parse holds them
// (16 MiB); more are given back to the kernel.
inline constexpr std::size_t kPooledSlabs = 8;

class ParseArena {
 public:
  // `budget`: the most bytes of slabs and large blocks held at once.
  explicit ParseArena(std::size_t budget);
  ~ParseArena();
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;

  // calloc, realloc and free over the arena. Calloc and Realloc return
  // null when the budget would be passed or memory is short; the block
  // passed to a failed Realloc stays valid. Every block lives until Free
  // or the arena's end.
  void* Calloc(std::size_t n, std::size_t size);
  void* Realloc(void* p, std::size_t size);
  void Free(void* p);

  // Bytes held: slabs taken and large blocks.
  std::size_t held() const { return held_; }

 private:
  struct Slab;
  struct Header;

  void* allocate(std::size_t bytes, bool zero);
  void* allocateSmall(int size_class, bool zero);
  void* allocateLarge(std::size_t bytes, bool zero);

  const std::size_t budget_;
  std::size_t held_ = 0;
  std::vector<void*> slabs_;
  // The slab being carved and where its unused tail starts; `clean_` when
  // the tail is known to hold zeros (a slab fresh from the kernel).
  char* cursor_ = nullptr;
  char* limit_ = nullptr;
  bool clean_ = false;
  // Freed small blocks, per size class, linked through their payload.
  std::vector<void*> free_;
  // Large blocks, to be freed at the end.
  Header* large_ = nullptr;
};

// The arena the allocator below serves on this thread; null outside
// RunInArena.
ParseArena*& CurrentArena();

// cmark-gfm's allocator over CurrentArena(). An allocation it cannot make
// abandons the parse: it jumps back to the RunInArena that set the arena.
cmark_mem* ArenaMem();

// The jump target of the current RunInArena.
std::jmp_buf*& CurrentJump();

// Runs `work` with `arena` serving ArenaMem(); false when an allocation
// failed and the work was abandoned midway (the arena still owns what was
// allocated). `work` must call only C code (cmark-gfm) and own no object
// with a destructor: a failed allocation jumps straight back here.
template <class Work>
bool RunInArena(ParseArena& arena, Work&& work) {
  ParseArena* const outer_arena = CurrentArena();
  std::jmp_buf* const outer_jump = CurrentJump();
  std::jmp_buf env;
  CurrentArena() = &arena;
  CurrentJump() = &env;
  if (setjmp(env) != 0) {
    CurrentArena() = outer_arena;
    CurrentJump() = outer_jump;
    return false;
  }
  work();
  CurrentArena() = outer_arena;
  CurrentJump() = outer_jump;
  return true;
}

// The block and inline parse of `text` with the default options and no
// extensions, its nodes in `arena`; null when it passes the arena's budget.
cmark_node* ParseInArena(ParseArena& arena, std::string_view text);

}  // namespace vn::markdown::internal
