// Frames, the incremental decoder, the blocking-descriptor helpers and the socket path check.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "hostwire/decoder.h"
#include "hostwire/fd_io.h"
#include "hostwire/frame.h"
#include "hostwire/wire.h"

using namespace tolvane;
using namespace tolvane::hostwire;

namespace {

// Builds a string from numeric byte values, so expected frames can hold zero bytes that would end
// a C string literal early.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

// A writer that records each write it is given and can fail on the n-th one.
struct RecordingWriter {
  // A pointer, because operator() is const and the writer is passed as a temporary; the test owns
  // the vector and inspects it afterwards.
  std::vector<std::string>* writes;
  int failOn = -1;  // index of the write that fails
  base::Status operator()(std::string_view b) const {
    // The number of writes so far is the index of this one, so 0 fails the header, 1 fails the
    // payload and the default -1 matches nothing. The failed attempt is recorded too, which lets a
    // test see whether another write follows it.
    if (static_cast<int>(writes->size()) == failOn) {
      writes->emplace_back("<failed>");
      return base::Error("write " + std::to_string(failOn) + " failed");
    }
    writes->emplace_back(b);
    return base::Status::Ok();
  }
};

std::string frameBytes(uint8_t kind, uint64_t seq, std::string_view data) {
  std::string out;
  // EXPECT and not ASSERT, because ASSERT macros only work in functions returning void.
  EXPECT_TRUE(AppendFrame(out, kind, seq, data).ok());
  return out;
}

// Takes every whole frame the decoder holds.
std::vector<Frame> drainFrames(Decoder& dec) {
  std::vector<Frame> out;
  for (;;) {
    auto f = dec.nextFrame();
    EXPECT_TRUE(f.ok()) << f.error().text();
    // An error must end the loop as well: an oversized header stays in the buffer, so nextFrame()
    // would report it again on each call.
    if (!f.ok() || !f->has_value()) return out;
    out.push_back(std::move(**f));
  }
}

// Takes every whole line the decoder holds. An overlong line is not consumed, so this loop also
// has to stop on an error.
std::vector<std::string> drainLines(Decoder& dec) {
  std::vector<std::string> out;
  for (;;) {
    auto l = dec.nextLine();
    EXPECT_TRUE(l.ok()) << l.error().text();
    if (!l.ok() || !l->has_value()) return out;
    out.push_back(std::move(**l));
  }
}

}  // namespace

TEST(Frame, HeaderOfAnOutputFrameByteForByte) {
  std::vector<std::string> writes;
  ASSERT_TRUE(WriteFrame(RecordingWriter{&writes}, kindOutput, 1, "abc").ok());
  ASSERT_EQ(writes.size(), 2u);
  // One byte of kind, eight of seq 1 and four of length 3 make the 13 header bytes.
  EXPECT_EQ(writes[0], bytes({0x00, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x03}));
  EXPECT_EQ(writes[1], bytes({0x61, 0x62, 0x63}));
  // The batching encoder has to produce the same bytes as WriteFrame's two writes joined together.
  EXPECT_EQ(frameBytes(kindOutput, 1, "abc"), writes[0] + writes[1]);

  // Every byte of seq and length lands in its place, most significant first.
  const auto h = encodeFrameHeader(0xFE, 0x0102030405060708ull, 0x0A0B0C0Du);
  // Each byte has a different value, so a swapped or misplaced one shows up; 0xFE also covers a
  // byte that is negative where char is signed.
  EXPECT_EQ(std::string(h.data(), h.size()),
            bytes({0xFE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0B, 0x0C, 0x0D}));
}

TEST(Frame, EmptyFrameIsOneWriteOfThirteenBytes) {
  std::vector<std::string> writes;
  ASSERT_TRUE(WriteFrame(RecordingWriter{&writes}, kindEnd, 42, "").ok());
  // WriteFrame returns after the header when there is no payload; an extra empty write would make
  // this 2.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], bytes({0x01, 0, 0, 0, 0, 0, 0, 0, 42, 0, 0, 0, 0}));
}

TEST(Frame, PayloadLimitOnBothSides) {
  // The limit is 4194304 bytes, one less than the length in the error text further down. Exactly
  // that many must pass both sides, and one more must fail on both.
  const std::string atLimit(maxFramePayload, 'x');
  const std::string overLimit(maxFramePayload + 1, 'x');

  std::vector<std::string> writes;
  ASSERT_TRUE(WriteFrame(RecordingWriter{&writes}, kindOutput, 9, atLimit).ok());
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].size(), maxFramePayload);

  Decoder dec;
  dec.feed(writes[0] + writes[1]);
  auto got = dec.nextFrame();
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Seq, 9u);
  EXPECT_EQ((*got)->Data.size(), maxFramePayload);

  // The writer refuses before writing anything.
  writes.clear();
  base::Status st = WriteFrame(RecordingWriter{&writes}, kindOutput, 10, overLimit);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(ErrFrameTooLarge));
  // The writer returns the bare sentinel, while the reader's error also names the length, through
  // frameTooLarge().
  EXPECT_EQ(st.error().text(), "hostwire: frame too large");
  EXPECT_TRUE(writes.empty());
  std::string batch;
  EXPECT_TRUE(AppendFrame(batch, kindOutput, 10, overLimit).error().is(ErrFrameTooLarge));
  // Not even a header may be left behind, or the frames batched after it would be misread.
  EXPECT_TRUE(batch.empty());

  // The reader refuses right after the header, without waiting for any payload.
  Decoder dec2;
  const auto h = encodeFrameHeader(kindOutput, 10, maxFramePayload + 1);
  dec2.feed(std::string_view(h.data(), h.size()));
  auto bad = dec2.nextFrame();
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(ErrFrameTooLarge));
  EXPECT_EQ(bad.error().text(), "hostwire: frame too large: 4194305 bytes");

  // The largest value the four length bytes can hold; it has to be read as unsigned to appear as
  // 4294967295 in the message.
  const auto huge = encodeFrameHeader(kindOutput, 1, 0xFFFFFFFFu);
  Decoder dec3;
  dec3.feed(std::string_view(huge.data(), huge.size()));
  EXPECT_EQ(dec3.nextFrame().error().text(), "hostwire: frame too large: 4294967295 bytes");
}

TEST(Frame, FirstWriteErrorIsReturnedUnchanged) {
  for (int failOn : {0, 1}) {
    std::vector<std::string> writes;
    base::Status st = WriteFrame(RecordingWriter{&writes, failOn}, kindOutput, 3, "payload");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "write " + std::to_string(failOn) + " failed");
    // A failed header leaves one record and a failed payload two, since the failed attempt counts
    // as a record.
    EXPECT_EQ(writes.size(), static_cast<size_t>(failOn + 1)) << "nothing is written after a failure";
  }
}

TEST(Decoder, FramesSplitAtEveryBytePosition) {
  const std::vector<Frame> want = {
      {kindOutput, 1, "hello"},
      {kindOutput, 2, ""},
      {0x07, 5, std::string("\0\n\xff", 3)},  // any kind but 1 is output, payload is raw bytes
      {kindEnd, 5, ""},
  };
  // The four frames take 18 + 13 + 16 + 13 = 60 bytes, so the loop below tries 61 cuts, including
  // the two that leave one side empty.
  std::string stream;
  for (const auto& f : want) stream += frameBytes(f.Kind, f.Seq, f.Data);

  for (size_t cut = 0; cut <= stream.size(); cut++) {
    // A fresh decoder for each cut, so that no state carries over from the previous one.
    Decoder dec;
    dec.feed(stream.substr(0, cut));
    std::vector<Frame> got = drainFrames(dec);
    dec.feed(stream.substr(cut));
    for (auto& f : drainFrames(dec)) got.push_back(std::move(f));
    ASSERT_EQ(got, want) << "cut at " << cut;
    EXPECT_TRUE(dec.buffered().empty());
    EXPECT_TRUE(dec.endOfInput().is(ErrEOF));
  }

  // One byte at a time: nothing appears before its last byte.
  Decoder dec;
  std::vector<Frame> got;
  // An empty frame is complete with its thirteenth header byte, the others with the last byte of
  // their payload.
  for (char c : stream) {
    dec.feed(std::string_view(&c, 1));
    for (auto& f : drainFrames(dec)) got.push_back(std::move(f));
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(want.back().isEnd());
  EXPECT_FALSE(want[2].isEnd());
}

TEST(Decoder, LinesSplitAtEveryBytePositionAndSeveralInOneRead) {
  // The third line holds only spaces and is skipped as white space between messages, so four
  // newlines give three results.
  const std::string stream = "{\"hello\":1,\"host\":\"v\"}\n{\"id\":1}\n  \n{\"id\":2,\"verb\":\"ping\"}\r\n";
  // nextLine() cuts at the newline alone, so the carriage return before it stays in the last
  // result; JSON treats it as white space.
  const std::vector<std::string> want = {"{\"hello\":1,\"host\":\"v\"}", "{\"id\":1}", "{\"id\":2,\"verb\":\"ping\"}\r"};
  for (size_t cut = 0; cut <= stream.size(); cut++) {
    Decoder dec;
    dec.feed(stream.substr(0, cut));
    std::vector<std::string> got = drainLines(dec);
    dec.feed(stream.substr(cut));
    for (auto& l : drainLines(dec)) got.push_back(std::move(l));
    ASSERT_EQ(got, want) << "cut at " << cut;
    EXPECT_TRUE(dec.endOfInput().is(ErrEOF));
  }
}

TEST(Decoder, LineThenFramesInOneReadKeepsTheFrames) {
  // A stream connection: the host's hello, the attach reply and the replay may arrive together.
  std::string read = "{\"hello\":1,\"host\":\"v\"}\n{\"complete\":true,\"seq\":2}\n";
  read += frameBytes(kindOutput, 1, "one");
  // The newline is payload here and must not be taken for the end of a line.
  read += frameBytes(kindOutput, 2, "two\n");
  // Five of the thirteen header bytes: too few for a frame, so they have to stay buffered until
  // the rest is fed below.
  read += frameBytes(kindEnd, 2, "").substr(0, 5);  // and part of the next frame

  Decoder dec;
  dec.feed(read);
  // The first star opens the Result and the second the optional. Lines must be taken before
  // frames, in stream order, because the decoder does not detect which form comes next.
  EXPECT_EQ(**dec.nextLine(), "{\"hello\":1,\"host\":\"v\"}");
  EXPECT_EQ(**dec.nextLine(), "{\"complete\":true,\"seq\":2}");
  std::vector<Frame> got = drainFrames(dec);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Frame{kindOutput, 1, "one"}));
  EXPECT_EQ(got[1], (Frame{kindOutput, 2, "two\n"}));
  EXPECT_EQ(dec.buffered().size(), 5u);
  // The same five bytes make the end of input count as truncated at this point.
  EXPECT_TRUE(dec.endOfInput().is(ErrUnexpectedEOF));
  dec.feed(frameBytes(kindEnd, 2, "").substr(5));
  got = drainFrames(dec);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].isEnd());
}

TEST(Decoder, EndOfInputTellsCleanFromTruncated) {
  // The frame for "abc" is 13 + 3 = 16 bytes, so cuts at 12, 13 and 15 end inside the header,
  // right after it, and one byte short of the whole frame.
  struct Case {
    const char* name;
    std::string buffered;
    bool line;  // read as lines (white space between messages is skipped first)
    const base::Sentinel* want;
  } cases[] = {
      {"nothing", "", false, &ErrEOF},
      {"part of a header", frameBytes(kindOutput, 1, "abc").substr(0, 12), false, &ErrUnexpectedEOF},
      {"header without payload", frameBytes(kindOutput, 1, "abc").substr(0, 13), false, &ErrUnexpectedEOF},
      {"part of a payload", frameBytes(kindOutput, 1, "abc").substr(0, 15), false, &ErrUnexpectedEOF},
      {"white space between lines", " \r\n\t", true, &ErrEOF},
      {"an opening brace", "{", true, &ErrUnexpectedEOF},
      {"a line without its newline", "{\"id\":1}", true, &ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    Decoder dec;
    dec.feed(c.buffered);
    // nextLine() has to run before endOfInput() is asked: it removes the leading white space,
    // which would otherwise count as pending input and give ErrUnexpectedEOF.
    if (c.line) {
      auto l = dec.nextLine();
      ASSERT_TRUE(l.ok() && !l->has_value()) << c.name;
    } else {
      auto f = dec.nextFrame();
      ASSERT_TRUE(f.ok() && !f->has_value()) << c.name;
    }
    EXPECT_TRUE(dec.endOfInput().is(*c.want)) << c.name << ": " << dec.endOfInput().text();
  }
}

TEST(Decoder, OverlongLineIsRefused) {
  Decoder dec(16);
  dec.feed(std::string(16, 'x'));
  auto l = dec.nextLine();
  ASSERT_TRUE(l.ok() && !l->has_value()) << "16 bytes without a newline are still allowed";
  // The seventeenth byte settles it, since no later newline could bring the line back within the
  // limit.
  dec.feed("y");
  l = dec.nextLine();
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.error().is(ErrLineTooLong));
  EXPECT_EQ(l.error().text(), "hostwire: message line too long: more than 16 bytes");

  // A long line that arrives whole, newline included, is refused too.
  Decoder dec2(16);
  // The newline is found this time, so the check on the measured length refuses the line, not the
  // one on unfinished input.
  dec2.feed(std::string(17, 'x') + "\n{}\n");
  EXPECT_TRUE(dec2.nextLine().error().is(ErrLineTooLong));
  Decoder dec3(16);
  // The newline does not count towards the limit: 17 bytes are buffered, but the line has 16.
  dec3.feed(std::string(16, 'x') + "\n");
  EXPECT_EQ(**dec3.nextLine(), std::string(16, 'x'));
}

TEST(Decoder, ReadLoopsGetWholeMessagesFromShortReads) {
  std::string stream = "{\"complete\":false,\"seq\":7}\n";
  stream += frameBytes(kindOutput, 7, std::string(10000, 'z'));
  stream += frameBytes(kindEnd, 7, "");
  // A reader that hands out at most 3 bytes per call, then the end of input.
  size_t pos = 0;
  int reads = 0;
  auto reader = [&](std::span<char> buf) -> base::Result<size_t> {
    reads++;
    // Once the stream is used up this gives 0, which the read loops take as the end of input.
    size_t n = std::min({buf.size(), size_t{3}, stream.size() - pos});
    std::copy_n(stream.data() + pos, n, buf.data());
    pos += n;
    return n;
  };
  Decoder dec;
  auto line = ReadLine(reader, dec);
  ASSERT_TRUE(line.ok()) << line.error().text();
  EXPECT_EQ(*line, "{\"complete\":false,\"seq\":7}");
  // The same decoder must serve ReadLine and ReadFrame, since a read may already have brought in
  // bytes that belong to the next message.
  auto f1 = ReadFrame(reader, dec);
  ASSERT_TRUE(f1.ok()) << f1.error().text();
  EXPECT_EQ(f1->Data, std::string(10000, 'z'));
  auto f2 = ReadFrame(reader, dec);
  ASSERT_TRUE(f2.ok());
  EXPECT_TRUE(f2->isEnd());
  EXPECT_EQ(f2->Seq, 7u);
  auto f3 = ReadFrame(reader, dec);
  ASSERT_FALSE(f3.ok());
  EXPECT_TRUE(f3.error().is(ErrEOF));
  // The stream is 27 + 10013 + 13 = 10053 bytes, which takes 3351 reads of 3 bytes and one more
  // that returns 0.
  EXPECT_GT(reads, 3000);

  // A read error comes back unchanged.
  Decoder dec2;
  // The decoder is empty, so both loops have to call the reader and meet its error.
  auto failing = [](std::span<char>) -> base::Result<size_t> { return base::Error("read failed"); };
  EXPECT_EQ(ReadFrame(failing, dec2).error().text(), "read failed");
  EXPECT_EQ(ReadLine(failing, dec2).error().text(), "read failed");
}

TEST(Decoder, LargeFrameAfterSmallOnesAndBufferReuse) {
  Decoder dec;
  for (int round = 0; round < 3; round++) {
    std::string stream = frameBytes(kindOutput, 1, "a");
    // Each round fills the payload with its own digit, so bytes left over from an earlier round
    // would show in the comparison.
    stream += frameBytes(kindOutput, 2, std::string(maxFramePayload, static_cast<char>('0' + round)));
    stream += frameBytes(kindOutput, 3, "c");
    // Feed in uneven chunks so the buffer grows, compacts and empties along the way.
    for (size_t pos = 0; pos < stream.size();) {
      // A stream of 4194345 bytes goes in as five chunks of 700001 and a last one of 694340.
      size_t n = std::min(stream.size() - pos, size_t{700001});
      dec.feed(std::string_view(stream).substr(pos, n));
      pos += n;
    }
    auto got = drainFrames(dec);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].Data, std::string(maxFramePayload, static_cast<char>('0' + round)));
    EXPECT_EQ(got[2].Data, "c");
    // consume() releases a buffer of this size once it is empty, so the next round starts by
    // allocating again.
    EXPECT_TRUE(dec.buffered().empty());
  }
}

TEST(FdIO, FramesAndLinesOverABlockingSocketPair) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // One thread holds both blocking ends, so all that is written before the first read has to fit
  // in the socket's buffers.
  ASSERT_TRUE(writeAllFd(sv[0], "{\"hello\":1}\n").ok());
  ASSERT_TRUE(WriteFrame(FdWriter{sv[0]}, kindOutput, 1, "out").ok());
  ASSERT_TRUE(WriteFrame(FdWriter{sv[0]}, kindEnd, 1, "").ok());
  ::close(sv[0]);

  Decoder dec;
  // A stream socket keeps no message boundaries: this read may also bring in the frames, which
  // then wait in dec.
  EXPECT_EQ(*ReadLine(FdReader{sv[1]}, dec), "{\"hello\":1}");
  auto f = ReadFrame(FdReader{sv[1]}, dec);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, (Frame{kindOutput, 1, "out"}));
  f = ReadFrame(FdReader{sv[1]}, dec);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->isEnd());
  f = ReadFrame(FdReader{sv[1]}, dec);
  ASSERT_FALSE(f.ok());
  // The writing end is closed and nothing is buffered, so a read of 0 counts as a clean end.
  EXPECT_TRUE(f.error().is(ErrEOF));

  // Writing to a connection whose peer is gone is an error, not a signal.
  int sv2[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv2), 0);
  ::close(sv2[1]);
  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE is ignored just above, for the whole process; with its default action this write would
  // end the test program.
  base::Status st = WriteFrame(FdWriter{sv2[0]}, kindOutput, 1, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().errnoValue(), EPIPE);
  ::close(sv2[0]);
  ::close(sv[1]);
  // The descriptor has just been closed, which makes read(2) fail with EBADF.
  EXPECT_EQ(readFd(sv[1], std::span<char>()).error().errnoValue(), EBADF);
}

TEST(SocketPath, LengthRule) {
  // The prefix has 5 bytes, so 98 more give 103, the longest path accepted; one more byte is
  // refused.
  const std::string at103 = "/tmp/" + std::string(98, 's');
  const std::string at104 = at103 + "t";
  ASSERT_EQ(at103.size(), 103u);
  EXPECT_TRUE(CheckSocketPath(at103).ok());
  EXPECT_TRUE(CheckSocketPath("/tmp/h.sock").ok());

  base::Status st = CheckSocketPath(at104);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "hostwire: socket path is 104 bytes, over the 103 the platform allows, and bind "
                               "would truncate it silently: " +
                                   at104);
  // An empty path is within the length limit, so it has a check and a message of its own.
  EXPECT_EQ(CheckSocketPath("").error().text(), "hostwire: empty socket path");
  EXPECT_FALSE(CheckSocketPath(std::string(4096, 'p')).ok());
}
