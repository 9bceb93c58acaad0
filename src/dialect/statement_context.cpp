#include "dialect/statement_context.h"

namespace vn::dialect {
namespace {
thread_local const base::Context* current_context = nullptr;
}  // namespace

StatementContext::StatementContext(const base::Context& ctx) : previous_(current_context) {
  current_context = &ctx;
}

StatementContext::~StatementContext() { current_context = previous_; }

const base::Context* StatementContext::Current() { return current_context; }

}  // namespace vn::dialect
