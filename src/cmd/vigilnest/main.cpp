// vigilnest: the monitoring, alerting and incident-response daemon.
//
// `vigilnest pair ...` runs the pairing subcommand; anything else runs the
// daemon. Exit status: 0 after a signal, a help request, --control-schema or
// --backup; 2 when the command line does not parse; 1 for every other failure.
#include <iostream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "cmd/vigilnest/pair.h"
#include "daemon/run.h"

namespace {

int runPair(const std::vector<std::string>& args) {
  try {
    vn::cmd::pairCommand(args, std::cout);
    return 0;
  } catch (const vn::base::Error& e) {
    if (e.Is(vn::base::ErrHelp)) return 0;
    vn::base::LogRaw(std::string("vigilnest pair: ") + e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "pair") return runPair({args.begin() + 1, args.end()});
  return vn::daemon::RunMain({.version = "api-1.1.0", .role = std::string(vn::daemon::kRoleSelfHost), .args = args});
}
