#include "daemon/run.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "control/control.h"
#include "control/backup.h"
#include "control/control_migrations.h"
#include "control/manager.h"
#include "daemon/shutdown.h"
#include "daemon/signals.h"
#include "daemon/storage_setup.h"
#include "http/mux.h"
#include "http/server.h"

namespace vn::daemon {
namespace {

using namespace std::chrono_literals;

// Runs a closing step on every way out of the scope that armed it. A close
// failure there cannot change how Run ends (it may already be unwinding with
// the error that matters), so it is logged, naming what failed to close.
class Closer {
 public:
  Closer(std::string_view what, std::function<void()> fn) : what_(what), fn_(std::move(fn)) {}
  ~Closer() {
    try {
      fn_();
    } catch (...) {
      base::Log("{}: {}", what_, base::FromCurrentException().what());
    }
  }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

 private:
  std::string_view what_;
  std::function<void()> fn_;
};

// The data directory may predate the daemon with a wider mode than the 0700
// it would create (a service manager's state directory is 0755, the "."
// fallback is wherever the daemon was started). The databases in it are
// private either way; the warning is about everything else that lands there.
void warnIfOthersCanRead(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    base::Log("WARNING could not check the mode of data dir {}: {}", dir, base::ErrnoText(errno));
    return;
  }
  if ((st.st_mode & (S_IROTH | S_IXOTH)) != 0) {
    base::Log("WARNING data dir {} has mode {} and is open to other users; chmod 700 it", dir,
              base::OctalMode(st.st_mode & 0777));
  }
}

}  // namespace

void Run(const Config& config) {
  Settings s = ParseSettings(config);
  if (s.control_schema) {
    std::ostream& out = config.out ? *config.out : std::cout;
    out << control::KnownSchemaVersion() << "\n";
    out.flush();
    if (!out) throw base::Error("write control schema version: short write");
    return;
  }

  try {
    base::MakeDirs(s.effective_data_dir, 0700);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "data dir");
  }
  warnIfOthersCanRead(s.effective_data_dir);

  std::unique_ptr<control::Control> control;
  try {
    control = control::Control::OpenWith(s.storage.dialect, s.effective_data_dir);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "open control db");
  }
  // Declared first among the closers, so the control database closes last.
  Closer close_control("close control db", [&] { control->Close(); });

  std::unique_ptr<control::Manager> manager = newTenantManager(s, *control);
  Closer close_manager("close tenant stores", [&] { manager->Close(); });
  applyScopeCeiling(*control, *manager, s.max_open_tenants);
  installSecretKey(s, *control, *manager);

  if (!s.backup.empty()) {
    try {
      control::Backup(*control, *manager, s.backup, s.effective_data_dir);
    } catch (const base::Error& e) {
      throw base::Wrap(e, "backup");
    }
    base::Log("backup written to {}", s.backup);
    return;
  }

  // Signals are blocked before the server starts its threads, so only the
  // catcher's thread ever sees them.
  SignalCatcher signals;

  http::Mux mux;
  http::ServerOptions options;
  options.address = s.listen;
  options.read_header_timeout = 10s;
  options.idle_timeout = 120s;
  http::Server server(options, mux.AsHandler());

  base::LogRaw(fmt::format("vigilnest {} ({}): listening on {}", config.version, config.role, s.listen));
  try {
    server.Start();
  } catch (const base::Error& e) {
    throw base::Wrap(e, "listener");
  }

  signals.Context().Cancelled()->Wait();
  gracefulShutdown(server);
}

}  // namespace vn::daemon
