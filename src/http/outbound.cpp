#include "http/outbound.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/format.h"

namespace vn::http {

const base::Error ErrAddressRefused = base::Error::Sentinel("http: refusing to connect to a refused address");

RequestError::RequestError(std::string method, std::string url, const base::Error& cause)
    : base::Error(fmt::format("{} {}: {}", method, base::Quote(url), cause.Message()), cause.Clone()),
      method_(std::move(method)),
      url_(std::move(url)) {}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      std::fprintf(stderr, "http: curl_global_init failed\n");
      std::abort();
    }
  });
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using List = std::unique_ptr<curl_slist, ListFree>;

void Append(List& list, const std::string& item) {
  curl_slist* next = curl_slist_append(list.get(), item.c_str());
  if (next == nullptr) throw std::bad_alloc();
  list.release();
  list.reset(next);
}

// The state curl's callbacks share with one SendOutbound call.
struct Transfer {
  const OutboundRequest* req = nullptr;
  OutboundReply reply;
  // Whether the last socket curl asked for was refused: a failed connect
  // then means "refused", not "unreachable".
  bool last_refused = false;
  int status = 0;             // of the last status line seen
  bool headers_done = false;  // the final answer's headers have all arrived
};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  const size_t room = t->req->body_limit - std::min(t->req->body_limit, t->reply.body.size());
  if (len <= room) {
    t->reply.body.append(data, len);
    return len;
  }
  // Past the cap the rest of the answer is not read at all: ending the
  // transfer here is what keeps an endless body from costing time.
  t->reply.body.append(data, room);
  t->reply.truncated = true;
  return 0;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: the headers of an interim 1xx answer are dropped.
    t->reply.headers.Clear();
    t->status = 0;
    if (std::size_t sp = line.find(' '); sp != std::string_view::npos && line.size() >= sp + 4) {
      std::from_chars(line.data() + sp + 1, line.data() + sp + 4, t->status);
    }
  } else if (TrimBlanks(line).empty()) {
    if (t->status >= 200) t->headers_done = true;
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->reply.headers.Add(TrimBlanks(line.substr(0, colon)), TrimBlanks(line.substr(colon + 1)));
  }
  return len;
}

std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// The last line of the address guard: whatever curl resolved or normalised
// on its own, no socket is opened towards an address the predicate refuses.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->admit) {
    bool admitted = false;
    try {
      admitted = t->req->admit(AddressText(&addr->addr));
    } catch (...) {
      admitted = false;  // a predicate that fails refuses
    }
    if (!admitted) {
      t->last_refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  t->last_refused = false;
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Wakes the transfer's poll when the context is cancelled. The callback may
// run on another thread while the transfer ends, so the multi handle is
// reached only under the mutex and forgotten before it is freed.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

std::string PinEntry(const OutboundRequest& req) {
  std::string entry = fmt::format("{}:{}:", req.pin_host, req.pin_port);
  for (std::size_t i = 0; i < req.pin_addresses.size(); ++i) {
    const std::string& a = req.pin_addresses[i];
    if (i > 0) entry += ',';
    entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  return entry;
}

// One request header as curl takes it. A line break in a name or value
// would start a header of its own, so CR, LF and NUL become spaces, as the
// server front does for its replies.
std::string HeaderLine(std::string_view name, std::string_view value) {
  std::string line = fmt::format("{}: {}", name, value);
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  return line;
}

template <class T>
void Set(CURL* easy, CURLoption option, T value) {
  if (CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK) {
    throw base::Wrap(base::ExternalError(curl_easy_strerror(rc)), "http: curl option");
  }
}

}  // namespace

// A multi handle lives as long as its connection cache: the session keeps
// one, and every request sent with the session is added to it.
struct OutboundSession::Impl {
  std::unique_ptr<CURLM, MultiFree> multi;
};

struct OutboundSessionAccess {
  static CURLM* Multi(OutboundSession& s) { return s.impl_->multi.get(); }
};

OutboundSession::OutboundSession() : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->multi.reset(curl_multi_init());
  if (!impl_->multi) throw base::Errorf("http: curl handles: out of memory");
  curl_multi_setopt(impl_->multi.get(), CURLMOPT_MAXCONNECTS, kMaxSessionConnections);
}

OutboundSession::~OutboundSession() = default;

OutboundReply SendOutbound(const base::Context& ctx, const OutboundRequest& req, OutboundSession* session) {
  GlobalInit();
  auto failed_with = [&req](const base::Error& cause) { return RequestError(req.method, req.url, cause); };
  if (auto err = ctx.Err()) throw failed_with(*err);

  // One timeout for the whole exchange, never past the context's deadline.
  auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout);
  if (auto deadline = ctx.Deadline()) {
    budget = std::min(budget, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  *deadline - base::Context::Clock::now()));
  }
  const long budget_ms = std::max<long>(1, static_cast<long>(budget.count()));

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiFree> own_multi;
  if (session == nullptr) own_multi.reset(curl_multi_init());
  CURLM* const multi = session != nullptr ? OutboundSessionAccess::Multi(*session) : own_multi.get();
  if (!easy || multi == nullptr) throw base::Errorf("http: curl handles: out of memory");
  Transfer t;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {};

  CURL* e = easy.get();
  Set(e, CURLOPT_URL, req.url.c_str());
  Set(e, CURLOPT_PROTOCOLS_STR, "http,https");
  Set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  Set(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (req.http2) Set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  // An empty proxy turns proxies off, environment variables included.
  Set(e, CURLOPT_PROXY, "");
  Set(e, CURLOPT_NOPROXY, "*");
  if (session == nullptr) {
    Set(e, CURLOPT_FRESH_CONNECT, 1L);
    Set(e, CURLOPT_FORBID_REUSE, 1L);
  } else {
    // A kept connection is reused only while young: a session is short, and
    // this bounds how long an address admitted once keeps being reached.
    Set(e, CURLOPT_MAXLIFETIME_CONN, static_cast<long>(kMaxSessionConnectionAge.count()));
  }
  Set(e, CURLOPT_NOSIGNAL, 1L);
  Set(e, CURLOPT_TIMEOUT_MS, budget_ms);
  // The connect phase includes the TLS handshake.
  long connect_ms = budget_ms;
  if (req.connect_timeout > base::Duration::zero()) {
    connect_ms = std::min<long>(
        budget_ms,
        std::max<long>(1, static_cast<long>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(req.connect_timeout).count())));
  }
  Set(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  Set(e, CURLOPT_SSL_VERIFYPEER, 1L);
  Set(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.ca_file.empty()) {
    Set(e, CURLOPT_CAINFO, req.ca_file.c_str());
    Set(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  Set(e, CURLOPT_ERRORBUFFER, errbuf);
  Set(e, CURLOPT_WRITEFUNCTION, &OnBody);
  Set(e, CURLOPT_WRITEDATA, &t);
  Set(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  Set(e, CURLOPT_HEADERDATA, &t);
  Set(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  Set(e, CURLOPT_OPENSOCKETDATA, &t);

  List resolve;
  if (!req.pin_host.empty() && !req.pin_addresses.empty()) {
    Append(resolve, PinEntry(req));
    Set(e, CURLOPT_RESOLVE, resolve.get());
  }
  List headers;
  for (const auto& [name, value] : req.headers) Append(headers, HeaderLine(name, value));
  // "Name:" with no value removes a header curl would add on its own.
  if (!req.headers.Has("Expect")) Append(headers, "Expect:");
  if (!req.headers.Has("Accept")) Append(headers, "Accept:");
  // A body goes out with any method that has one; curl would label it a
  // form unless the caller named its type.
  const bool sends_body = req.method == "POST" || !req.body.empty();
  if (sends_body && !req.headers.Has("Content-Type")) Append(headers, "Content-Type:");
  Set(e, CURLOPT_HTTPHEADER, headers.get());
  if (sends_body) {
    Set(e, CURLOPT_POST, 1L);
    Set(e, CURLOPT_POSTFIELDS, req.body.data());
    Set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") Set(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    Set(e, CURLOPT_HTTPGET, 1L);
  } else {
    Set(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  if (CURLMcode mc = curl_multi_add_handle(multi, e); mc != CURLM_OK) {
    throw failed_with(base::ExternalError(curl_multi_strerror(mc)));
  }
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  const auto& cancelled = ctx.Cancelled();
  std::uint64_t callback = 0;
  if (cancelled) {
    callback = cancelled->OnClose([waker] {
      std::lock_guard lock(waker->mu);
      if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
    });
  }
  struct Cleanup {
    CURLM* multi;
    CURL* easy;
    const std::shared_ptr<base::Signal>* cancelled;
    std::uint64_t callback;
    std::shared_ptr<Waker> waker;
    ~Cleanup() {
      if (*cancelled) (*cancelled)->RemoveCallback(callback);
      {
        std::lock_guard lock(waker->mu);
        waker->multi = nullptr;
      }
      curl_multi_remove_handle(multi, easy);
    }
  } cleanup{multi, e, &cancelled, callback, waker};

  bool stopped = false;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      throw failed_with(base::ExternalError(curl_multi_strerror(mc)));
    }
    if (running == 0) break;
    if (ctx.Done()) {
      stopped = true;
      break;
    }
    // curl shortens the wait to its own next timeout; the cap keeps the
    // context's deadline checked even when nothing else wakes the poll.
    int wait_ms = 1000;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
      wait_ms = static_cast<int>(std::clamp<long>(static_cast<long>(left.count()) + 1, 1, wait_ms));
    }
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
      throw failed_with(base::ExternalError(curl_multi_strerror(mc)));
    }
  }
  CURLcode rc = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
  }
  if (rc == CURLE_WRITE_ERROR && t.reply.truncated) rc = CURLE_OK;
  const bool failed = stopped || rc != CURLE_OK;
  if (failed && req.keep_status_on_body_failure && t.headers_done) {
    t.reply.status = t.status;
    t.reply.body_failed = true;
    return std::move(t.reply);
  }
  if (stopped) throw failed_with(ctx.Err().value_or(base::ErrCanceled));
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // Kept recognisable as a deadline; curl's words say which phase hung.
      throw failed_with(base::WithDetail(base::ErrDeadlineExceeded, detail));
    }
    if (rc == CURLE_COULDNT_CONNECT && t.last_refused) throw failed_with(ErrAddressRefused);
    throw failed_with(base::ExternalError(detail));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.reply.status = static_cast<int>(status);
  return std::move(t.reply);
}

}  // namespace vn::http
