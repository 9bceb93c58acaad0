// A SQLite VFS that gathers the writes of a connection's WAL file into
// larger ones. SQLite writes each WAL frame as two small writes (its 24-byte
// header, then the page), and a system call costs several times the copy on
// the machines this runs on: a commit of a few hundred pages spent most of
// its time on the calls.
//
// It wraps the process's default VFS and changes only the WAL file's
// writes. They are held in a buffer while they continue one another, and
// handed on when they stop doing so, when the buffer is full, before any
// other operation on the file, and as soon as a commit's last frame is
// whole. The last rule makes a commit's frames reach the operating system
// before SQLite publishes the commit to other connections, whatever the
// synchronous setting; with synchronous=FULL the sync that follows makes
// them durable as before. Frames still held when the process dies belong
// to a transaction that never committed, which SQLite ignores on recovery.
//
// Thread-safety: a file is used by one connection at a time, as SQLite
// requires; registration is once per process.
#pragma once

namespace vn::dialect::internal {

// The VFS's name for sqlite3_open_v2, registered on first call (not as the
// default); null if SQLite refused it, in which case the default VFS serves.
const char* WalBufferVfs();

}  // namespace vn::dialect::internal
