#include "api/direct_send.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

TEST(BinaryFrameHeader, LengthForms) {
  struct Case {
    std::uint64_t payload;
    std::vector<unsigned char> want;
  };
  for (const Case& c : std::vector<Case>{
           {0, {0x82, 0}},
           {125, {0x82, 125}},
           {126, {0x82, 126, 0, 126}},
           {65535, {0x82, 126, 0xff, 0xff}},
           {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
           {0x0102030405060708ULL, {0x82, 127, 1, 2, 3, 4, 5, 6, 7, 8}},
       }) {
    std::array<unsigned char, 10> h{};
    const std::size_t n = binaryFrameHeader(c.payload, h);
    EXPECT_EQ(std::vector<unsigned char>(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(n)), c.want) << c.payload;
  }
}

// A loopback connection whose sending side is a LaneStream with its gate, both socket buffers
// made small so that a few kilobytes fill them, and a receiver that reads only when told to.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer_.open(tcp::v4());
    peer_.set_option(asio::socket_base::receive_buffer_size(4096));
    timeval limit{10, 0};  // a receiver missing bytes gives up instead of hanging the test
    ::setsockopt(peer_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    peer_.connect(acc.local_endpoint());
    tcp::socket s(io_);
    acc.accept(s);
    s.set_option(asio::socket_base::send_buffer_size(4096));
    s.non_blocking(true);
    gate_ = std::make_unique<SendGate>(s.native_handle());
    lane_ = std::make_unique<LaneStream>(beast::tcp_stream(std::move(s)), *gate_);
  }

  int fd() { return lane_->next_layer().socket().native_handle(); }

  void runUntil(const bool& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < deadline) io_.run_one_for(100ms);
    ASSERT_TRUE(done) << "the write never completed";
  }

  // Sends `tag`-marked chunks directly until the socket takes only part of one; returns every
  // byte handed over, in order (the part taken and the pending rest).
  std::string fillUntilPartly(char tag) {
    std::string handed;
    for (int i = 0; i < 100000; i++) {
      // Bigger than both buffers: a socket takes what fits of it and says how much.
      std::string chunk = std::string(1, tag) + std::to_string(i) + std::string(99997, tag);
      std::string_view v(chunk.data(), chunk.size());
      auto l = gate_->lock();
      auto r = gate_->sendDirect(l, std::span<const std::string_view>(&v, 1));
      if (r == SendGate::Direct::WouldBlock) continue;  // nothing taken: try the next one
      handed += chunk;
      if (r == SendGate::Direct::Partly) return handed;
    }
    ADD_FAILURE() << "the socket never took part of a frame";
    return handed;
  }

  // Reads `n` bytes on the receiving side (in a thread of its own while the test runs the io).
  void startReading(std::size_t n) {
    reader_ = std::thread([this, n] {
      std::string got(n, '\0');
      std::size_t have = 0;
      while (have < n) {
        ssize_t r = ::recv(peer_.native_handle(), got.data() + have, n - have, 0);
        if (r <= 0) break;  // the time limit, or the end
        have += static_cast<std::size_t>(r);
      }
      got.resize(have);
      received_ = std::move(got);
    });
  }
  std::string received() {
    if (reader_.joinable()) reader_.join();
    return received_;
  }

  void TearDown() override {
    if (reader_.joinable()) reader_.join();
  }

  asio::io_context io_;
  tcp::socket peer_{io_};
  std::unique_ptr<SendGate> gate_;
  std::unique_ptr<LaneStream> lane_;
  std::thread reader_;
  std::string received_;
};

TEST_F(GateTest, TheRestOfAPartlySentFrameGoesBeforeTheStreamsNextChunk) {
  const std::string direct = fillUntilPartly('d');
  {
    auto l = gate_->lock();
    EXPECT_FALSE(gate_->idle(l));  // nothing may go directly while a rest is pending
    std::string more = "x";
    std::string_view v(more.data(), 1);
    EXPECT_EQ(gate_->sendDirect(l, std::span<const std::string_view>(&v, 1)), SendGate::Direct::WouldBlock);
  }
  const std::string chunk(200000, 's');
  bool done = false;
  error_code ec;
  std::size_t wrote = 0;
  lane_->async_write_some(asio::buffer(chunk), [&](error_code e, std::size_t n) {
    ec = e;
    wrote = n;
    done = true;
  });
  EXPECT_FALSE(done);  // never completes inside the call
  startReading(direct.size() + chunk.size());
  runUntil(done);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(wrote, chunk.size());  // the whole chunk, never a part a direct send could split
  EXPECT_TRUE(received() == direct + chunk) << "bytes out of order";
  auto l = gate_->lock();
  EXPECT_TRUE(gate_->idle(l));
}

TEST_F(GateTest, NoDirectSendWhileAStreamChunkIsUnderWay) {
  const std::string chunk(300000, 's');
  bool done = false;
  error_code ec;
  lane_->async_write_some(asio::buffer(chunk), [&](error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  io_.poll();
  ASSERT_FALSE(done);  // the socket is full and nobody reads yet
  std::string frame = "direct";
  std::string_view v(frame.data(), frame.size());
  // The receiver makes room, but the chunk's write has not gone on yet (the io is not run): the
  // socket would take a direct send now, in the middle of the chunk.
  startReading(chunk.size() + frame.size());
  std::this_thread::sleep_for(100ms);
  {
    auto l = gate_->lock();
    EXPECT_FALSE(gate_->idle(l));
    EXPECT_EQ(gate_->sendDirect(l, std::span<const std::string_view>(&v, 1)), SendGate::Direct::WouldBlock);
  }
  runUntil(done);
  EXPECT_FALSE(ec) << ec.message();
  {
    auto l = gate_->lock();
    ASSERT_TRUE(gate_->idle(l));
    EXPECT_EQ(gate_->sendDirect(l, std::span<const std::string_view>(&v, 1)), SendGate::Direct::Sent);
  }
  EXPECT_TRUE(received() == chunk + frame);
}

TEST_F(GateTest, PendingRestIsFlushedWithoutAStreamWrite) {
  const std::string direct = fillUntilPartly('p');
  startReading(direct.size());
  error_code ec;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!gate_->flushPending(fd(), ec) && !ec && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(received() == direct);
  auto l = gate_->lock();
  EXPECT_TRUE(gate_->idle(l));
}

TEST_F(GateTest, ClosedGateSendsNothingDirectly) {
  std::string frame = "late";
  std::string_view v(frame.data(), frame.size());
  auto l = gate_->lock();
  gate_->close(l);
  EXPECT_FALSE(gate_->idle(l));
  EXPECT_EQ(gate_->sendDirect(l, std::span<const std::string_view>(&v, 1)), SendGate::Direct::WouldBlock);
}

}  // namespace
}  // namespace tolvane::api
