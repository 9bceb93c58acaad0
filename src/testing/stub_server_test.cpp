/*
 * Tests StubServer from the client side. TestConn sends hand-written HTTP/1.1 bytes and reads the
 * replies, and a small OpenSSL client exercises the HTTPS side. The cases cover bodies framed by
 * Content-Length, by chunks, or absent; the interim 100 answer; a prompt stop during a delayed or
 * streaming answer; an answer cut short; binding to a chosen address and port; and certificate
 * checks by host name and by CA.
 */
#include "testing/stub_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "http/test_client.h"
#include "testing/test_certs.h"

namespace vn::testing {
namespace {

using http::testing::TestConn;
using namespace std::chrono_literals;

TEST(StubServer, RecordsRequestsAndAnswersWithTheHandler) {
  StubServer stub;
  stub.SetHandler([](const StubRequest& req) {
    return StubResponse{.status = 201, .body = "got " + req.body, .headers = {{"X-Seen", req.target}}};
  });
  struct Case {
    std::string name, raw, body;
  };
  // The chunked case carries a chunk extension (";x=y") that has to be dropped, so it yields the
  // same body as the Content-Length case.
  const Case cases[] = {
      {"content-length", "POST /a?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"chunked", "POST /a?x=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\n\r\n",
       "hello"},
      {"no body", "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", ""},
  };
  // All cases share one server, so `n` grows with each case and each wait asks for one more
  // request than the last.
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestConn conn(static_cast<std::uint16_t>(stub.Port()));
    ASSERT_TRUE(conn.Send(c.raw));
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, "got " + c.body);
    EXPECT_EQ(reply->header.Get("X-Seen").value_or(""), "/a?x=1");
    // Keep-alive is off by default, so every answer closes its connection and each case opens a
    // fresh one.
    EXPECT_EQ(reply->header.Get("Connection").value_or(""), "close");
    ASSERT_TRUE(stub.WaitForRequests(++n, 30s));
    StubRequest got = stub.Requests().back();
    EXPECT_EQ(got.target, "/a?x=1");
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.headers.Get("host").value_or(""), "h");
  }
}

TEST(StubServer, AnswersExpectContinueBeforeReadingTheBody) {
  StubServer stub;
  TestConn conn(static_cast<std::uint16_t>(stub.Port()));
  ASSERT_TRUE(conn.Send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  auto interim = conn.ReadReply();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn.Send("{}"));
  auto reply = conn.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  ASSERT_TRUE(stub.WaitForRequests(1, 30s));
  EXPECT_EQ(stub.Requests()[0].body, "{}");
}

TEST(StubServer, StopsPromptlyWhileAnAnswerIsDelayedOrStreaming) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streaming" : "delayed");
    auto stub = std::make_unique<StubServer>();
    stub->SetHandler([&](const StubRequest&) {
      // An hour's delay, or a stream of 2^40 bytes, outlasts any test run, so reset returns only
      // if the stop does not wait for the answer.
      return stream ? StubResponse{.stream_bytes = std::uint64_t{1} << 40} : StubResponse{.delay = 1h};
    });
    TestConn conn(static_cast<std::uint16_t>(stub->Port()));
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(stub->WaitForRequests(1, 30s));
    stub.reset();  // would hang the test if the stop waited for the answer
    // The destructor's socket shutdown reaches the client as a close.
    EXPECT_TRUE(conn.WaitClosed());
  }
}

TEST(StubServer, HangsUpMidAnswer) {
  StubServer stub;
  stub.SetHandler([](const StubRequest&) { return StubResponse{.body = "partial", .close_mid_answer = true}; });
  TestConn conn(static_cast<std::uint16_t>(stub.Port()));
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(conn.ReadReply().has_value());  // the promised length never arrives
}

TEST(StubServer, ListensOnTheGivenLoopbackAddressAndPort) {
  StubServer first;
  // The second server takes the first's ephemeral port on another loopback address, which shows
  // that an explicit port is honoured.
  StubServer second("127.0.0.2", nullptr, first.Port());
  EXPECT_EQ(second.Port(), first.Port());
  EXPECT_EQ(second.URL(), "http://127.0.0.2:" + std::to_string(first.Port()));
  StubServer v6("::1");
  EXPECT_EQ(v6.URL(), "http://[::1]:" + std::to_string(v6.Port()));
}

// A TLS client that trusts only `ca_pem` and checks `host`: the handshake's
// verification result and, when it passed, the answer's first line.
std::pair<bool, std::string> TlsGet(int port, const std::string& ca_pem, const std::string& host) {
  // Trusts only `ca_pem`, and SSL_VERIFY_PEER with SSL_set1_host makes the handshake fail on an
  // unknown CA or a name mismatch.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
  X509_free(ca);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::pair<bool, std::string> out{false, ""};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
    if (SSL_connect(ssl) == 1) {
      out.first = true;
      std::string req = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
      char buf[256];
      int n = SSL_read(ssl, buf, sizeof buf);
      // Fifteen characters is exactly the length of "HTTP/1.1 200 OK".
      if (n > 0) out.second = std::string(buf, static_cast<std::size_t>(n)).substr(0, 15);
    }
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

TEST(StubServer, ServesHttpsWithACertificateForTheChosenHost) {
  TestCertificates certs = NewTestCertificates("hooks.example.test");
  StubServer stub("127.0.0.1", &certs.server);
  EXPECT_EQ(stub.URL(), "https://127.0.0.1:" + std::to_string(stub.Port()));
  EXPECT_EQ(TlsGet(stub.Port(), certs.ca_pem, "hooks.example.test"), std::make_pair(true, std::string("HTTP/1.1 200 OK")));
  // The same CA, but a host name the certificate does not cover, fails the name check.
  EXPECT_FALSE(TlsGet(stub.Port(), certs.ca_pem, "other.example.test").first);
  TestCertificates other = NewTestCertificates("hooks.example.test");
  EXPECT_FALSE(TlsGet(stub.Port(), other.ca_pem, "hooks.example.test").first);  // another CA
  // Only the first call completed a handshake and sent a request, so at least one request is
  // recorded.
  EXPECT_TRUE(stub.WaitForRequests(1, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace vn::testing
