/*
 * Tests DecodeJSON and DecodeJSONOnly through Decode, which posts a body, optionally sets a body
 * limit, and captures the error and the recorded reply. The tests pin how keys match, which
 * refusals get which fixed 400 body, and how a body running past its limit outranks trailing data.
 * They also cover the decoder's memory budget for kept values and the shape of validation
 * failures.
 */
#include "httpx/decode.h"

#include <gtest/gtest.h>

#include "testing/errors.h"
#include "testing/recorder.h"
#include "http/request.h"

namespace vn::httpx {
namespace {

struct Login {
  std::string email;
  std::string password;
  std::string note;
  static const valid::Fields<Login>& Describe() {
    static const valid::Fields<Login> f{
        {&Login::email, "email", "required,email,max=254"},
        {&Login::password, "password", "required,bytelen=8-72"},
        {&Login::note, "note", "max=300000"},
    };
    return f;
  }
};

struct Outcome {
  std::optional<base::Error> err;
  testing::Reply reply;
  Login body;
};

// validate=false calls DecodeJSONOnly, which skips the field rules, so parsing refusals are tested
// apart from validation; a missing limit leaves the request's default.
Outcome Decode(std::string body, std::optional<std::int64_t> limit = std::nullopt, bool validate = true) {
  http::Request r;
  r.SetMethod("POST");
  r.SetBody(std::move(body));
  if (limit) WithBodyLimit(r, *limit);
  testing::Recorder w;
  Outcome out;
  out.err = validate ? DecodeJSON(w, r, out.body) : DecodeJSONOnly(w, r, out.body);
  out.reply = w.Take();
  return out;
}

// Both fixed reply bodies end in a newline; an over-limit body also gets kMalformed, not a reply
// of its own.
constexpr char kMalformed[] = "{\"error\":\"malformed JSON body\"}\n";
constexpr char kTrailing[] = "{\"error\":\"unexpected data after JSON body\"}\n";

TEST(DecodeJSON, Success) {
  // Key matching ignores case (Email, PASSWORD), the unknown member "extra" is skipped, trailing
  // white space is accepted, and success writes no reply body.
  Outcome o = Decode(R"({"Email":"a@b.co","PASSWORD":"12345678","extra":1})" "\n\t ");
  EXPECT_FALSE(o.err.has_value());
  EXPECT_EQ(o.body.email, "a@b.co");
  EXPECT_EQ(o.body.password, "12345678");
  EXPECT_EQ(o.reply.body, "");
}

TEST(DecodeJSON, Refusals) {
  struct Case {
    std::string body;
    const char* reply;
  } cases[] = {
      {"", kMalformed},
      {"   ", kMalformed},
      {"{", kMalformed},
      {"[]", kMalformed},
      {R"({"email":5})", kMalformed},
      {R"({"email":"a@b.co"} {"x":1})", kTrailing},
      {R"({"email":"a@b.co"}{)", kTrailing},
      {R"({"email":"a@b.co"} x)", kTrailing},
      {R"({"email":1} {})", kMalformed},  // the value's own failure comes first
      {std::string(600, '[') + std::string(600, ']'), kMalformed},
      {R"({"email":"a@b.co","password":12345678901234567890123})", kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    Outcome o = Decode(c.body, std::nullopt, false);
    ASSERT_TRUE(o.err.has_value());
    EXPECT_EQ(o.reply.status, 400);
    EXPECT_EQ(o.reply.body, c.reply);
    EXPECT_EQ(o.reply.header.Get("Content-Type"), "application/json");
  }
  // The returned error is thrown so EXPECT_THROW_IS can check its identity, not only its reply
  // text.
  EXPECT_THROW_IS(throw *Decode(R"({} 1)", std::nullopt, false).err, ErrTrailingData);
}

TEST(DecodeJSON, BodyLimitBoundary) {
  // {"note":"<fill>"} exactly 262144 bytes.
  std::string head = R"({"email":"a@b.co","password":"12345678","note":")";
  // head is 48 bytes, so fill is 262144 - 48 - 2 = 262094 bytes.
  std::string fill(kDefaultBodyLimit - head.size() - 2, 'x');
  std::string exact = head + fill + "\"}";
  ASSERT_EQ(exact.size(), 262144u);
  Outcome ok = Decode(exact);
  EXPECT_FALSE(ok.err.has_value()) << ok.reply.body;
  EXPECT_EQ(ok.body.note.size(), fill.size());

  // A single trailing space past the limit is already too large, and the reply asks to close the
  // connection.
  Outcome over = Decode(exact + " ");
  ASSERT_TRUE(over.err.has_value());
  EXPECT_TRUE(over.err->Is(ErrBodyTooLarge));
  EXPECT_EQ(over.reply.body, kMalformed);
  EXPECT_EQ(over.reply.header.Get("Connection"), "close");
}

TEST(DecodeJSON, ValueFirstThenTheRest) {
  std::string pad(100, ' ');
  struct Case {
    const char* name;
    std::string body;
    std::int64_t limit;
    const char* reply;  // nullptr: success
    const base::Error* err;
    // In this table, Connection is present exactly when the body is longer than the limit; for
    // example, "{}x" at limit 2 ends its value at the limit but still has bytes past it.
    bool close;
  } cases[] = {
      {"one value within the limit", R"({"note":"x"})", 12, nullptr, nullptr, false},
      {"white space up to the limit", "{}  ", 4, nullptr, nullptr, false},
      {"a second value within the limit", "{} {}", 5, kTrailing, &ErrTrailingData, false},
      {"stray data within the limit, the body going on", "{} x" + pad, 10, kTrailing, &ErrTrailingData, true},
      {"a second value begun at the limit", "{} {" + pad, 4, kTrailing, &ErrTrailingData, true},
      {"white space up to the limit, the body going on", "{}    {}", 5, kMalformed, &ErrBodyTooLarge, true},
      {"the value ends at the limit, the body going on", "{}x", 2, kMalformed, &ErrBodyTooLarge, true},
      {"the value runs past the limit", R"({"note":"xxxxxxxxxxxxxxxxxxxx"})", 10, kMalformed, &ErrBodyTooLarge,
       true},
      {"a literal cut by the limit", R"({"note":nul)" + pad, 11, kMalformed, &ErrBodyTooLarge, true},
      {"bad syntax within the limit", "{]" + pad, 10, kMalformed, &base::ErrJSONSyntax, true},
      {"a wrong type within the limit", R"({"email":5})" + pad, 20, kMalformed, &base::ErrJSONType, true},
      {"a wrong type, then trailing data", R"({"email":5} x)", 20, kMalformed, &base::ErrJSONType, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Decode(c.body, c.limit, false);
    if (c.reply == nullptr) {
      EXPECT_FALSE(o.err.has_value()) << o.err->what();
      EXPECT_EQ(o.reply.body, "");
      continue;
    }
    ASSERT_TRUE(o.err.has_value());
    EXPECT_TRUE(o.err->Is(*c.err)) << o.err->what();
    EXPECT_EQ(o.reply.status, 400);
    EXPECT_EQ(o.reply.body, c.reply);
    EXPECT_EQ(o.reply.header.Get("Connection").has_value(), c.close);
  }
}

TEST(DecodeJSON, KeptValuesHaveAMemoryBudget) {
  struct Kept {
    base::JsonValue value;
    static const valid::Fields<Kept>& Describe() {
      static const valid::Fields<Kept> f{{&Kept::value, "value"}};
      return f;
    }
  };
  // One-element lists cost a block each, far more than their four bytes.
  std::string costly = R"({"value":[)";
  // About 240011 bytes, within the default limit, yet refused with ErrJSONOverBudget.
  for (int i = 0; i < 60000; ++i) costly += i == 0 ? "[0]" : ",[0]";
  costly += "]}";
  http::Request r;
  r.SetBody(costly);
  testing::Recorder w;
  Kept k;
  std::optional<base::Error> err = DecodeJSONOnly(w, r, k);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(base::ErrJSONOverBudget));
  EXPECT_EQ(w.Take().body, kMalformed);

  // The same number of values at a cost near their text's size fit.
  std::string cheap = R"({"value":[)";
  // 250011 bytes holding about as many values as the refused body, accepted because each costs
  // close to its text's size.
  for (int i = 0; i < 50000; ++i) cheap += i == 0 ? "\"ab\"" : ",\"ab\"";
  cheap += "]}";
  r.SetBody(cheap);
  testing::Recorder w2;
  EXPECT_FALSE(DecodeJSONOnly(w2, r, k).has_value());
  EXPECT_EQ(k.value.size(), 50000u);
}

TEST(DecodeJSON, RequestLimit) {
  EXPECT_TRUE(Decode(R"({"email":"a@b.co","password":"12345678"})", 10).err.has_value());
  // A negative limit refuses even "{}".
  EXPECT_TRUE(Decode("{}", -1, false).err.has_value());
}

TEST(DecodeJSON, ValidationFailed) {
  Outcome o = Decode(R"({"email":"nope","password":"short"})");
  ASSERT_TRUE(o.err.has_value());
  EXPECT_TRUE(o.err->Is(ErrValidationFailed));
  EXPECT_EQ(o.reply.status, 400);
  // Field errors come in declaration order, each with its rule and message.
  EXPECT_EQ(o.reply.body,
            R"({"error":"validation failed","fields":[)"
            R"({"field":"email","rule":"email","message":"email must be a valid email address"},)"
            R"({"field":"password","rule":"bytelen","message":"password must be between 8 and 72 bytes"}]})" "\n");
}

TEST(DecodeJSON, NullBodyIsAnEmptyRecord) {
  Outcome o = Decode("null");
  ASSERT_TRUE(o.err.has_value());
  EXPECT_TRUE(o.err->Is(ErrValidationFailed));
  // "null" decodes to an empty record; only validation, where email is required, refuses it.
  EXPECT_FALSE(Decode("null", std::nullopt, false).err.has_value());
}

TEST(DecodeJSON, SentinelTexts) {
  EXPECT_STREQ(ErrBodyTooLarge.what(), "http: request body too large");
  EXPECT_STREQ(ErrTrailingData.what(), "unexpected data after JSON body");
  EXPECT_STREQ(ErrValidationFailed.what(), "validation failed");
}

}  // namespace
}  // namespace vn::httpx
