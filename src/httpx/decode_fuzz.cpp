// Fuzz target for the request-body path: JSON reading, record decoding and
// validation, and the reply written for each refusal. Built as a libFuzzer
// target with clang (VN_LIBFUZZER=ON) and, always, linked into the
// fixed-count random-input driver that CTest runs (decode_fuzz_driver.cpp).
//
// Beyond "no crash, no unbounded memory" it checks these properties:
//   - every refusal is a 400 JSON reply, and a success writes nothing;
//   - what decodes also survives a round trip: encoding the record, reading
//     the encoding back and encoding again gives the same bytes;
//   - skipping a document checks its syntax exactly as reading it does;
//   - a document read whole re-encodes to a fixed point, in both forms.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "http/request.h"
#include "httpx/decode.h"
#include "testing/fuzz_driver.h"
#include "testing/recorder.h"
#include "valid/record.h"

namespace {

using vn::valid::Fields;

struct Condition {
  std::string field;
  std::string op;
  vn::base::JsonValue value;
  static const Fields<Condition>& Describe() {
    static const Fields<Condition> f{
        {&Condition::field, "field", "required,max=100"},
        {&Condition::op, "op", "required,oneof=eq ne gte lte contains"},
        {&Condition::value, "value", "valuesize=1024"},
    };
    return f;
  }
};

struct Target {
  std::string url;
  std::optional<std::string> email;
  static const Fields<Target>& Describe() {
    static const Fields<Target> f{
        {&Target::url, "url", "omitempty,httpurl"},
        {&Target::email, "email", "omitempty,email"},
    };
    return f;
  }
};

struct FuzzBody {
  std::string name;
  std::string severity;
  std::string password;
  std::string hex;
  std::int64_t min_level = 0;
  std::optional<int> renotify_minutes;
  double ratio = 0;
  bool enabled = false;
  std::uint32_t count = 0;
  std::vector<std::string> sources;
  std::map<std::string, std::string> labels;
  std::vector<Condition> conditions;
  Target target;
  std::optional<std::vector<Target>> extra_targets;
  std::string listen;

  static const Fields<FuzzBody>& Describe() {
    static const Fields<FuzzBody> f{
        {&FuzzBody::name, "name", "required,max=200"},
        {&FuzzBody::severity, "severity", "omitempty,oneof=info warning critical"},
        {&FuzzBody::password, "password", "omitempty,bytelen=8-72"},
        {&FuzzBody::hex, "hex", "omitempty,hexadecimal,len=8"},
        {&FuzzBody::min_level, "min_level", "gte=0,lte=1000"},
        {&FuzzBody::renotify_minutes, "renotify_minutes,omitempty", "omitempty,gte=1"},
        {&FuzzBody::ratio, "ratio", "lte=1"},
        {&FuzzBody::enabled, "enabled"},
        {&FuzzBody::count, "count", "ltfield=min_level"},
        {&FuzzBody::sources, "sources", "max=20,dive,required,printascii,max=64"},
        {&FuzzBody::labels, "labels", "max=10,dive,keys,max=32,endkeys,max=256"},
        {&FuzzBody::conditions, "conditions", "max=16,dive"},
        {&FuzzBody::target, "target"},
        {&FuzzBody::extra_targets, "extra_targets,omitempty", "omitempty,max=4,dive"},
        {&FuzzBody::listen, "listen", "omitempty,listenaddr"},
    };
    return f;
  }
};

[[noreturn]] void Fail(const char* what, const std::string& input) {
  vn::testing::FuzzFailure("decode_fuzz", what, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);

  // The body path as a handler runs it.
  vn::http::Request r;
  r.SetMethod("POST");
  r.SetBody(input);
  vn::testing::Recorder w;
  FuzzBody body;
  std::optional<vn::base::Error> err = vn::httpx::DecodeJSON(w, r, body);
  vn::testing::Reply reply = w.Take();
  if (err) {
    if (reply.status != 400 || reply.body.empty() || reply.body.back() != '\n') Fail("refusal is not a 400 reply", input);
  } else {
    if (!reply.body.empty()) Fail("success wrote a reply", input);
    std::string once = vn::base::EncodeJSON(vn::valid::ToJSON(body));
    FuzzBody again;
    vn::valid::Decode(once, again);
    if (vn::base::EncodeJSON(vn::valid::ToJSON(again)) != once) Fail("record round trip differs", input);
  }

  // The document reader alone.
  std::optional<std::size_t> skipped;
  try {
    vn::base::JsonReader skip(input);
    skip.Skip();
    skipped = skip.Offset();
  } catch (const vn::base::Error&) {
  }
  vn::base::JsonValue doc;
  std::size_t end;
  try {
    end = vn::base::ParseJSON(input, doc);
  } catch (const vn::base::Error&) {
    if (skipped) Fail("skip passed what the reader refused", input);
    return 0;
  }
  if (skipped != end) Fail("skip and the reader disagree", input);
  for (vn::base::JsonForm form : {vn::base::JsonForm::kReply, vn::base::JsonForm::kStored}) {
    std::string first = vn::base::EncodeJSON(doc, form);
    vn::base::JsonValue back;
    std::size_t back_end = vn::base::ParseJSON(first, back);
    if (back_end != first.size() || vn::base::EncodeJSON(back, form) != first) Fail("document round trip differs", input);
    if (form == vn::base::JsonForm::kReply && vn::base::EncodedJSONSize(doc) != first.size()) {
      Fail("encoded size differs", input);
    }
  }
  return 0;
}
