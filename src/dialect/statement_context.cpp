#include "dialect/statement_context.h"

namespace vn::dialect {
namespace {
thread_local const base::Context* current_context = nullptr;
thread_local ConnectionWaitContext* current_wait = nullptr;
}  // namespace

StatementContext::StatementContext(const base::Context& ctx) : previous_(current_context) {
  current_context = &ctx;
}

StatementContext::~StatementContext() { current_context = previous_; }

const base::Context* StatementContext::Current() { return current_context; }

ConnectionWaitContext::ConnectionWaitContext(const base::Context& ctx) : ctx_(ctx), previous_(current_wait) {
  current_wait = this;
}

ConnectionWaitContext::~ConnectionWaitContext() { current_wait = previous_; }

ConnectionWaitContext* ConnectionWaitContext::Current() { return current_wait; }

}  // namespace vn::dialect
