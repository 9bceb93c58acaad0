// Documentation macros for lock discipline. GCC has no thread-safety
// analysis, so these expand to nothing; they state which mutex guards a
// member and which functions expect it held, and are checked by review.
//
//   std::mutex mu_;
//   int open_count_ VN_GUARDED_BY(mu_);
//   void EvictLocked() VN_REQUIRES(mu_);   // REQUIRES: mu_ held
#pragma once

#define VN_GUARDED_BY(mu)
#define VN_PT_GUARDED_BY(mu)
#define VN_REQUIRES(mu)
#define VN_EXCLUDES(mu)
