/*
 * Route tests for pairing: minting seat codes at POST /v1/pair/codes, redeeming codes at POST
 * /v1/pair, and trading receipts at GET /v1/pair/verify. They build on TeamKeyTest's tenant tid_,
 * its owner_, control_ and the fixture key that Call sends, and check status codes, exact error
 * bodies, audits and stored effects. VN_INSTANTIATE_ENGINES runs every case once per storage
 * engine.
 */
#include <gtest/gtest.h>

#include <string>

#include "control/pairings.h"
#include "joincode/joincode.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/store.h"
#include "testing/refuse_update.h"

namespace vn::server {
namespace {

class PairRoutesTest : public TeamKeyTest {
 protected:
  // Pair and Verify pass no extra headers, so the redemption and verify routes are exercised
  // without the fixture key.
  vn::testing::Reply Pair(const std::string& body) { return SendWith("POST", "/v1/pair", {}, body); }
  vn::testing::Reply Verify(const std::string& receipt) {
    return SendWith("GET", "/v1/pair/verify?receipt=" + receipt, {}, "");
  }
  static std::string CodeBody(const std::string& code, const std::string& extra = "") {
    // Builds {"code":"<code>"<extra>}, so extra must begin with a comma. For example,
    // CodeBody("ab", R"(,"x":1)") gives {"code":"ab","x":1}.
    return R"({"code":")" + code + "\"" + extra + "}";
  }
  // "missing" stands for a key with no recorded origin. A recorded empty origin stays "".
  std::string Origin(const std::string& key_id) { return control_->APIKeyOrigin(key_id).value_or("missing"); }
};

TEST_P(PairRoutesTest, AnAccountCodeRedeemsOnceAndItsReceiptOnce) {
  const std::string code = control_->CreatePairing(tid_, owner_.id, Now());
  vn::testing::Reply got = Pair(CodeBody(code));
  ASSERT_EQ(got.status, 200) << got.body;
  const base::JsonValue doc = Parse(got);
  const std::string key = std::string(doc.Find("api_key")->Text());
  // A key is "vnk_", the tenant id, "_" and 48 characters. The size check 4 + 16 + 1 + 48 = 69
  // holds when tid_ has 16 characters.
  EXPECT_EQ(key.rfind("vnk_" + tid_ + "_", 0), 0u);
  EXPECT_EQ(key.size(), 4 + 16 + 1 + 48);
  EXPECT_EQ(doc.Find("tenant_id")->Text(), tid_);
  EXPECT_EQ(doc.Find("box_account_id")->Text(), owner_.id);
  EXPECT_EQ(Origin(std::string(doc.Find("api_key_id")->Text())), "pairing");
  EXPECT_EQ(Audits(tid_, "pair.redeem"), 1);
  EXPECT_EQ(AuditDetail(tid_, "pair.redeem"), owner_.id);
  // The key works.
  EXPECT_EQ(Call("GET", "/v1/relay", "", key).status, 200);

  // A used code gets the same text as a code that never existed.
  vn::testing::Reply again = Pair(CodeBody(code));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, Error("unknown or expired pairing code"));

  // The receipt: once, and without a relay there is no proof.
  const std::string receipt = std::string(doc.Find("receipt")->Text());
  vn::testing::Reply verified = Verify(receipt);
  ASSERT_EQ(verified.status, 200) << verified.body;
  // The exact body shows there is no relay_proof when no relay is set. The trailing newline comes
  // with the JSON reply.
  EXPECT_EQ(verified.body, R"({"box_account_id":")" + owner_.id + R"(","tenant_id":")" + tid_ + "\"}\n");
  vn::testing::Reply twice = Verify(receipt);
  EXPECT_EQ(twice.status, 401);
  EXPECT_EQ(twice.body, Error("unknown or expired receipt"));
}

TEST_P(PairRoutesTest, TheProofIsTheRelaySecretsHMACOfTheReceipt) {
  const std::string secret = "00112233445566778899aabbccddeeff";
  // Configuring a relay with a known secret lets the test recompute the expected proof.
  ASSERT_EQ(Call("PUT", "/v1/relay", R"({"relay_url":"https://relay.example/r","relay_secret":")" + secret + "\"}")
                .status,
            200);
  const std::string code = control_->CreatePairing(tid_, owner_.id, Now());
  const std::string receipt = std::string(Parse(Pair(CodeBody(code))).Find("receipt")->Text());
  vn::testing::Reply verified = Verify(receipt);
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(Parse(verified).Find("relay_proof")->Text(), store::PairVerifyProof(secret, receipt));
}

TEST_P(PairRoutesTest, RefusesMalformedCodesAndReceipts) {
  struct Case {
    std::string body, want;
  };
  // The three cases each fail one rule: "abc" fails len, an empty object fails required, and 47
  // 'a' plus 'g' fails hexadecimal.
  const Case cases[] = {
      {R"({"code":"abc"})",
       R"j({"error":"validation failed","fields":[{"field":"code","rule":"len","message":"code fails \"len\" (48)"}]})j"
       "\n"},
      {R"({})", R"({"error":"validation failed","fields":[{"field":"code","rule":"required","message":"code is required"}]})"
                "\n"},
      {CodeBody(std::string(47, 'a') + "g"),
       R"({"error":"validation failed","fields":[{"field":"code","rule":"hexadecimal","message":"code must be hexadecimal"}]})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    vn::testing::Reply reply = Pair(c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, c.want);
  }
  // A well-formed code that was never issued passes validation and reaches the unknown-code reply.
  EXPECT_EQ(Pair(CodeBody(std::string(48, 'a'))).body, Error("unknown or expired pairing code"));
  // The receipts tried are 47 characters, 49 characters (caught by the query length cap), 48
  // non-hex characters, and empty. Each must be refused with 400 naming the receipt field.
  for (const std::string& receipt : {std::string(47, 'a'), std::string(49, 'a'), std::string(48, 'g'), std::string()}) {
    SCOPED_TRACE(receipt);
    vn::testing::Reply reply = Verify(receipt);
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find(R"("field":"receipt")"), std::string::npos) << reply.body;
  }
  EXPECT_EQ(Verify(std::string(48, 'a')).body, Error("unknown or expired receipt"));
}

// A storage failure is no bad code: the caller is told so, and may retry.
TEST_P(PairRoutesTest, AStorageFailureIsNotAnUnknownCode) {
  // An unbound member seat with ttl 0, so it lives for the default lifetime.
  const std::string code = control_->CreateSeatPairing(tid_, "", control::kRoleMember, 0, Now());
  const std::string body = CodeBody(code, R"(,"email":"seat@example.com","password":"long-password")");
  Handler();
  // The creator check of a seat code reads this table.
  vn::testing::HideTable(control_->DB(), "pairing_creators");
  vn::testing::Reply failed = Pair(body);
  vn::testing::RestoreTable(control_->DB(), "pairing_creators");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, Error("storage failure"));
  // Nothing was consumed or created: the same code works now.
  EXPECT_FALSE(control_->AccountByEmail("seat@example.com"));
  EXPECT_EQ(Pair(body).status, 200);
}

TEST_P(PairRoutesTest, AKeyCapRefusalLeavesTheCodeLive) {
  // The fixture's key is the first of the hundred.
  for (int i = 0; i < 99; ++i) control_->MintAPIKey(owner_.id, tid_, Now());
  const std::string code = control_->CreatePairing(tid_, owner_.id, Now());
  vn::testing::Reply capped = Pair(CodeBody(code));
  EXPECT_EQ(capped.status, 429);
  EXPECT_EQ(capped.body, Error("max_api_keys: a tenant may hold at most 100 active API keys per member and 100 exist"));
  // Revoking every key of the owner through SQL frees room, and the same code then redeems: the
  // capped attempt had not consumed it.
  control_->DB().Exec("UPDATE api_keys SET revoked_at = 1 WHERE account_id = ?", {owner_.id});
  EXPECT_EQ(Pair(CodeBody(code)).status, 200);
}

TEST_P(PairRoutesTest, SeatCodesCreateOrSignInToAccounts) {
  const Person alice = NewPerson("alice", /*with_password=*/true);
  // A responder seat bound to no email, tried first bare, then with a wrong password, then with
  // alice's real one.
  const std::string seat = control_->CreateSeatPairing(tid_, "", control::kRoleResponder, 0, Now());
  const std::string pw = std::string(kTeamPassword);

  vn::testing::Reply bare = Pair(CodeBody(seat));
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(bare.body, Error("this code needs an email and a password to create or sign in to your account on this box"));
  vn::testing::Reply wrong = Pair(CodeBody(seat, R"(,"email":"alice@example.com","password":"not-her-password")"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, Error("that email already has an account on this box and the password did not match"));

  vn::testing::Reply signed_in = Pair(CodeBody(seat, R"(,"email":"alice@example.com","password":")" + pw + "\""));
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  // A seat that signs in to an existing account yields a key whose recorded origin is empty,
  // unlike the "pairing" origin of a key for a newly created account.
  EXPECT_EQ(Origin(std::string(Parse(signed_in).Find("api_key_id")->Text())), "");
  EXPECT_EQ(control_->Membership(alice.id, tid_)->Role, control::kRoleResponder);

  const std::string fresh = control_->CreateSeatPairing(tid_, "New@Example.com", control::kRoleViewer, 0, Now());
  vn::testing::Reply other = Pair(CodeBody(fresh, R"(,"email":"someone@example.com","password":"long-password")"));
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, Error("this code was issued for a different email address"));
  vn::testing::Reply made = Pair(CodeBody(
      fresh, R"(,"email":"new@example.com","password":"long-password","display_name":"me@example.com")"));
  ASSERT_EQ(made.status, 200) << made.body;
  const base::JsonValue doc = Parse(made);
  EXPECT_EQ(Origin(std::string(doc.Find("api_key_id")->Text())), "pairing");
  std::optional<control::Account> account = control_->Account(std::string(doc.Find("box_account_id")->Text()));
  ASSERT_TRUE(account);
  EXPECT_EQ(account->Email, "new@example.com");
  EXPECT_EQ(account->DisplayName, "");  // shaped like an address: dropped without a word
}

TEST_P(PairRoutesTest, ADisplayNameIsTrimmedAndStored) {
  const std::string code = control_->CreatePairing(tid_, owner_.id, Now());
  ASSERT_EQ(Pair(CodeBody(code, R"(,"display_name":"  On call phone  ")")).status, 200);
  EXPECT_EQ(control_->Account(owner_.id)->DisplayName, "On call phone");
}

TEST_P(PairRoutesTest, ASeatCodeIsMintedWithItsDefaults) {
  // An empty body gives the defaults: role member named "Member", one hour of life, no bound_email
  // and no join_code.
  vn::testing::Reply got = Call("POST", "/v1/pair/codes", "{}");
  ASSERT_EQ(got.status, 201) << got.body;
  const base::JsonValue doc = Parse(got);
  EXPECT_EQ(doc.Find("role")->Text(), "member");
  EXPECT_EQ(doc.Find("role_name")->Text(), "Member");
  EXPECT_EQ(std::stoll(std::string(doc.Find("expires_at")->Text())), Now() + 3600);
  EXPECT_EQ(doc.Find("bound_email"), nullptr);
  EXPECT_EQ(doc.Find("join_code"), nullptr);
  const std::string code = std::string(doc.Find("code")->Text());
  EXPECT_TRUE(control_->PairingIsSeat(code));
  EXPECT_EQ(Audits(tid_, "pair.issue"), 1);

  // Once the tenant has a hosted counterpart, minting returns a join code that decodes to that
  // URL, the tenant "abc1", this code, true and 1. bound_email keeps the casing it was given.
  control_->SetHostedCounterpart(tid_, "abc1", "https://box.example");
  vn::testing::Reply bound = Call("POST", "/v1/pair/codes", R"({"email":"Bob@Example.com","ttl_seconds":604800})");
  ASSERT_EQ(bound.status, 201) << bound.body;
  const base::JsonValue b = Parse(bound);
  EXPECT_EQ(b.Find("bound_email")->Text(), "Bob@Example.com");
  EXPECT_EQ(std::stoll(std::string(b.Find("expires_at")->Text())), Now() + 604800);
  std::optional<joincode::Join> join = joincode::Decode(std::string(b.Find("join_code")->Text()));
  ASSERT_TRUE(join);
  EXPECT_EQ(*join, (joincode::Join{"https://box.example", "abc1", std::string(b.Find("code")->Text()), true, 1}));

  // 59 and 604801 are the first values outside the 60 to 604800 bounds on ttl_seconds.
  for (const std::string& body : {std::string(R"({"ttl_seconds":59})"), std::string(R"({"ttl_seconds":604801})")}) {
    vn::testing::Reply bad = Call("POST", "/v1/pair/codes", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_NE(bad.body.find(R"("field":"ttl_seconds")"), std::string::npos) << bad.body;
  }
  EXPECT_EQ(Call("POST", "/v1/pair/codes", R"({"role":"nobody"})").body, Error("unknown role"));
}

// Granting a role that manages members asks for the password again, also
// of a key minted by pairing.
TEST_P(PairRoutesTest, SeatsThatCanManageMembersNeedTheCurrentPassword) {
  // boss is an owner with a password, so both of boss's keys are allowed to grant admin once the
  // password is proven.
  const Person boss = NewPerson("boss", /*with_password=*/true);
  Join(tid_, boss, "owner");
  const std::string admin = MemberKey("adm", "admin");
  // An admin-role key asking for an owner seat is refused before any password check.
  vn::testing::Reply above = Call("POST", "/v1/pair/codes", R"({"role":"owner"})", admin);
  EXPECT_EQ(above.status, 403);
  EXPECT_EQ(above.body, Error("cannot issue a code at a role above your own"));

  // A plain key and a key minted by pairing are treated alike: each must send current_password to
  // mint an admin seat.
  const std::string plain = control_->MintAPIKey(boss.id, tid_, Now()).Token;
  const std::string paired = control_->MintPairingAPIKey(boss.id, tid_, true, Now()).Token;
  for (const std::string& key : {plain, paired}) {
    vn::testing::Reply missing = Call("POST", "/v1/pair/codes", R"({"role":"admin"})", key);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body,
              R"({"error":"validation failed","fields":[{"field":"current_password","rule":"required","message":"granting the Admin role requires your current password"}]})"
              "\n");
  }
  vn::testing::Reply wrong =
      Call("POST", "/v1/pair/codes", R"({"role":"admin","current_password":"not-it"})", paired);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, Error("invalid password"));
  vn::testing::Reply proven =
      Call("POST", "/v1/pair/codes", R"({"role":"admin","current_password":")" + std::string(kTeamPassword) + "\"}",
           paired);
  EXPECT_EQ(proven.status, 201) << proven.body;
  // A role without members:write needs no password.
  EXPECT_EQ(Call("POST", "/v1/pair/codes", R"({"role":"viewer"})", paired).status, 201);
}

// Runs each case above once per storage engine.
VN_INSTANTIATE_ENGINES(PairRoutesTest);

}  // namespace
}  // namespace vn::server
