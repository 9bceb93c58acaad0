// Streamed replies: a handler that flushes hands each part of its reply to
// the connection's loop and waits until the socket took it, so a reply of
// any length holds one part in memory at a time.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "http/connection_internal.h"

namespace vn::http::internal {

namespace asio = boost::asio;

namespace {

// How long the client may take to accept one part. A client that stops
// reading would otherwise hold the handler's worker thread for good.
constexpr std::chrono::seconds kPartTimeout{60};

}  // namespace

bool Connection::SendPart(const Reply& part, bool first) {
  auto bytes = std::make_shared<std::string>();
  if (first) {
    *bytes = SerializeHead(part, {.version = version_, .close = !keep_alive_ || WantsClose(part), .chunked = true});
  }
  AppendChunk(*bytes, part.body);
  if (bytes->empty()) return true;
  auto done = base::Signal::Make();
  auto ok = std::make_shared<std::atomic<bool>>(false);
  // The request's context ends the wait too: it is cancelled when the
  // connection closes or the server stops, and then the loop may never run
  // the write.
  const std::shared_ptr<base::Signal>& cancelled = handler_ctx_->Cancelled();
  std::uint64_t watch = cancelled->OnClose([done] { done->Close(); });
  asio::post(loop_.Context(), [self = shared_from_this(), bytes = std::shared_ptr<const std::string>(std::move(bytes)),
                               done, ok]() mutable { self->WritePart(std::move(bytes), std::move(done), std::move(ok)); });
  bool written = done->WaitUntil(std::chrono::steady_clock::now() + kPartTimeout);
  cancelled->RemoveCallback(watch);
  if (!written) {
    // Closing cancels the write; the part is then lost, and the reply with it.
    asio::post(loop_.Context(), [self = shared_from_this()] {
      if (self->state_ == State::kHandling) self->Close();
    });
    return false;
  }
  return ok->load();
}

void Connection::WritePart(std::shared_ptr<const std::string> bytes, std::shared_ptr<base::Signal> done,
                           std::shared_ptr<std::atomic<bool>> ok) {
  if (state_ != State::kHandling) {
    done->Close();  // closed meanwhile
    return;
  }
  const std::string& data = *bytes;
  asio::async_write(socket_, asio::buffer(data),
                    [self = shared_from_this(), bytes = std::move(bytes), done = std::move(done),
                     ok = std::move(ok)](const boost::system::error_code& ec, std::size_t) {
                      if (!ec) {
                        ok->store(true);
                      } else if (self->state_ == State::kHandling) {
                        self->Close();
                      }
                      done->Close();
                    });
}

}  // namespace vn::http::internal
