/*
 * Implements `vigilnest pair`. It parses the flags, resolves and guards the data directory, opens
 * the control database, and then takes one of two branches. In seat mode it issues an unbound or
 * email-bound seat code. Otherwise it makes sure the account and membership exist, sets the
 * display name and issues a pairing code. Both branches print the code through printCode, with a
 * join code when the tenant has a hosted counterpart. A "-" password is read before any storage is
 * touched, and the scoped Closer closes the database on every exit path.
 */
#include "cmd/vigilnest/pair.h"

#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/random.h"
#include "bootconfig/bootconfig.h"
#include "cmd/vigilnest/pair_internal.h"
#include "control/control.h"
#include "control/pairings.h"
#include "daemon/settings.h"
#include "dialect/dialect.h"
#include "joincode/joincode.h"
#include "valid/record.h"

namespace vn::cmd {
namespace {

// The dialect and directory of the control database, carried from resolveStorage to
// Control::OpenWith.
struct Resolved {
  std::shared_ptr<const dialect::Dialect> dialect;
  std::string dir;
};

// The storage the subcommand may open, after the guards.
Resolved resolveStorage(const bootconfig::Flags& boot, const base::FlagSet& flags, const std::string& data_dir,
                        std::ostream& out) {
  // The source is printed so the operator can see which setting chose the directory.
  const std::string source = classifyDataDir(flags, data_dir);
  out << "data-dir: " << data_dir << " (from " << source << ")\n";
  guardUnreadableDataDir(data_dir);
  bootconfig::Storage storage = boot.resolve(data_dir, source, /*must_agree=*/true);
  // An empty dir from resolve is refused outright, because the printed data-dir could not be tied
  // to the database actually written.
  if (storage.dir.empty()) {
    throw base::Error(
        "pair: postgres has no data directory; this command cannot guarantee that the directory printed is the "
        "database written; use the running control plane's pairing flow");
  }
  // This runs after resolve. Unless the directory came from --data-dir, it refuses a directory
  // with no control.db, or one the profile snippet does not name.
  guardUnservedDataDir(data_dir, source, kProfileSnippet);
  return {std::move(storage.dialect), std::move(storage.dir)};
}

// An explicit tenant must exist. Otherwise a lone tenant is chosen, and zero or several are
// errors. For example, with two tenants the error ends "pass --tenant:" followed by one "  id
// name" line for each.
std::string tenantFor(control::Control& control, const std::string& wanted) {
  if (!wanted.empty()) {
    if (!control.Tenant(wanted)) throw base::Error("no tenant " + base::Quote(wanted) + " on this box");
    return wanted;
  }
  std::vector<control::Tenant> tenants;
  try {
    tenants = control.Tenants();
  } catch (const base::Error& e) {
    throw base::Wrap(e, "list tenants");
  }
  if (tenants.empty()) {
    throw base::Error(
        "this box has no tenants yet; create one before pairing\nsign up on this box (POST /v1/signup), then create "
        "a tenant (POST /v1/tenants), then re-run");
  }
  if (tenants.size() == 1) return tenants.front().ID;
  std::string list;
  for (const control::Tenant& t : tenants) list += "\n  " + t.ID + "  " + t.Name;
  throw base::Error("this box holds " + std::to_string(tenants.size()) + " tenants; pass --tenant:" + list);
}

std::string generatePassword() {
  try {
    return base::RandomHex(12);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "generate password");
  }
}

// The account of `email`, created (with `password`, or a generated one that
// is printed) when there is none. Answers it and whether it was created.
std::pair<control::Account, bool> accountFor(control::Control& control, const std::string& email,
                                             std::string password, std::int64_t now, std::ostream& out) {
  // An existing account is returned as is: the given password is ignored and nothing is printed.
  if (std::optional<control::Account> existing = control.AccountByEmail(email)) return {*existing, false};
  const bool generated = password.empty();
  if (generated) password = generatePassword();
  control::Account account;
  try {
    account = control.CreateAccount(email, password, now);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "create account");
  }
  // Only a generated password is printed, and only once. A password the operator supplied is never
  // echoed.
  if (generated) {
    out << "generated a password for " << email << " \xE2\x80\x94 it is shown once and is needed to add a\nsecond device:\n\n    "
        << password << "\n\n";
  }
  return {account, true};
}

void printCode(std::ostream& out, control::Control& control, const std::string& who, const std::string& tenant_id,
               const std::string& code, bool seat, const std::string& lifetime) {
  // The combined join code is printed only when the tenant has a hosted counterpart. Otherwise
  // just the plain code is shown.
  std::optional<control::HostedCounterpart> hosted = control.HostedCounterpart(tenant_id);
  if (hosted) {
    try {
      const std::string join = joincode::Encode({hosted->BoxURL, hosted->TenantID, code, seat});
      out << "join code for " << who << " (valid " << lifetime << ") \xE2\x80\x94 send them this one string:\n\n    "
          << join << "\n\n";
    } catch (const base::Error& e) {
      // A join-code encoding failure is reported but not fatal, since the plain code and fields
      // below still work.
      out << "could not build a join code (" << e.what() << "); the three fields below still work\n\n";
    }
  }
  out << "pairing code for " << who << " on tenant " << tenant_id << " (valid " << lifetime << "):\n\n    " << code
      << "\n\n";
  if (hosted) {
    out << "To enter it by hand instead, they also need this box's URL (" << hosted->BoxURL << ") and the\n"
        << joincode::kHostedServiceDomain << " project id (" << hosted->TenantID << ").\n\n";
  }
  out << "It is one-shot and is not stored \xE2\x80\x94 reissue rather than look it up.\n";
}

void seatCommand(control::Control& control, const std::string& wanted_tenant, const std::string& email,
                 const std::string& role, base::Duration ttl, std::ostream& out) {
  const std::string tenant_id = tenantFor(control, wanted_tenant);
  // The ttl is truncated to whole seconds, so --ttl 90m gives 5400. A zero or negative ttl falls
  // back to kPairingCodeLife.
  std::int64_t lifetime = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  if (ttl <= base::Duration::zero()) lifetime = control::kPairingCodeLife;
  std::string code;
  try {
    code = control.CreateSeatPairing(tenant_id, email, control::Role(role), lifetime, base::UnixSeconds(base::WallClock()()));
  } catch (const base::Error& e) {
    throw base::Wrap(e, "create seat");
  }
  // An empty email issues a seat anyone holding the code can redeem.
  const std::string who = email.empty() ? "anyone holding it" : email;
  const std::string valid = base::FormatDuration(std::chrono::seconds(lifetime));
  out << "seat on tenant " << tenant_id << " at role " << role << ", for " << who << " (valid " << valid << ")\n\n";
  printCode(out, control, who, tenant_id, code, true, valid);
  out << "Redeeming it creates their account on this box, with a password they choose.\n";
}

// The password given as "-": one line of standard input, not echoed when
// it comes from a terminal.
std::string readPassword() {
  // Echo is turned off only when standard input is a terminal and its settings could be read. The
  // settings are restored after the line is read.
  const bool tty = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (tty && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  // A successfully read empty line returns an empty password, which later leads accountFor to
  // generate one.
  if (!got && line.empty()) throw base::Error("--password -: nothing to read on standard input");
  // A trailing carriage return is stripped, so CRLF input gives the same password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

void pairCommand(const std::vector<std::string>& args, std::ostream& out) {
  base::FlagSet set("vigilnest pair");
  // Help and usage text go to `out`, not straight to the terminal.
  set.SetOutput(out);
  bootconfig::Flags boot = bootconfig::Register(set);
  std::string* data_dir = set.String("data-dir", base::EnvOr("VIGILNEST_DATA_DIR", daemon::DefaultDataDir()),
                                     "directory holding control.db \xE2\x80\x94 the same one the daemon serves");
  std::string* email = set.String("email", "", "the box account to pair (created if it does not exist)");
  std::string* tenant = set.String("tenant", "", "the tenant to pair into; optional when this box holds exactly one");
  std::string* name =
      set.String("name", "", "the persona this box shows for the account in ladders, schedules, and audit");
  std::string* password = set.String(
      "password", "",
      "password for a newly created account (8-72 bytes); one is generated and printed if omitted; - reads it "
      "from standard input, which keeps it out of process lists and shell history");
  std::string* role =
      set.String("role", "member", "role for a newly created membership: owner, admin, member, responder, or viewer");
  bool* seat = set.Bool("seat", false,
                        "issue a code for a seat rather than an account: whoever redeems it brings or creates their "
                        "own account, and none is made here");
  base::Duration* ttl =
      set.DurationFlag("ttl", std::chrono::hours(1), "how long the code stays redeemable, up to 7 days (seats only)");
  set.Parse(args);

  if (email->empty() && !*seat) throw base::Error("--email is required, or pass --seat to issue an unbound one");
  // The password is read before storage is opened, and only outside seat mode, which never uses
  // it.
  if (!*seat && *password == "-") *password = readPassword();

  Resolved storage = resolveStorage(boot, set, *data_dir, out);
  std::unique_ptr<control::Control> control;
  try {
    control = control::Control::OpenWith(storage.dialect, storage.dir);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "open control db");
  }
  // This closes the database on every return and throw. An error from Close is swallowed so it
  // cannot replace the run's own error.
  struct Closer {
    control::Control& c;
    ~Closer() {
      try {
        c.Close();
      } catch (...) {
        // The run's own outcome is what the operator needs to see.
      }
    }
  } closer{*control};

  // Seat mode returns here, so --name and --password take no effect in it.
  if (*seat) return seatCommand(*control, *tenant, *email, *role, *ttl, out);

  const std::string tenant_id = tenantFor(*control, *tenant);
  if (!password->empty()) {
    // Only a supplied password is checked. A 5-byte "short" fails bytelen=8-72, and a generated
    // one skips this check.
    if (std::optional<valid::FieldError> bad = valid::Var("password", *password, "bytelen=8-72")) {
      throw base::Error("-password: " + bad->message);
    }
  }
  // One timestamp is shared by the account, the membership and the pairing code.
  const std::int64_t now = base::UnixSeconds(base::WallClock()());
  auto [account, created] = accountFor(*control, *email, *password, now, out);
  // An existing membership keeps its role, so --role applies only to a new membership.
  if (!control->Membership(account.ID, tenant_id)) {
    try {
      control->AddMembership(account.ID, tenant_id, control::Role(*role), now);
    } catch (const base::Error& e) {
      throw base::Wrap(e, "add membership");
    }
  }
  if (!name->empty()) {
    try {
      control->SetDisplayName(account.ID, *name);
    } catch (const base::Error& e) {
      throw base::Wrap(e, "set display name");
    }
  }
  std::string code;
  try {
    code = control->CreatePairing(tenant_id, account.ID, now);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "create pairing");
  }
  // This line is printed only after the pairing code was created.
  if (created) out << "created box account " << *email << " (" << account.ID << ")\n";
  // Non-seat codes always last kPairingCodeLife, and --ttl is not consulted here.
  printCode(out, *control, *email, tenant_id, code, false,
            base::FormatDuration(std::chrono::seconds(control::kPairingCodeLife)));
}

}  // namespace vn::cmd
