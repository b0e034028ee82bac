#pragma once
// The direct path of a view's small output frames. A frame normally goes from the terminal's read
// thread through the view's queue to its writer task, and the hand-over is a thread wake-up on
// every keystroke's echo (tens of microseconds where idle CPUs wake slowly). While a view is idle
// (nothing queued, nothing being written, caught up), the read thread instead puts the frame on
// the view's socket itself, with one non-blocking send.
//
// The WebSocket stream writes through a LaneStream, which shares the gate's lock with the direct
// sends: a chunk the stream writes goes out whole and after whatever a direct send left unsent,
// and a direct send happens only while no chunk of the stream is under way. So a frame sent
// directly never lands inside another frame, whoever writes it (the writer task, or the stream's
// own answers to pings and closes).
#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::api {

// The largest output frame a read thread sends directly, in output bytes: an echo, a prompt, a
// short listing. Bigger frames (a flood) keep going through the queue, so a read thread never
// spends its time copying them to every view.
inline constexpr std::size_t directFrameLimit = 16384;

// The header of one unmasked, final, binary WebSocket frame of `payload` bytes; returns its length.
std::size_t binaryFrameHeader(std::uint64_t payload, std::array<unsigned char, 10>& out);

// Order of the bytes written to one socket by its stream and by direct sends.
class SendGate {
 public:
  enum class Direct {
    Sent,       // all of it is on the socket
    Partly,     // some is; the rest is pending and must be flushed (flushPending) before others
    WouldBlock  // nothing was taken
  };

  // Direct sends go through a descriptor of the gate's own (a close-on-exec duplicate of `fd`),
  // so that one can never reach another connection after the stream's descriptor is closed and
  // its number reused.
  explicit SendGate(int fd);
  ~SendGate();
  SendGate(const SendGate&) = delete;
  SendGate& operator=(const SendGate&) = delete;

  using Lock = std::unique_lock<std::mutex>;
  Lock lock() { return Lock(mu_); }

  // With the lock: whether a direct send may go now (not closed, no stream chunk under way,
  // nothing pending).
  bool idle(const Lock&) const { return !closed_ && !streamBusy_ && pending_.empty(); }
  // With the lock: no direct send ever again, and the gate's descriptor is closed. Called before
  // the stream's close frame and when the connection ends.
  void close(const Lock&);
  // With the lock, while idle: sends the parts as one whole. A refused or failed send is
  // WouldBlock: the caller queues the frame, and the writer meets the error.
  Direct sendDirect(const Lock&, std::span<const std::string_view> parts);

  // Sends pending bytes on the stream's descriptor `fd` without waiting. True when none are left,
  // or a stream chunk is under way (it sends them first); false when some are left, with `ec`
  // set if sending failed.
  bool flushPending(int fd, boost::system::error_code& ec);

  // Used by LaneStream, on the stream's descriptor `fd` (-1 once closed): marks a chunk under way
  // and sends as much of `parts` as the socket takes without waiting, after the pending bytes.
  // Returns the bytes of `parts` sent; `wouldBlock` says the socket is full; a failure is
  // returned in `ec`.
  std::size_t streamSend(int fd, std::span<const std::string_view> parts, bool& wouldBlock, boost::system::error_code& ec);
  void streamDone();

 private:
  // Sends pending bytes; with the lock. False when some are still left.
  bool sendPending(int fd, boost::system::error_code& ec);

  int fd_;         // the gate's own descriptor; -1 once closed
  std::mutex mu_;  // guards every field below; also the owner's direct-send state (see websocket.cpp)
  bool closed_ = false;
  bool streamBusy_ = false;  // a LaneStream chunk is under way
  std::string pending_;      // the unsent rest of a direct send
};

// A tcp_stream whose writes keep the gate's order. Reads pass through.
class LaneStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  LaneStream(boost::beast::tcp_stream s, SendGate& gate) : inner_(std::move(s)), gate_(&gate) {}

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  boost::beast::tcp_stream& next_layer() { return inner_; }
  const boost::beast::tcp_stream& next_layer() const { return inner_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return inner_.async_read_some(b, std::forward<Token>(token));
  }

  // Writes all of `b` before completing: the stream hands over one frame (or a part of at most
  // 64 KiB of one) per call, and it must not be split by a direct send.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{this, boost::beast::buffers_suffix<ConstBuffers>(b)}, token, inner_);
  }

 private:
  template <class ConstBuffers>
  struct WriteOp {
    LaneStream* s;
    boost::beast::buffers_suffix<ConstBuffers> rest;
    std::size_t done = 0;

    bool waited = false;     // the socket was waited for: completing now is not inline
    bool finishing = false;  // written; the completion was deferred
    boost::system::error_code result{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (finishing) {
        self.complete(result, done);
        return;
      }
      for (;;) {
        if (ec) break;
        std::array<std::string_view, 16> parts{};
        std::size_t n = 0;
        for (auto it = boost::asio::buffer_sequence_begin(rest);
             it != boost::asio::buffer_sequence_end(rest) && n < parts.size(); ++it) {
          boost::asio::const_buffer cb(*it);
          if (cb.size() == 0) continue;
          parts[n++] = std::string_view(static_cast<const char*>(cb.data()), cb.size());
        }
        if (n == 0) break;
        bool wouldBlock = false;
        const int fd = s->inner_.socket().is_open() ? s->inner_.socket().native_handle() : -1;
        const std::size_t sent =
            s->gate_->streamSend(fd, std::span<const std::string_view>(parts.data(), n), wouldBlock, ec);
        rest.consume(sent);
        done += sent;
        if (wouldBlock) {
          waited = true;
          s->inner_.socket().async_wait(boost::asio::socket_base::wait_write, std::move(self));
          return;
        }
      }
      // The chunk is out (or failed): direct sends may go again before the stream hears of it.
      s->gate_->streamDone();
      if (waited) {
        self.complete(ec, done);
        return;
      }
      // Never complete inside the initiating call; as a continuation, this wakes no other thread.
      finishing = true;
      result = ec;
      boost::asio::defer(s->inner_.get_executor(), std::move(self));
    }
  };

  boost::beast::tcp_stream inner_;
  SendGate* gate_;
};

// How the WebSocket stream shuts the connection down: as the plain stream does.
void teardown(boost::beast::role_type role, LaneStream& s, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, LaneStream& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tolvane::api
