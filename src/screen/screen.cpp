#include "screen/screen.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "screen/emulator.h"

namespace tolvane::screen {

namespace {

// Lines as read: no-break spaces become spaces, trailing spaces go, and so do trailing blank
// lines.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    const std::string& l = lines[i];
    std::size_t start = out.size();
    for (std::size_t k = 0; k < l.size(); ++k) {
      if (l[k] == '\xC2' && k + 1 < l.size() && l[k + 1] == '\xA0') {
        out += ' ';
        ++k;
      } else {
        out += l[k];
      }
    }
    std::size_t end = out.size();
    while (end > start && out[end - 1] == ' ') --end;
    out.resize(end);
  }
  std::size_t end = out.size();
  while (end > 0 && out[end - 1] == '\n') --end;
  out.resize(end);
  return out;
}

// The end of the run of NULs that starts at `i`: eight bytes at a time, since this runs on the
// session's read thread and a run can fill a whole 64 KiB chunk.
std::size_t skipNuls(std::string_view p, std::size_t i) {
  for (std::uint64_t word = 0; i + sizeof word <= p.size(); i += sizeof word) {
    std::memcpy(&word, p.data() + i, sizeof word);
    if (word != 0) break;
  }
  while (i < p.size() && p[i] == '\0') ++i;
  return i;
}

// NUL bytes are no-ops for the emulator in every state but one: inside a UTF-8 sequence the
// first NUL ends it (showing a replacement character). Runs of NULs (a binary file or /dev/zero
// printed to the terminal) would otherwise cost a full emulation step per byte, so they are cut
// down here to that one meaningful NUL: the first of a run that follows a non-ASCII byte (or
// starts the chunk, whose previous byte is not known here). Returns `p` itself when it has no NUL.
std::string_view dropNuls(std::string_view p, std::string& scratch) {
  const void* hit = std::memchr(p.data(), 0, p.size());
  if (!hit) return p;
  scratch.clear();
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t at = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - p.data()) : p.size();
    scratch.append(p.data() + i, at - i);
    if (at == p.size()) break;
    if (at == 0 || static_cast<unsigned char>(p[at - 1]) >= 0x80) scratch += '\0';
    i = skipNuls(p, at);
    hit = i < p.size() ? std::memchr(p.data() + i, 0, p.size() - i) : nullptr;
  }
  return scratch;
}

}  // namespace

Screen::op& Screen::opQueue::push() {
  if (count_ == slots_.size()) {
    // Full: grow, keeping the order (and the buffers) of what is queued.
    std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end());
    head_ = 0;
    slots_.resize(std::max<std::size_t>(4, slots_.size() * 2));
  }
  op& o = slots_[(head_ + count_) % slots_.size()];
  ++count_;
  o.resize = false;
  o.data.clear();
  o.off = 0;
  o.cols = o.rows = 0;
  return o;
}

void Screen::opQueue::popFront() {
  head_ = (head_ + 1) % slots_.size();
  --count_;
}

// A flood leaves buffers of up to twice opMergeBytes in the slots; an idle screen gives them back.
void Screen::opQueue::releaseLargeBuffers() {
  for (op& o : slots_) {
    if (o.data.capacity() > 4 * applyStepBytes) o.data = std::string();
  }
}

Screen::Screen(int cols, int rows) : cols(cols), rows(rows) {
  em = std::make_unique<emulator>(cols, rows, scrollbackLines);
  applier = std::thread([this] { run(); });
}

Screen::~Screen() { Close(); }

void Screen::Write(std::string_view p) {
  thread_local std::string scratch;
  p = dropNuls(p, scratch);
  if (p.empty()) return;
  {
    std::lock_guard lk(mu);
    if (done) return;
    if (queue.empty() || queue.back().resize || queue.back().data.size() >= opMergeBytes) queue.push();
    op& tail = queue.back();
    std::size_t before = tail.data.size();
    osc.strip(p, tail.data);
    std::size_t added = tail.data.size() - before;
    if (added == 0) {
      if (tail.data.empty()) queue.popBack();
      return;
    }
    queued += added;
    if (queued > maxQueuedBytes) {
      // Too far behind: drop the backlog and start afresh rather than slow the reader or grow.
      // A queued resize is not lost: the new emulator takes the stored size.
      queue.clear();
      queued = 0;
      reset = true;
      ++resets;
      osc.reset();
    }
  }
  cond.notify_all();
}

void Screen::Resize(int cols_, int rows_) {
  // libvterm cannot hold a screen without cells.
  if (cols_ <= 0 || rows_ <= 0) return;
  {
    std::lock_guard lk(mu);
    if (done || (cols_ == cols && rows_ == rows)) return;
    cols = cols_;
    rows = rows_;
    op& o = queue.push();
    o.resize = true;
    o.cols = cols_;
    o.rows = rows_;
  }
  cond.notify_all();
}

void Screen::run() {
  std::string step;
  step.reserve(applyStepBytes);
  std::unique_lock lk(mu);
  for (;;) {
    if (queue.empty() && !reset && !done) queue.releaseLargeBuffers();
    cond.wait(lk, [&] { return !queue.empty() || reset || done; });
    if (done) return;
    bool doReset = std::exchange(reset, false);
    bool have = false, isResize = false;
    int rc = 0, rr = 0;
    if (!queue.empty()) {
      op& head = queue.front();
      have = true;
      if (head.resize) {
        isResize = true;
        rc = head.cols;
        rr = head.rows;
        queue.popFront();
      } else {
        std::size_t n = std::min(applyStepBytes, head.data.size() - head.off);
        step.assign(head.data, head.off, n);
        head.off += n;
        queued -= n;
        if (head.off == head.data.size()) queue.popFront();
      }
    }
    inflight = true;
    lk.unlock();
    {
      std::lock_guard el(emMu);
      if (doReset) {
        int c, r;
        {
          std::lock_guard l2(mu);
          c = cols;
          r = rows;
        }
        em.reset();
        em = std::make_unique<emulator>(c, r, scrollbackLines);
        guard.clear();
      }
      if (have && !isResize) {
        feedLocked(step, false);
      } else if (have && rc > 0 && rr > 0) {
        feedLocked({}, true);  // a held repaint was drawn for the old size
        em->resize(rc, rr);
      }
    }
    lk.lock();
    inflight = false;
    if (queue.empty() && !reset) cond.notify_all();
  }
}

void Screen::feedLocked(std::string_view p, bool force) {
  ScreenRows rowsNow = [this]() -> std::optional<std::vector<std::string>> {
    if (em->altScreen()) return std::nullopt;
    return em->visibleLines();
  };
  std::string out = guard.take(p, em->rows(), rowsNow, force);
  while (!out.empty()) {
    em->write(out);
    out = guard.take({}, em->rows(), rowsNow, force);
  }
}

void Screen::settle() {
  auto deadline = std::chrono::steady_clock::now() + settleLimit;
  std::unique_lock lk(mu);
  cond.wait_until(lk, deadline, [&] { return done || (queue.empty() && !reset && !inflight); });
}

void Screen::Close() {
  std::lock_guard cl(closeMu);
  if (!applier.joinable()) return;
  settle();
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cond.notify_all();
  applier.join();
}

std::string Screen::readLocked(bool withScrollback) {
  feedLocked({}, true);  // a held repaint is part of what the terminal shows
  std::vector<std::string> lines;
  if (withScrollback) em->appendScrollback(lines);
  std::vector<std::string> visible = em->visibleLines();
  lines.insert(lines.end(), std::make_move_iterator(visible.begin()), std::make_move_iterator(visible.end()));
  return join(lines);
}

std::string Screen::Visible() {
  settle();
  std::lock_guard el(emMu);
  return readLocked(false);
}

std::string Screen::Text(int n) {
  settle();
  std::string all;
  {
    std::lock_guard el(emMu);
    all = readLocked(true);
  }
  if (n <= 0) return all;
  // The last n lines: walk back over n line feeds.
  std::size_t pos = all.size();
  for (int k = 0; k < n; ++k) {
    std::size_t lf = pos == 0 ? std::string::npos : all.rfind('\n', pos - 1);
    if (lf == std::string::npos) return all;
    pos = lf;
  }
  return all.substr(pos + 1);
}

}  // namespace tolvane::screen
