// vigilnest-hosted: the daemon in the hosted deployment's role, with mobile
// push, the device registry and the receiving side of the relay (hosted.h).
// Exit status as vigilnest's daemon: 0 after a signal, a help request,
// --control-schema or --backup; 2 when the command line does not parse; 1
// for every other failure.
#include <exception>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "cmd/vigilnest/hosted.h"
#include "daemon/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    vn::daemon::Run({.version = "api-1.1.0", .role = std::string(vn::daemon::kRoleHosted), .args = args},
                    vn::cmd::HostedOptions());
    return 0;
  } catch (const vn::base::Error& e) {
    if (e.Is(vn::base::ErrHelp)) return 0;
    if (e.Is(vn::daemon::ErrFlags)) return 2;
    vn::base::Log("{}", e.what());
    return 1;
  } catch (const std::exception& e) {
    vn::base::Log("{}", e.what());
    return 1;
  }
}
