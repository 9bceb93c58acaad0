// Pairing a box with the hosted service, on the real binary: the `pair`
// subcommand's output byte for byte, the pairing routes, and a loopback
// stand-in of the hosted service that receives the relayed alerts and the
// heartbeat, checks their signatures, and recomputes the relay proof of a
// pairing receipt.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "e2e/daemon_process.h"
#include "e2e/ingest_daemon.h"
#include "egress/client.h"
#include "testing/eventually.h"
#include "testing/stub_server.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kWait = std::chrono::seconds(30);
// The same secret configured through PUT /v1/relay and used by the test to recompute signatures
// and the pairing proof.
constexpr char kRelaySecret[] = "5f54cc30278b0ca682f63b2ea57a40c3";
// The hosted service's side of the proof, written out here as that side
// holds it: 25 bytes ending in a line feed.
constexpr char kProofLabel[] = "vigilnest pair-verify v1\n";

// The binary run to its end with `input` on standard input.
RunResult RunWithInput(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       const std::string& input) {
  // The child's output goes to temporary files rather than pipes, so the parent can write all of
  // the input and then wait without reading at the same time; mkstemp replaces the Xs in place.
  char out_path[] = "/tmp/vn-pair-out-XXXXXX";
  char err_path[] = "/tmp/vn-pair-err-XXXXXX";
  const int out_fd = ::mkstemp(out_path);
  const int err_fd = ::mkstemp(err_path);
  int in[2];
  // A failed setup is reported as status -1 with the reason in the error output, and no child is
  // started.
  if (out_fd < 0 || err_fd < 0 || ::pipe(in) != 0) return {-1, "", "cannot set up the run"};
  std::vector<std::string> env_strings;
  // Copies the inherited environment except names that env overrides, then appends the overrides,
  // so each name appears once; for example, HOME from env replaces the inherited HOME.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    if (!env.count(kv.substr(0, kv.find('=')))) env_strings.push_back(kv);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // The c_str pointers stay valid because args and env_strings live until the call returns;
  // argv[0] is the binary path itself.
  std::vector<char*> argv{const_cast<char*>(kDaemonBinary)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& kv : env_strings) envp.push_back(kv.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  // In the child: standard input from the pipe, output and errors to the files; the child closes
  // its copy of the write end, so closing it in the parent gives end-of-file; 127 if exec fails.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::close(in[1]);
    ::execve(kDaemonBinary, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  // The whole input is written at once and the write end closed, so a subcommand that reads
  // standard input sees end-of-file after it.
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  // The files are read only after the child has exited, so they hold all of its output.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Reads a file whole and removes it, so no temporary file outlives the run.
  auto slurp = [](const char* path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    ::unlink(path);
    return ss.str();
  };
  ::close(out_fd);
  ::close(err_fd);
  // A normal exit gives its status; death by a signal gives 128 plus the signal number, for
  // example 137 for SIGKILL (9).
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(out_path), slurp(err_path)};
}

// A daemon that may relay to loopback, every loop ticking each second, and
// the stand-in of the hosted service.
class Pairing : public IngestDaemon {
 protected:
  Pairing() { extra_args_ = {"--unsafe-loopback-webhooks", "--tick-interval", "1s"}; }

  // Runs `vigilnest pair` with a home of its own and no data directory in
  // the environment.
  RunResult Pair(std::vector<std::string> args, const std::string& input = "") {
    // "pair" becomes the subcommand, ahead of the test's flags.
    args.insert(args.begin(), "pair");
    // HOME points into scratch space so the default data directory is predictable, and
    // VIGILNEST_DATA_DIR is emptied so only a flag or that default picks the directory.
    return RunWithInput(args, {{"HOME", Scratch().Str() + "/home"}, {"VIGILNEST_DATA_DIR", ""}}, input);
  }

  // The requests the stand-in received at `target`.
  std::vector<testing::StubRequest> At(const std::string& target) {
    // Matches the target exactly, so "/relay/" does not include requests to "/relay/heartbeat".
    std::vector<testing::StubRequest> out;
    for (const testing::StubRequest& r : hosted_.Requests()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }
  // Recomputes the signature from the secret, the body and the timestamp header read as an
  // integer; the ASSERT on an empty timestamp ends only this helper, not the calling test.
  static void ExpectSigned(const testing::StubRequest& r) {
    const std::string ts(r.headers.Get("X-Vigilnest-Timestamp").value_or(""));
    ASSERT_FALSE(ts.empty());
    EXPECT_EQ(r.headers.Get("X-Vigilnest-Signature").value_or(""), egress::Sign(kRelaySecret, r.body, std::stoll(ts)));
  }

  testing::StubServer hosted_;
};

TEST_P(Pairing, TheRelayCarriesAlertsAndHeartbeatsToTheHostedService) {
  // The relay URL ends in a slash, so alerts arrive at /relay/ and heartbeats at /relay/heartbeat.
  const std::string put = Send("PUT", "/v1/relay",
                               R"({"relay_url":")" + hosted_.URL() + R"(/relay/","relay_secret":")" + kRelaySecret +
                                   R"(","hosted_tenant_id":"a1b2","box_public_url":"https://box.example"})",
                               key_);
  ASSERT_THAT(put, StartsWith("HTTP/1.1 200")) << put;
  const std::string relay = Send("GET", "/v1/relay", "", key_);
  EXPECT_THAT(ReplyBody(relay), StartsWith(R"({"configured":true,"relay_url":")" + hosted_.URL() + "/relay/"));
  EXPECT_THAT(ReplyBody(relay), HasSubstr(R"("enabled":true,"failing":false,"projects":[{"project":"web",)"));

  // The reserved row belongs to the relay.
  const std::string rows = Send("GET", "/v1/projects/web/integrations", "", key_);
  // The first ID in the integration list is taken to be the relay's row.
  const std::string relay_id = CaptureInBody(rows, R"re("id":"([0-9a-f]{32})")re");
  // The relay's row cannot be deleted through the integrations route.
  EXPECT_THAT(Send("DELETE", "/v1/projects/web/integrations/" + relay_id, "", key_),
              HasSubstr(R"({"error":"managed by /v1/relay"})"));
  // A new webhook is refused when it takes the name the relay uses.
  EXPECT_THAT(Send("POST", "/v1/projects/web/integrations",
                   R"({"type":"webhook","name":"VIGILNEST.COM RELAY","url":"https://x.example/"})", key_),
              HasSubstr(R"(["name is reserved for the relay"])"));

  // Polls every 50 ms until a heartbeat arrives or kWait runs out.
  ASSERT_TRUE(vn::testing::Eventually([&] { return !At("/relay/heartbeat").empty(); }, kWait, std::chrono::milliseconds(50))) << daemon_->Stderr();
  const testing::StubRequest beat = At("/relay/heartbeat").front();
  EXPECT_EQ(beat.method, "POST");
  EXPECT_EQ(beat.body, R"({"version":"api-1.1.0"})");
  ExpectSigned(beat);

  // A rule matching level 400 and above; the level-500 event ingested next crosses it and opens an
  // alert, which is relayed.
  ASSERT_THAT(Send("POST", "/v1/projects/web/rules", R"({"name":"errors","match":{"min_level":400}})", key_),
              StartsWith("HTTP/1.1 201"));
  ASSERT_THAT(Ingest(R"({"message":"disk full","level":500})"), StartsWith("HTTP/1.1 2"));
  ASSERT_TRUE(vn::testing::Eventually([&] { return !At("/relay/").empty(); }, kWait, std::chrono::milliseconds(50))) << daemon_->Stderr();
  const testing::StubRequest sent = At("/relay/").front();
  EXPECT_THAT(sent.body, HasSubstr(R"("event":"alert.opened")"));
  ExpectSigned(sent);
  // The first 24-hex-digit id in /v1/me is the owner's account ID, the one expected in the relay
  // audience.
  const std::string owner = CaptureInBody(Send("GET", "/v1/me", "", session_), R"re("id":"([0-9a-f]{24})")re");
  ASSERT_FALSE(owner.empty());
  // The relayed alert names its audience, and here that is the owner alone.
  const base::JsonValue body = base::ParseJSONDocument(sent.body);
  ASSERT_NE(body.Find("relay_audience"), nullptr) << sent.body;
  ASSERT_EQ(body.Find("relay_audience")->Items().size(), 1u);
  EXPECT_EQ(body.Find("relay_audience")->Items()[0].Text(), owner);

  // A seat minted over the API carries a join code; its redemption answers
  // a key and a receipt, which the hosted service turns into the proof.
  const std::string seat = Send("POST", "/v1/pair/codes", "{}", key_);
  ASSERT_THAT(seat, StartsWith("HTTP/1.1 201")) << seat;
  EXPECT_THAT(ReplyBody(seat), HasSubstr(R"("join_code":"vnj_)"));
  // The 48-hex-digit pairing code; the join code beside it begins with vnj_, so the pattern cannot
  // match it.
  const std::string code = CaptureInBody(seat, R"re("code":"([0-9a-f]{48})")re");
  // Redemption needs no credential; the email and password given create the new account, and the
  // reply carries its API key.
  const std::string paired = Send(
      "POST", "/v1/pair", R"({"code":")" + code + R"(","email":"phone@example.com","password":"long-password"})", "");
  ASSERT_THAT(paired, StartsWith("HTTP/1.1 200")) << paired;
  const std::string api_key = CaptureInBody(paired, R"re("api_key":"(vnk_[0-9a-f]{16}_[0-9a-f]{48})")re");
  EXPECT_FALSE(api_key.empty()) << paired;
  // The key minted by the redemption works on an authenticated route.
  EXPECT_THAT(Send("GET", "/v1/relay", "", api_key), StartsWith("HTTP/1.1 200"));
  // The code works once: a second redemption finds nothing.
  EXPECT_THAT(Send("POST", "/v1/pair", R"({"code":")" + code + "\"}", ""),
              HasSubstr(R"({"error":"unknown or expired pairing code"})"));
  // A code of the wrong length fails the length check before any lookup.
  EXPECT_THAT(Send("POST", "/v1/pair", R"({"code":"abc"})", ""), HasSubstr(R"(code fails \"len\" (48))"));

  const std::string receipt = CaptureInBody(paired, R"re("receipt":"([0-9a-f]{48})")re");
  const std::string verified = Send("GET", "/v1/pair/verify?receipt=" + receipt, "", "");
  ASSERT_THAT(verified, StartsWith("HTTP/1.1 200")) << verified;
  // The proof is the hex HMAC-SHA256 of the secret over the label followed by the receipt: 32
  // bytes, hence 64 hex digits.
  EXPECT_EQ(CaptureInBody(verified, R"re("relay_proof":"([0-9a-f]{64})")re"),
            base::HexEncode(base::HmacSha256(kRelaySecret, std::string(kProofLabel) + receipt)));
  // A receipt can be verified once only.
  EXPECT_THAT(Send("GET", "/v1/pair/verify?receipt=" + receipt, "", ""),
              HasSubstr(R"({"error":"unknown or expired receipt"})"));

  // The heartbeat carries the version and nothing else, every time.
  ASSERT_TRUE(vn::testing::Eventually([&] { return At("/relay/heartbeat").size() >= 2; }, kWait, std::chrono::milliseconds(50)));
  for (const testing::StubRequest& r : At("/relay/heartbeat")) EXPECT_EQ(r.body, R"({"version":"api-1.1.0"})");
}

TEST_P(Pairing, TheSubcommandPrintsACodeThatPairs) {
  // On postgres the subcommand still prints the data-dir line, then refuses with status 1, because
  // the directory does not name the database it would write.
  if (IsPostgres()) {
    // The subcommand writes only a control database it can name by its
    // directory.
    const RunResult refused = Pair({"--data-dir", data_, "--email", "a@b.c"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "data-dir: " + data_ + " (from --data-dir)\n");
    EXPECT_THAT(refused.err, HasSubstr("vigilnest pair: pair: postgres has no data directory; this command cannot "
                                       "guarantee that the directory printed is the database written"));
    return;
  }
  const RunResult first = Pair({"--data-dir", data_, "--email", "a@b.c"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // Capture groups 1 to 3 are the generated password (24 hex digits), the new account's ID (24)
  // and the pairing code (48), in the order they are printed.
  const std::regex shape(
      "data-dir: " + data_ +
      " \\(from --data-dir\\)\n"
      "generated a password for a@b\\.c \xE2\x80\x94 it is shown once and is needed to add a\nsecond device:\n\n"
      "    ([0-9a-f]{24})\n\n"
      "created box account a@b\\.c \\(([0-9a-f]{24})\\)\n"
      "pairing code for a@b\\.c on tenant " + tid_ + " \\(valid 1h0m0s\\):\n\n"
      "    ([0-9a-f]{48})\n\n"
      "It is one-shot and is not stored \xE2\x80\x94 reissue rather than look it up\\.\n");
  std::smatch m;
  // regex_match must match the whole output, so any extra line fails the test.
  ASSERT_TRUE(std::regex_match(first.out, m, shape)) << first.out;
  const std::string password = m[1], account = m[2], code = m[3];

  const std::string paired = Send("POST", "/v1/pair", R"({"code":")" + code + "\"}", "");
  ASSERT_THAT(paired, StartsWith("HTTP/1.1 200")) << paired;
  EXPECT_EQ(CaptureInBody(paired, R"re("box_account_id":"([0-9a-f]{24})")re"), account);
  // The printed password is the account's real password.
  EXPECT_THAT(Send("POST", "/v1/login", R"({"email":"a@b.c","password":")" + password + "\"}", ""),
              StartsWith("HTTP/1.1 200"));

  // Again: the account is there, so no password and no creation line.
  const RunResult second = Pair({"--data-dir", data_, "--email", "a@b.c"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.out, StartsWith("data-dir: " + data_ + " (from --data-dir)\npairing code for a@b.c on tenant "));
  EXPECT_THAT(second.out, Not(HasSubstr("generated a password")));

  // A password from standard input is used and never printed.
  const RunResult piped = Pair({"--data-dir", data_, "--email", "c@d.e", "--password", "-"}, "piped-secret-1\n");
  // With "-" the password is read from standard input; the login below succeeds without the
  // trailing line feed, so the line feed is not part of the password.
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_THAT(piped.out, Not(HasSubstr("piped-secret-1")));
  EXPECT_THAT(piped.out, HasSubstr("created box account c@d.e ("));
  EXPECT_THAT(Send("POST", "/v1/login", R"({"email":"c@d.e","password":"piped-secret-1"})", ""),
              StartsWith("HTTP/1.1 200"));
  // "short" is 5 bytes, below the minimum of 8, so the run exits 1.
  const RunResult shortpw = Pair({"--data-dir", data_, "--email", "a@b.c", "--password", "-"}, "short\n");
  EXPECT_EQ(shortpw.status, 1);
  EXPECT_THAT(shortpw.err, HasSubstr("vigilnest pair: -password: password must be between 8 and 72 bytes\n"));

  // A seat, with the hosted counterpart recorded: the join code comes first
  // and the by-hand block follows the code.
  ASSERT_THAT(Send("PUT", "/v1/relay",
                   R"({"relay_url":")" + hosted_.URL() + R"(/r","relay_secret":")" + kRelaySecret +
                       R"(","hosted_tenant_id":"a1b2","box_public_url":"https://box.example"})",
                   key_),
              StartsWith("HTTP/1.1 200"));
  // --ttl 0 gives the one-hour lifetime printed below; the by-hand block uses the box URL and
  // hosted ID recorded by the PUT just above.
  const RunResult seat = Pair({"--data-dir", data_, "--seat", "--ttl", "0"});
  ASSERT_EQ(seat.status, 0) << seat.err;
  const std::regex seat_shape(
      "data-dir: " + data_ +
      " \\(from --data-dir\\)\n"
      "seat on tenant " + tid_ + " at role member, for anyone holding it \\(valid 1h0m0s\\)\n\n"
      "join code for anyone holding it \\(valid 1h0m0s\\) \xE2\x80\x94 send them this one string:\n\n"
      "    vnj_[A-Za-z0-9_-]+\n\n"
      "pairing code for anyone holding it on tenant " + tid_ + " \\(valid 1h0m0s\\):\n\n"
      "    [0-9a-f]{48}\n\n"
      "To enter it by hand instead, they also need this box's URL \\(https://box\\.example\\) and the\n"
      "vigilnest\\.com project id \\(a1b2\\)\\.\n\n"
      "It is one-shot and is not stored \xE2\x80\x94 reissue rather than look it up\\.\n"
      "Redeeming it creates their account on this box, with a password they choose\\.\n");
  EXPECT_TRUE(std::regex_match(seat.out, seat_shape)) << seat.out;
  // 169 hours is one hour over the 7-day (168-hour) cap.
  const RunResult long_seat = Pair({"--data-dir", data_, "--seat", "--ttl", "169h"});
  EXPECT_EQ(long_seat.status, 1);
  EXPECT_THAT(long_seat.err,
              HasSubstr("vigilnest pair: create seat: control: pairing code lifetime is capped at 7 days\n"));
}

TEST_P(Pairing, TheSubcommandRefusesWhatItCannotDo) {
  // Every refusal here happens before any storage is read, so one engine is enough.
  if (IsPostgres()) GTEST_SKIP() << "the refusals read no storage";
  // With neither --email nor --seat the run fails before printing the data-dir line.
  const RunResult bare = Pair({});
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.out, "");
  EXPECT_THAT(bare.err, HasSubstr("vigilnest pair: --email is required, or pass --seat to issue an unbound one\n"));

  // The default directory (under HOME) holds no control.db.
  const std::string home = Scratch().Str() + "/home";
  // With no --data-dir the default under HOME is used and printed; it holds no control.db, so
  // nothing is created.
  const RunResult unserved = Pair({"--email", "a@b.c"});
  EXPECT_EQ(unserved.status, 1);
  EXPECT_EQ(unserved.out, "data-dir: " + home + "/.vigilnest (from the default)\n");
  EXPECT_THAT(unserved.err, HasSubstr("vigilnest pair: refusing to create " + home +
                                      "/.vigilnest/control.db: this subcommand will not open a database nobody "
                                      // The log writes a line feed inside a line as \n.
                                      "serves.\\nLog in with a login shell (`sudo -i`)"));

  // Flags end at the first argument that is not one.
  const RunResult stopped = Pair({"extra", "--email", "a@b.c"});
  // "extra" ends flag parsing, so --email after it is never read and the run fails as if no email
  // were given.
  EXPECT_EQ(stopped.status, 1);
  EXPECT_THAT(stopped.err, HasSubstr("--email is required"));

  // -h prints the help to standard output and exits 0.
  const RunResult help = Pair({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("- reads it from standard input"));
  EXPECT_THAT(help.out, HasSubstr("directory holding control.db \xE2\x80\x94 the same one the daemon serves"));

  // Two tenants: the refusal lists both, oldest first.
  const std::string second_tid =
      CaptureInBody(Send("POST", "/v1/tenants", R"({"name":"Second"})", session_), R"re("id":"([0-9a-f]{16})")re");
  // The second tenant, created just before through the session, makes the tenant ambiguous; the
  // refusal lists both tenants, each with its name.
  const RunResult two = Pair({"--data-dir", data_, "--email", "a@b.c"});
  EXPECT_EQ(two.status, 1);
  EXPECT_THAT(two.err, HasSubstr("vigilnest pair: this box holds 2 tenants; pass --tenant:\\n  " + tid_ +
                                 "  Ops\\n  " + second_tid + "  Second\n"));
  // A tenant ID that matches nothing is refused by name.
  EXPECT_THAT(Pair({"--data-dir", data_, "--email", "a@b.c", "--tenant", "ffffffffffffffff"}).err,
              HasSubstr("vigilnest pair: no tenant \"ffffffffffffffff\" on this box\n"));
}

// Without this instantiation none of the Pairing tests would run.
VN_INSTANTIATE_ENGINES(Pairing);

}  // namespace
}  // namespace vn::e2e
