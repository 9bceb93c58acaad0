// The `pair` subcommand: links this box with the hosted service.
//
//   vigilnest pair --email you@example.com
//
// Thread-safety: runs on the main thread of a short-lived process.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace vn::cmd {

// Runs the subcommand with the arguments after "pair", printing to `out`.
// Throws base::ErrHelp for a help request and base::Error for any failure.
void pairCommand(const std::vector<std::string>& args, std::ostream& out);

}  // namespace vn::cmd
