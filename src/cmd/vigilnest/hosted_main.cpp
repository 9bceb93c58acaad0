// vigilnest-hosted: the daemon in the hosted deployment's role, with mobile
// push, the device registry and the receiving side of the relay (hosted.h).
// Exit status as vigilnest's daemon: 0 after a signal, a help request,
// --control-schema or --backup; 2 when the command line does not parse; 1
// for every other failure.
#include <string>
#include <vector>

#include "cmd/vigilnest/hosted.h"
#include "daemon/run.h"

int main(int argc, char** argv) {
  return vn::daemon::RunMain({.version = "api-1.1.0",
                              .role = std::string(vn::daemon::kRoleHosted),
                              .args = std::vector<std::string>(argv + 1, argv + argc)},
                             vn::cmd::HostedOptions());
}
