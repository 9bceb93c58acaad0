#include "dialect/sqlite_wal_buffer_internal.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vn::dialect::internal {
namespace {

// Some 31 frames of 4 KiB pages a write. Taken per transaction and given
// back at its commit, so an idle store holds none.
constexpr int kBufferBytes = 128 << 10;
// The size of a WAL frame's header; SQLite writes nothing else that small
// to a WAL file (its own header is 32 bytes, pages at least 512).
constexpr int kFrameHeaderBytes = 24;

sqlite3_vfs* root_vfs = nullptr;

struct WalFile {
  sqlite3_file base;  // first: SQLite sees this struct as a sqlite3_file
  sqlite3_file* real;
  unsigned char* buffer = nullptr;
  int held = 0;                 // bytes in buffer
  sqlite3_int64 start = 0;      // the file offset of buffer[0]
  sqlite3_int64 next = -1;      // where a write continuing the last one starts; -1: unknown
  bool commit_page_next = false;  // the last write was a commit frame's header
};

// The wrapped file sits after WalFile in the memory SQLite allocates.
constexpr std::size_t kRealOffset =
    (sizeof(WalFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

WalFile* Wal(sqlite3_file* f) { return reinterpret_cast<WalFile*>(f); }
const sqlite3_io_methods& Real(const WalFile* w) { return *w->real->pMethods; }

int flush(WalFile* w) {
  if (w->held == 0) return SQLITE_OK;
  const int held = std::exchange(w->held, 0);
  return Real(w).xWrite(w->real, w->buffer, held, w->start);
}

// At a transaction's end: nothing is held between transactions.
int flushAndRelease(WalFile* w) {
  const int rc = flush(w);
  std::free(std::exchange(w->buffer, nullptr));
  return rc;
}

std::uint32_t bigEndian32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Holds the write, or hands it on after what is held when it does not
// continue the last one (the WAL's header at a restart, a frame header
// rewritten with new checksums, frames another connection wrote since).
int hold(WalFile* w, const void* data, int n, sqlite3_int64 offset) {
  const bool continues = offset == w->next;
  w->next = offset + n;
  if (!continues || n > kBufferBytes) {
    int rc = flush(w);
    return rc != SQLITE_OK ? rc : Real(w).xWrite(w->real, data, n, offset);
  }
  if (w->held + n > kBufferBytes) {
    if (int rc = flush(w); rc != SQLITE_OK) return rc;
  }
  if (w->buffer == nullptr) {
    w->buffer = static_cast<unsigned char*>(std::malloc(kBufferBytes));
    if (w->buffer == nullptr) return Real(w).xWrite(w->real, data, n, offset);
  }
  if (w->held == 0) w->start = offset;
  std::memcpy(w->buffer + w->held, data, static_cast<std::size_t>(n));
  w->held += n;
  return SQLITE_OK;
}

int walWrite(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
  WalFile* w = Wal(f);
  if (int rc = hold(w, data, n, offset); rc != SQLITE_OK) {
    w->commit_page_next = false;
    return rc;
  }
  if (n == kFrameHeaderBytes) {
    // A commit frame's header carries the database's size in pages;
    // every other frame's carries zero.
    w->commit_page_next = bigEndian32(static_cast<const unsigned char*>(data) + 4) != 0;
    return SQLITE_OK;
  }
  // The commit's last page: out before SQLite shows the commit to others.
  if (std::exchange(w->commit_page_next, false)) return flushAndRelease(w);
  return SQLITE_OK;
}

int walClose(sqlite3_file* f) {
  WalFile* w = Wal(f);
  const int flushed = flushAndRelease(w);
  const int closed = Real(w).xClose(w->real);
  return flushed != SQLITE_OK ? flushed : closed;
}

int walRead(sqlite3_file* f, void* data, int n, sqlite3_int64 offset) {
  WalFile* w = Wal(f);
  if (int rc = flush(w); rc != SQLITE_OK) return rc;
  return Real(w).xRead(w->real, data, n, offset);
}

int walTruncate(sqlite3_file* f, sqlite3_int64 size) {
  WalFile* w = Wal(f);
  if (int rc = flush(w); rc != SQLITE_OK) return rc;
  w->next = -1;
  return Real(w).xTruncate(w->real, size);
}

int walSync(sqlite3_file* f, int flags) {
  WalFile* w = Wal(f);
  if (int rc = flushAndRelease(w); rc != SQLITE_OK) return rc;
  return Real(w).xSync(w->real, flags);
}

int walFileSize(sqlite3_file* f, sqlite3_int64* size) {
  WalFile* w = Wal(f);
  if (int rc = flush(w); rc != SQLITE_OK) return rc;
  return Real(w).xFileSize(w->real, size);
}

int walLock(sqlite3_file* f, int lock) { return Real(Wal(f)).xLock(Wal(f)->real, lock); }
int walUnlock(sqlite3_file* f, int lock) { return Real(Wal(f)).xUnlock(Wal(f)->real, lock); }
int walCheckReservedLock(sqlite3_file* f, int* out) {
  return Real(Wal(f)).xCheckReservedLock(Wal(f)->real, out);
}

int walFileControl(sqlite3_file* f, int op, void* arg) {
  WalFile* w = Wal(f);
  if (int rc = flush(w); rc != SQLITE_OK) return rc;
  return Real(w).xFileControl(w->real, op, arg);
}

int walSectorSize(sqlite3_file* f) { return Real(Wal(f)).xSectorSize(Wal(f)->real); }
int walDeviceCharacteristics(sqlite3_file* f) { return Real(Wal(f)).xDeviceCharacteristics(Wal(f)->real); }

// Version 1: SQLite keeps shared memory on the database file, never on its
// WAL, and maps only the database file, so a WAL needs none of the later
// methods.
const sqlite3_io_methods kWalMethods = {
    .iVersion = 1,
    .xClose = walClose,
    .xRead = walRead,
    .xWrite = walWrite,
    .xTruncate = walTruncate,
    .xSync = walSync,
    .xFileSize = walFileSize,
    .xLock = walLock,
    .xUnlock = walUnlock,
    .xCheckReservedLock = walCheckReservedLock,
    .xFileControl = walFileControl,
    .xSectorSize = walSectorSize,
    .xDeviceCharacteristics = walDeviceCharacteristics,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

int openFile(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  // Every file but a WAL is the default VFS's own, methods and all.
  if ((flags & SQLITE_OPEN_WAL) == 0) return root_vfs->xOpen(root_vfs, name, file, flags, out_flags);
  auto* real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  WalFile* w = new (file) WalFile{.base = {nullptr}, .real = real};
  real->pMethods = nullptr;
  const int rc = root_vfs->xOpen(root_vfs, name, real, flags, out_flags);
  // SQLite closes a file whose methods are set even when opening failed.
  w->base.pMethods = real->pMethods != nullptr ? &kWalMethods : nullptr;
  return rc;
}

}  // namespace

const char* WalBufferVfs() {
  static const char* const name = []() -> const char* {
    root_vfs = sqlite3_vfs_find(nullptr);
    if (root_vfs == nullptr) return nullptr;
    static sqlite3_vfs vfs = *root_vfs;
    vfs.pNext = nullptr;
    vfs.zName = "vn-wal-buffer";
    vfs.szOsFile = static_cast<int>(kRealOffset) + root_vfs->szOsFile;
    vfs.xOpen = openFile;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
  }();
  return name;
}

}  // namespace vn::dialect::internal
