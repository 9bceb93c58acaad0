#include "cmd/vigilnest/pair.h"

#include <ostream>

#include "base/error.h"
#include "base/flags.h"
#include "bootconfig/bootconfig.h"
#include "daemon/settings.h"

namespace vn::cmd {

void pairCommand(const std::vector<std::string>& args, std::ostream& out) {
  base::FlagSet set("vigilnest pair");
  set.SetOutput(out);
  bootconfig::Register(set);
  set.String("data-dir", base::EnvOr("VIGILNEST_DATA_DIR", daemon::DefaultDataDir()),
             "directory holding control.db of the box to pair");
  set.Parse(args);
  throw base::Error("pairing with the hosted service is not available in this build");
}

}  // namespace vn::cmd
