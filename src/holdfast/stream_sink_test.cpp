// A stream connection's sink: the reader's straight writes, the task's turn, and the frames that
// wait for it, read back from the other end of a socket pair as the service would.
#include "holdfast/stream_sink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "hostwire/decoder.h"

using namespace tolvane;
using namespace tolvane::holdfast;

namespace {

struct SocketPair {
  int host = -1, service = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      host = fds[0];
      service = fds[1];
    }
  }
  ~SocketPair() {
    ::close(host);
    ::close(service);
  }
  // Everything the host side has written so far.
  std::string drain() const {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(service, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
};

pty::OutputFrame frame(std::uint64_t seq, const std::string& data) { return {seq, pty::Bytes::copyOf(data)}; }

// The frames in `bytes`, which must hold nothing else.
std::vector<hostwire::Frame> frames(const std::string& bytes) {
  hostwire::Decoder dec;
  dec.feed(bytes);
  std::vector<hostwire::Frame> out;
  for (;;) {
    auto f = dec.nextFrame();
    EXPECT_TRUE(f.ok());
    if (!f.ok() || !f->has_value()) break;
    out.push_back(std::move(**f));
  }
  EXPECT_TRUE(dec.buffered().empty()) << "a frame was cut short";
  return out;
}

TEST(StreamSink, IdleConnectionGetsTheFrameFromTheReaderWithoutWakingItsTask) {
  SocketPair p;
  ASSERT_GE(p.host, 0);
  StreamSink sink(p.host, 16, 1 << 20);
  std::string batch;
  ASSERT_TRUE(sink.take(batch, 1 << 20, false).ok());  // nothing waits: the reader may write
  EXPECT_TRUE(batch.empty());
  sink.deliver(frame(1, "echo"));
  EXPECT_FALSE(sink.wake().consume());
  EXPECT_EQ(sink.queued(), 0u);
  EXPECT_EQ(sink.last(), 1u);
  auto got = frames(p.drain());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Seq, 1u);
  EXPECT_EQ(got[0].Data, "echo");
}

TEST(StreamSink, UntilTheTaskFindsNothingWaitingFramesQueueAndReplayedOnesAreSkipped) {
  SocketPair p;
  ASSERT_GE(p.host, 0);
  StreamSink sink(p.host, 16, 1 << 20);
  for (std::uint64_t s = 1; s <= 3; s++) sink.deliver(frame(s, "f" + std::to_string(s)));
  EXPECT_TRUE(p.drain().empty());  // the task owns the socket while it replays
  EXPECT_TRUE(sink.wake().consume());
  sink.skipThrough(2);
  std::string batch;
  ASSERT_TRUE(sink.take(batch, 1 << 20, false).ok());
  auto got = frames(batch);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Seq, 3u);
  sink.deliver(frame(4, "f4"));  // the task has a batch to send: it keeps the socket
  EXPECT_TRUE(p.drain().empty());
  batch.clear();
  ASSERT_TRUE(sink.take(batch, 1 << 20, false).ok());
  ASSERT_EQ(frames(batch).size(), 1u);
  batch.clear();
  ASSERT_TRUE(sink.take(batch, 1 << 20, false).ok());
  EXPECT_TRUE(batch.empty());
  sink.deliver(frame(5, "f5"));
  ASSERT_EQ(frames(p.drain()).size(), 1u);
}

// A full socket: whatever part of a frame the reader got onto it, the task sends the rest first,
// then what was queued meanwhile, and every frame arrives whole and in order.
TEST(StreamSink, FrameTheSocketTakesInPartIsFinishedByTheTaskBeforeLaterFrames) {
  SocketPair p;
  ASSERT_GE(p.host, 0);
  int small = 4096;
  ::setsockopt(p.host, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  StreamSink sink(p.host, 256, 1 << 24);
  std::string batch;
  ASSERT_TRUE(sink.take(batch, 1 << 24, false).ok());
  std::string received;
  std::vector<std::string> sent;
  for (std::uint64_t s = 1; s <= 6; s++) {
    sent.push_back(std::string(20000 + s, static_cast<char>('a' + s)));
    sink.deliver(frame(s, sent.back()));
  }
  EXPECT_TRUE(sink.wake().consume());
  for (;;) {
    received += p.drain();
    batch.clear();
    ASSERT_TRUE(sink.take(batch, 1 << 24, false).ok());
    if (batch.empty()) break;
    // The task's write: all of it, in order, behind what the reader put on the socket.
    std::size_t at = 0;
    while (at < batch.size()) {
      ssize_t n = ::send(p.host, batch.data() + at, batch.size() - at, MSG_DONTWAIT);
      if (n > 0) at += static_cast<std::size_t>(n);
      received += p.drain();
    }
  }
  received += p.drain();
  auto got = frames(received);
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].Seq, i + 1);
    EXPECT_EQ(got[i].Data, sent[i]) << "frame " << i + 1;
  }
}

}  // namespace
