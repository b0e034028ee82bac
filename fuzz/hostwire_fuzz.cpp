// Feeds arbitrary bytes to the host link's readers: the frame reader, the line reader and every
// message decoder, including the opening-line and request paths the host runs on whatever a
// peer sends first. Besides "never crash", it checks:
//   - bytes fed in pieces decode exactly as when fed at once;
//   - every message that decodes encodes to one line that decodes back to the same record;
//   - Base64 that decodes re-encodes to text that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "hostwire/decoder.h"
#include "hostwire/messages.h"
#include "hostwire/wire.h"
#include "check.h"

using namespace tolvane;
using namespace tolvane::hostwire;

namespace {

// What a reader made of the input: the frames or lines in order, then how it stopped.
struct Outcome {
  std::vector<Frame> frames;
  std::vector<std::string> lines;
  std::string stop;  // error text, or the end-of-input text when the input simply ran out

  bool operator==(const Outcome&) const = default;
};

// Reads `input` in pieces of `chunk` bytes: `lines` lines first, then frames (a stream
// connection's shape; lines = 0 reads frames only, a large value lines only).
Outcome readAll(std::string_view input, std::size_t chunk, int lines, std::size_t maxLine) {
  Outcome out;
  Decoder dec(maxLine);
  std::size_t pos = 0;
  for (;;) {
    bool progress = true;
    while (progress) {
      progress = false;
      if (static_cast<int>(out.lines.size()) < lines) {
        auto l = dec.nextLine();
        if (!l.ok()) {
          out.stop = l.error().text();
          return out;
        }
        if (l->has_value()) {
          out.lines.push_back(std::move(**l));
          progress = true;
        }
      } else {
        auto f = dec.nextFrame();
        if (!f.ok()) {
          check(f.error().is(ErrFrameTooLarge), "frame errors wrap ErrFrameTooLarge");
          out.stop = f.error().text();
          return out;
        }
        if (f->has_value()) {
          check((*f)->Data.size() <= maxFramePayload, "payload within the limit");
          out.frames.push_back(std::move(**f));
          progress = true;
        }
      }
    }
    if (pos >= input.size()) {
      out.stop = dec.endOfInput().text();
      return out;
    }
    const std::size_t n = std::min(chunk, input.size() - pos);
    dec.feed(input.substr(pos, n));
    pos += n;
  }
}

template <class M, class Parse>
void roundTrip(std::string_view line, Parse parse) {
  base::Result<M> m = parse(line);
  if (!m.ok()) {
    check(m.error().is(ErrBadMessage), "decode errors wrap ErrBadMessage");
    return;
  }
  const std::string again = encodeLine(*m);
  check(!again.empty() && again.back() == '\n' && again.find('\n') == again.size() - 1, "one line per message");
  base::Result<M> back = parse(again);
  check(back.ok(), "an encoded message decodes");
  check(*back == *m, "decode(encode(m)) == m");
}

void messages(std::string_view line) {
  auto opening = parseOpeningLine(line);
  if (opening.ok()) {
    auto kind = classifyOpeningLine(*opening);
    check(kind.ok() == (!opening->Attach.empty() || opening->Hello == protocolMajor), "opening line decision");
  }
  auto request = parseRequest(line);
  if (request.ok()) {
    auto verb = ParseVerb(request->Verb);
    (void)verb;
  }
  roundTrip<Hello>(line, parseHello);
  roundTrip<Attach>(line, parseAttach);
  roundTrip<AttachReply>(line, parseAttachReply);
  roundTrip<Request>(line, parseRequest);
  roundTrip<Response>(line, parseResponse);
  // openingLine has no encoder of its own: its two shapes are a Hello and an Attach.
  if (opening.ok() && !opening->Attach.empty()) {
    auto viaAttach = parseOpeningLine(encodeLine(Attach{opening->Attach, opening->From}));
    check(viaAttach.ok() && viaAttach->Attach == opening->Attach && viaAttach->From == opening->From,
          "opening line as an attach");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const uint8_t chunkSel = data[0];
  const uint8_t modeSel = data[1];
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t chunk = (chunkSel % 64) + 1;
  // A small line limit now and then, so that the limit's own paths are reached.
  const std::size_t maxLine = (modeSel & 0x80) ? 64 : maxLineBytes;

  const int lines = modeSel % 4;  // 0: frames only, 1-2: a stream connection, 3: lines only
  const int wantLines = lines == 3 ? 1 << 30 : lines;
  Outcome whole = readAll(input, input.size() + 1, wantLines, maxLine);
  Outcome pieces = readAll(input, chunk, wantLines, maxLine);
  check(whole == pieces, "reading in pieces gives what reading at once gives");

  for (const auto& l : whole.lines) messages(l);
  if (lines == 3 && whole.lines.empty()) messages(input);  // a line as the decoders see it raw

  if (modeSel & 0x40) {
    auto raw = base::decodeBase64(input);
    if (raw.ok()) {
      const std::string text = base::encodeBase64(*raw);
      auto again = base::decodeBase64(text);
      check(again.ok() && *again == *raw, "Base64 round trip");
    }
  }
  return 0;
}
