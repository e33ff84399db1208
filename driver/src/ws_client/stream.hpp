// The stream under the cloud WebSocket: TLS over TCP, with a note of any
// failed write and the closing rules the connection needs.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "ws_client/tls.hpp"

namespace e_tarvo_driver::ws_client {

// The WebSocket layer answers a ping with a pong that it writes inside the
// pending read, and a failed pong comes back as that read's error. Neither
// the error (a reset or a broken pipe looks the same) nor the state of the
// WebSocket or TLS stream tells the two apart, so the layer below the
// WebSocket notes whether any write failed.
template <class Next>
class WriteWatchedStream {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit WriteWatchedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  bool write_failed() const noexcept { return write_failed_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, boost::system::error_code ec = {},
                                         std::size_t written = 0) mutable {
          if (!started) {
            started = true;
            next_.async_write_some(buffers, std::move(self));
            return;
          }
          if (ec) write_failed_ = true;
          self.complete(ec, written);
        },
        token, next_);
  }

 private:
  Next next_;
  bool write_failed_ = false;
};

// Closing the WebSocket tears the TLS layer down as usual, but once the
// WebSocket layer is closing the connection is over whatever that shutdown
// meets: a service that drops TCP without its close_notify, that still sends
// data after ours, or that resets the connection. The WebSocket layer then
// reports why it was closing (a close from the service, or its own failure of
// the connection, such as a frame it refused) instead of the shutdown's error.
template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type role, WriteWatchedStream<Next>& stream,
                    TeardownHandler&& handler) {
  boost::asio::async_compose<TeardownHandler, void(boost::system::error_code)>(
      [&stream, role, started = false](auto& self, boost::system::error_code = {}) mutable {
        if (!started) {
          started = true;
          using boost::beast::async_teardown;
          async_teardown(role, stream.next_layer(), std::move(self));
          return;
        }
        self.complete(boost::asio::error::eof);
      },
      handler, stream);
}

template <class Next>
void teardown(boost::beast::role_type role, WriteWatchedStream<Next>& stream,
              boost::system::error_code& ec) {
  using boost::beast::teardown;
  teardown(role, stream.next_layer(), ec);
  ec = boost::asio::error::eof;
}

using WsStream = boost::beast::websocket::stream<WriteWatchedStream<TlsStream>>;

}  // namespace e_tarvo_driver::ws_client
