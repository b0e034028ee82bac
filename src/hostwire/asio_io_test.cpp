// The coroutine helpers over a real unix socket pair.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "hostwire/asio_io.h"
#include "hostwire/messages.h"

using namespace tolvane;
using namespace tolvane::hostwire;
using namespace std::chrono_literals;
using asio::use_awaitable;

namespace {

// A connected pair of sockets and the context that drives both ends.
struct Pair {
  // Declared before the sockets, so it is destroyed after them; they need their context for as
  // long as they live.
  asio::io_context io;
  Socket a{io};
  Socket b{io};
  Pair() { asio::local::connect_pair(a, b); }

  // Runs the coroutines to their end, failing the test if they take longer than the deadline.
  void run(std::vector<std::function<asio::awaitable<void>()>> tasks) {
    // Counts coroutines that ended, whether normally or by an exception. The first exception is
    // kept and thrown again once all have ended, so a throw in one does not stop the others.
    size_t done = 0;
    std::exception_ptr failure;
    for (auto& t : tasks) {
      // The closures stay in `tasks` until run returns, which matters because a lambda coroutine
      // reaches its captures through its closure.
      asio::co_spawn(io, t(), [&](std::exception_ptr e) {
        done++;
        if (e && !failure) failure = e;
      });
    }
    // Returns early once no work is left. The context then stays stopped, so a Pair serves a
    // single run.
    io.run_for(10s);
    ASSERT_EQ(done, tasks.size()) << "coroutines did not finish within the deadline";
    if (failure) std::rethrow_exception(failure);
  }
};

// The bytes of one frame as they travel on the socket, for tests that cut or join them by hand.
std::string frameBytes(uint8_t kind, uint64_t seq, std::string_view data) {
  std::string out;
  EXPECT_TRUE(AppendFrame(out, kind, seq, data).ok());
  return out;
}

// Takes the bytes by value so that the coroutine itself keeps them alive while the write is
// suspended.
asio::awaitable<void> writeRaw(Socket& s, std::string bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), use_awaitable);
}

}  // namespace

// Writer and reader run as separate coroutines because the largest payload does not fit in a
// socket's buffer: the write can finish only while the other end reads.
TEST(AsioIO, FramesRoundTripIncludingTheLargestPayload) {
  Pair p;
  const std::vector<Frame> sent = {
      {kindOutput, 1, "abc"},
      {kindOutput, 2, std::string(maxFramePayload, 'q')},
      {kindOutput, 3, ""},
      {kindEnd, 3, ""},
  };
  std::vector<Frame> got;
  base::Error endErr;
  base::Status tooLarge;
  p.run({
      [&]() -> asio::awaitable<void> {
        for (const auto& f : sent) {
          base::Status st = co_await WriteFrame(p.a, f.Kind, f.Seq, f.Data);
          EXPECT_TRUE(st.ok()) << st.error().text();
        }
        // One byte over the limit must put nothing on the socket. Had a header gone out, the
        // reader would end with another error than the ErrEOF expected below.
        tooLarge = co_await WriteFrame(p.a, kindOutput, 4, std::string(maxFramePayload + 1, 'x'));
        // Ends the reader's loop, which stops at its first error.
        p.a.close();
      },
      [&]() -> asio::awaitable<void> {
        Decoder dec;
        for (;;) {
          auto f = co_await ReadFrame(p.b, dec);
          if (!f.ok()) {
            endErr = f.error();
            break;
          }
          got.push_back(std::move(*f));
        }
      },
  });
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(endErr.is(ErrEOF)) << endErr.text();
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_TRUE(tooLarge.error().is(ErrFrameTooLarge));
}

TEST(AsioIO, HeaderOverTheLimitFailsWithoutWaitingForThePayload) {
  Pair p;
  base::Error err;
  p.run({[&]() -> asio::awaitable<void> {
    // Built by hand, since WriteFrame would refuse this size. The limit is 4194304 bytes, so the
    // header announces 4194305.
    const auto h = encodeFrameHeader(kindOutput, 1, maxFramePayload + 1);
    co_await writeRaw(p.a, std::string(h.data(), h.size()));
    Decoder dec;
    auto f = co_await ReadFrame(p.b, dec);  // the writer stays open and sends nothing more
    if (!f.ok()) err = f.error();
  }});
  EXPECT_TRUE(err.is(ErrFrameTooLarge));
  EXPECT_EQ(err.text(), "hostwire: frame too large: 4194305 bytes");
}

// One read may bring in both lines and all three frames. The same decoder therefore has to serve
// ReadLine and ReadFrame, or the frames that arrived behind the lines would be lost.
TEST(AsioIO, ReplyLineAndFramesArrivingInOneWrite) {
  Pair p;
  std::string all = encodeLine(Hello{1, "h", "", {}});
  all += encodeLine(AttachReply{"", true, 2});
  all += frameBytes(kindOutput, 1, "first\n");
  all += frameBytes(kindOutput, 2, "second");
  all += frameBytes(kindEnd, 2, "");
  std::vector<std::string> lines;
  std::vector<Frame> frames;
  p.run({[&]() -> asio::awaitable<void> {
    co_await writeRaw(p.a, all);
    // With the sending side shut, a frame that came up short would fail at once instead of waiting
    // for the deadline.
    p.a.shutdown(Socket::shutdown_send);
    Decoder dec;
    for (int i = 0; i < 2; i++) {
      auto l = co_await ReadLine(p.b, dec);
      EXPECT_TRUE(l.ok());
      if (l.ok()) lines.push_back(*l);
    }
    for (int i = 0; i < 3; i++) {
      auto f = co_await ReadFrame(p.b, dec);
      EXPECT_TRUE(f.ok()) << f.error().text();
      if (f.ok()) frames.push_back(*f);
    }
  }});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(*parseHello(lines[0]), (Hello{1, "h", "", {}}));
  EXPECT_EQ(*parseAttachReply(lines[1]), (AttachReply{"", true, 2}));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].Data, "first\n");
  EXPECT_EQ(frames[1].Data, "second");
  EXPECT_TRUE(frames[2].isEnd());
}

// Nearly every read ends inside a message, so both readers have to go round their loops many
// times, and the switch from line to frame must not lose a byte.
TEST(AsioIO, MessagesTrickledOneByteAtATime) {
  Pair p;
  std::string all = encodeLine(Attach{"s", 5});
  all += frameBytes(kindOutput, 6, "xyz");
  std::string line;
  Frame frame;
  p.run({
      [&]() -> asio::awaitable<void> {
        for (char c : all) {
          co_await asio::async_write(p.a, asio::buffer(&c, 1), use_awaitable);
          asio::steady_timer t(p.io, 1ms);  // let the reader see each byte on its own
          co_await t.async_wait(use_awaitable);
        }
      },
      [&]() -> asio::awaitable<void> {
        Decoder dec;
        auto l = co_await ReadLine(p.b, dec);
        EXPECT_TRUE(l.ok());
        if (l.ok()) line = *l;
        auto f = co_await ReadFrame(p.b, dec);
        EXPECT_TRUE(f.ok());
        if (f.ok()) frame = *f;
      },
  });
  EXPECT_EQ(*parseAttach(line), (Attach{"s", 5}));
  EXPECT_EQ(frame, (Frame{kindOutput, 6, "xyz"}));
}

TEST(AsioIO, EndOfInputInsideAndBetweenMessages) {
  // The cuts follow from the 13-byte header: 6 bytes stop inside it, while 14 bytes hold all of it
  // and one of the three payload bytes. Ending before any byte gives ErrEOF, ending after some
  // gives ErrUnexpectedEOF, for lines and frames alike.
  struct Case {
    const char* name;
    std::string sent;
    bool line;
    const base::Sentinel* want;
  } cases[] = {
      {"nothing sent, frame wanted", "", false, &ErrEOF},
      {"half a header", frameBytes(kindOutput, 1, "abc").substr(0, 6), false, &ErrUnexpectedEOF},
      {"payload cut short", frameBytes(kindOutput, 1, "abc").substr(0, 14), false, &ErrUnexpectedEOF},
      {"nothing sent, line wanted", "", true, &ErrEOF},
      {"an opening brace", "{", true, &ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    Pair p;
    base::Error err;
    p.run({[&]() -> asio::awaitable<void> {
      if (!c.sent.empty()) co_await writeRaw(p.a, c.sent);
      // What was written before the close can still be read at the other end, so the reader sees
      // those bytes first and the end of input after them.
      p.a.close();
      Decoder dec;
      if (c.line) {
        auto l = co_await ReadLine(p.b, dec);
        if (!l.ok()) err = l.error();
      } else {
        auto f = co_await ReadFrame(p.b, dec);
        if (!f.ok()) err = f.error();
      }
    }});
    EXPECT_TRUE(err.is(*c.want)) << c.name << ": " << err.text();
  }
}

TEST(AsioIO, CancelledReadKeepsWhatArrived) {
  using namespace asio::experimental::awaitable_operators;
  Pair p;
  const std::string whole = frameBytes(kindOutput, 9, "split across a timeout");
  bool timedOut = false;
  Frame frame;
  p.run({[&]() -> asio::awaitable<void> {
    // Lives across both reads, as it holds the bytes that the cancelled one received.
    Decoder dec;
    // Ten of the 13 header bytes, so the first read can't even learn the payload's length and has
    // to wait until the timer ends it.
    co_await writeRaw(p.a, whole.substr(0, 10));
    asio::steady_timer deadline(p.io, 50ms);
    // The operator waits for whichever finishes first and cancels the other; index 1 means the
    // timer won.
    auto first = co_await (ReadFrame(p.b, dec) || deadline.async_wait(use_awaitable));
    timedOut = first.index() == 1;
    // The remaining 25 of the frame's 35 bytes. They decode only if the first ten were kept.
    co_await writeRaw(p.a, whole.substr(10));
    auto f = co_await ReadFrame(p.b, dec);
    EXPECT_TRUE(f.ok());
    if (f.ok()) frame = *f;
  }});
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(frame, (Frame{kindOutput, 9, "split across a timeout"}));
}

// Both writers must report the closed peer as an error that still carries its errno, which ioError
// keeps for system errors.
TEST(AsioIO, WritesToAClosedPeerFail) {
  Pair p;
  base::Status frameSt, lineSt;
  p.b.close();
  p.run({[&]() -> asio::awaitable<void> {
    frameSt = co_await WriteFrame(p.a, kindOutput, 1, "x");
    // A named variable keeps the text alive until the write completes, since WriteLine only views
    // it.
    const std::string line = encodeLine(Hello{1, "h", "", {}});
    lineSt = co_await WriteLine(p.a, line);
  }});
  ASSERT_FALSE(frameSt.ok());
  EXPECT_EQ(frameSt.error().errnoValue(), EPIPE) << frameSt.error().text();
  ASSERT_FALSE(lineSt.ok());
  EXPECT_EQ(lineSt.error().errnoValue(), EPIPE);
}

TEST(AsioIO, LinesBothWays) {
  Pair p;
  Request sent;
  sent.ID = 1;
  sent.Verb = "write";
  sent.Session = "s";
  sent.Data = std::string(200000, '\x1b');  // bigger than one socket buffer
  // Starts as an error, so the test fails with a clear text if the line is never read.
  base::Result<Request> got = base::Error("not read");
  p.run({
      [&]() -> asio::awaitable<void> {
        // The line is too long for one write to the socket, so it crosses in pieces while the
        // other coroutine reads, and ReadLine has to join them again.
        const std::string line = encodeLine(sent);
        base::Status st = co_await WriteLine(p.a, line);
        EXPECT_TRUE(st.ok());
      },
      [&]() -> asio::awaitable<void> {
        Decoder dec;
        auto l = co_await ReadLine(p.b, dec);
        if (l.ok()) got = parseRequest(*l);
      },
  });
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, sent);
}
