#include "httpx/reply.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "http/response_writer.h"
#include "valid/reply.h"

namespace vn::httpx {
namespace {

void AppendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  out.push_back('"');
}

template <class N>
void AppendInt(std::string& out, N n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

// The same forms as valid::EncodeJSON; nlohmann's objects are std::maps,
// already in ascending key order.
void Append(std::string& out, const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null: out.append("null"); return;
    case T::boolean: out.append(j.get<bool>() ? "true" : "false"); return;
    case T::number_integer: AppendInt(out, j.get<std::int64_t>()); return;
    case T::number_unsigned: AppendInt(out, j.get<std::uint64_t>()); return;
    case T::number_float: valid::AppendJSONFloat(out, j.get<double>()); return;
    case T::string: valid::AppendJSONString(out, j.get_ref<const std::string&>()); return;
    case T::binary: AppendBase64(out, j.get_binary()); return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(',');
        first = false;
        Append(out, e);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : j.items()) {
        if (!first) out.push_back(',');
        first = false;
        valid::AppendJSONString(out, key);
        out.push_back(':');
        Append(out, value);
      }
      out.push_back('}');
      return;
    }
    case T::discarded: throw valid::ErrUnsupportedValue;
  }
}

void SetJSONHeaders(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

}  // namespace

namespace internal {
void WriteUnencodable(http::ResponseWriter& w, int status) {
  SetJSONHeaders(w);
  w.WriteHeader(status);
}
}  // namespace internal

void WriteJSON(http::ResponseWriter& w, int status, const valid::JsonValue& body) {
  valid::WriteJSONValue(w, status, body);
}

void WriteJSON(http::ResponseWriter& w, int status, const nlohmann::json& body) {
  std::string out;
  try {
    Append(out, body);
  } catch (const base::Error&) {
    internal::WriteUnencodable(w, status);
    return;
  }
  out.push_back('\n');
  SetJSONHeaders(w);
  w.WriteHeader(status);
  w.Write(out);
}

void WriteError(http::ResponseWriter& w, int status, std::string_view message) {
  WriteJSON(w, status, valid::JsonValue::Object({{"error", valid::JsonValue::String(std::string(message))}}));
}

void WriteProblems(http::ResponseWriter& w, const std::vector<std::string>& problems) {
  std::vector<valid::JsonValue> list;
  list.reserve(problems.size());
  for (const std::string& p : problems) list.push_back(valid::JsonValue::String(p));
  WriteJSON(w, 422,
            valid::JsonValue::Object({{"error", valid::JsonValue::String("request could not be processed")},
                                      {"errors", valid::JsonValue::Array(std::move(list))}}));
}

void WriteThrottled(http::ResponseWriter& w, base::Duration retry_after) {
  if (retry_after > base::Duration::zero()) {
    constexpr std::int64_t kSecond = 1'000'000'000;
    std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(retry_after).count();
    std::int64_t secs = ns / kSecond + (ns % kSecond != 0 ? 1 : 0);
    w.Header().Set("Retry-After", std::to_string(secs));
  }
  WriteError(w, 429, "rate limit exceeded");
}

}  // namespace vn::httpx
