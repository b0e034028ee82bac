/*
 * Ties one terminal to everything that consumes its output. A read thread takes each chunk,
 * records it in the ring, sends it to the viewers and then feeds the screen, the status detector
 * and the notifications; input goes the other way through a queue made together with the terminal.
 * `start` or `adopt` supplies the terminal, `kill` closes it, and the destructor waits for the
 * read thread. `mu_` guards the terminal, the queue, the thread handle, the size and the primary
 * viewer. Input and control calls copy the shared pointers under it and use them after letting it
 * go.
 */
#include "pty/session.h"

#include <array>
#include <unordered_set>

namespace tolvane::pty {

Session::Session(std::string id, std::string command, std::string workDir, std::vector<std::string> envVars)
    : ID(std::move(id)),
      Command(std::move(command)),
      WorkDir(std::move(workDir)),
      EnvVars(std::move(envVars)),
      CreatedAt(base::Time::now()),
      ring_(NewRing(sessionRingCapacity)),
      out_(NewFanout(sessionFanoutBuffer)),
      screen_(screen::Screen::New(sessionScreenCols, sessionScreenRows)) {}

std::shared_ptr<Session> newSession(std::string id, std::string command, std::string workDir,
                                    std::vector<std::string> envVars) {
  return std::make_shared<Session>(std::move(id), std::move(command), std::move(workDir), std::move(envVars));
}

Session::~Session() {
  std::shared_ptr<Pty> p;
  std::shared_ptr<InputQueue> in;
  std::thread reader;
  {
    // The thread handle is moved out so that the join happens without the lock. The read loop
    // takes `mu_` on its way out, and joining with it held would deadlock.
    std::lock_guard l(mu_);
    p = pty_;
    in = input_;
    reader = std::move(reader_);
  }
  // A session dropped without being ended still lets go of its terminal, so the read thread
  // (which only borrows `this`) can finish before we are gone.
  if (in) in->Close();
  if (p) (void)p->Close();
  if (reader.joinable()) reader.join();
  // Closed only after the join, since the read loop writes to the screen until it ends.
  screen_->Close();
  done_.fire();
}

// --- input and control ---------------------------------------------------------------------------

std::shared_ptr<Pty> Session::terminal() {
  std::lock_guard l(mu_);
  return pty_;
}

std::shared_ptr<InputQueue> Session::input() {
  std::lock_guard l(mu_);
  return input_;
}

base::Result<std::size_t> Session::Write(std::string_view data) {
  std::shared_ptr<InputQueue> in = input();
  // There is no queue until a terminal has been started or adopted, and that reads as a closed
  // pipe.
  if (!in) return base::Error::of(ErrClosedPipe);
  if (auto st = in->Send(data); !st) return st.error();
  return data.size();
}

base::Result<std::uint64_t> Session::Queue(std::vector<InputPiece> pieces, InputQueue::Done done) {
  std::shared_ptr<InputQueue> in = input();
  if (!in) return base::Error::of(ErrClosedPipe);
  return in->Queue(std::move(pieces), std::move(done));
}

bool Session::Withdraw(std::uint64_t ticket) {
  std::shared_ptr<InputQueue> in = input();
  return in && in->Withdraw(ticket);
}

base::Status Session::Resize(std::uint16_t cols, std::uint16_t rows) {
  std::shared_ptr<Pty> p;
  bool unchanged;
  {
    std::lock_guard l(mu_);
    // The comparison and the update share one lock, so of two equal requests at the same time only
    // one reaches the terminal.
    unchanged = cols == cols_ && rows == rows_;
    if (!unchanged) {
      cols_ = cols;
      rows_ = rows;
    }
    p = pty_;
  }
  // Without a terminal the size is just remembered, and that is not an error.
  if (!p || unchanged) return {};
  screen_->Resize(cols, rows);
  return p->Resize(cols, rows);
}

base::Status Session::Interrupt() {
  std::shared_ptr<Pty> p;
  std::shared_ptr<InputQueue> in;
  {
    std::lock_guard l(mu_);
    p = pty_;
    in = input_;
  }
  if (!p) return {};
  if (in) in->Flush();
  return p->Interrupt();
}

void Session::Notify(std::string_view title, std::string_view body, std::string_view sound) {
  pty::Notification n;
  // Set by hand because this notification comes from a caller and not from the terminal's output,
  // which goes through `feed`.
  n.Format = "api";
  n.Title = clean(title);
  n.Body = clean(body);
  n.Sound = clean(sound);
  notify_.add(std::move(n));
}

// --- snapshot restore -----------------------------------------------------------------------------

std::size_t trailingModeAt(std::string_view s) {
  // Finds an escape sequence of the form ESC [ ? digits, ending in h or l, at the very end of the
  // text. In "ab" followed by ESC[?25h the scan starts at the h, index 7, steps back over "25" and
  // "?" to index 4, finds "[" and ESC before it and returns 2.
  if (s.empty() || (s.back() != 'h' && s.back() != 'l')) return std::string_view::npos;
  std::size_t i = s.size() - 1;  // index of the final letter
  while (i > 0 && ((s[i - 1] >= '0' && s[i - 1] <= '9') || s[i - 1] == ';')) i--;
  // The question mark is optional, so ESC[4h matches too.
  if (i > 0 && s[i - 1] == '?') i--;
  // The length test comes first because the two reads after it would otherwise run off the front.
  if (i < 2 || s[i - 1] != '[' || s[i - 2] != '\x1b') return std::string_view::npos;
  return i - 2;
}

std::string_view stripSavedModes(std::string_view s) {
  // Each round cuts off one sequence, so a run of them disappears from the back. The loop stops at
  // the first other text, and sequences further in are kept.
  for (std::size_t at = trailingModeAt(s); at != std::string_view::npos; at = trailingModeAt(s)) {
    s = s.substr(0, at);
  }
  return s;
}

std::string flattenAltScreen(std::string_view s) {
  std::string out(s);
  for (std::string_view entry : altScreenEntries) {
    std::size_t pos = 0;
    while ((pos = out.find(entry, pos)) != std::string::npos) {
      // A line break takes the place of the sequence, so the text on either side does not run
      // together. The position then moves past the two characters just written.
      out.replace(pos, entry.size(), "\r\n");
      pos += 2;
    }
  }
  return out;
}

void Session::Restore(std::string_view snapshot) {
  std::string text = flattenAltScreen(stripSavedModes(snapshot));
  // A snapshot that held nothing but mode sequences leaves no frame behind.
  if (text.empty()) return;
  // Ends the last line, so that new output starts on a line of its own.
  if (text.back() != '\n') text += "\r\n";
  recordQuiet(text);
}

// Leaves out the detector and the notifications: old output must not change the status or raise
// its alerts again.
void Session::recordQuiet(std::string_view data) {
  screen_->Write(data);
  OutputFrame f = ring_->Record(Bytes::copyOf(data));
  out_->Send(f);
}

// --- viewer roles ----------------------------------------------------------------------------------

std::string Session::ClaimPrimary(const std::string& id) {
  std::lock_guard l(mu_);
  // Swapping under the lock hands the previous holder to exactly one claimant. The result is empty
  // when there was none.
  return std::exchange(primaryConn_, id);
}

void Session::ReleasePrimary(const std::string& id) {
  std::lock_guard l(mu_);
  // A viewer that has already been replaced must not clear the role of its successor. If A is
  // replaced by B and then releases, B stays primary.
  if (primaryConn_ == id) primaryConn_.clear();
}

bool Session::IsPrimary(const std::string& id) const {
  std::lock_guard l(mu_);
  // An empty ID never counts as primary, even while nobody holds the role.
  return !primaryConn_.empty() && primaryConn_ == id;
}

bool Session::HasPrimary() const {
  std::lock_guard l(mu_);
  return !primaryConn_.empty();
}

// --- control messages ------------------------------------------------------------------------------

std::shared_ptr<ControlQueue> Session::SubscribeControl() {
  auto q = std::make_shared<ControlQueue>(controlQueueCapacity);
  std::lock_guard l(controlSubMu_);
  controlSubs_.push_back(q);
  return q;
}

void Session::UnsubscribeControl(const std::shared_ptr<ControlQueue>& q) {
  std::lock_guard l(controlSubMu_);
  // Compares pointers, so only this very queue is removed. One that is no longer listed is
  // ignored.
  std::erase(controlSubs_, q);
}

void Session::BroadcastControl(Bytes data) {
  std::lock_guard l(controlSubMu_);
  for (auto& q : controlSubs_) q->offer(data);
}

// --- state -----------------------------------------------------------------------------------------

std::string_view Session::Status() const {
  // The end of the session outranks whatever the detector last made of the output.
  if (done_.fired()) return kStatusDead;
  return detector_.Status();
}

std::pair<std::uint16_t, std::uint16_t> Session::Size() const {
  std::lock_guard l(mu_);
  return {cols_, rows_};
}

int Session::PID() const {
  std::lock_guard l(mu_);
  return pty_ ? pty_->Pid() : 0;
}

pty::Throughput Session::Throughput() const {
  // One call under the ring's lock, so the counts all belong to the same moment.
  RingStats s = ring_->Stats();
  pty::Throughput t;
  t.BytesRead = s.BytesRead;
  t.RingBytes = s.Bytes;
  t.RingCap = s.Capacity;
  t.Seq = s.Seq;
  t.Frames = s.Frames;
  t.Uptime = base::Duration(base::Time::now().unixNanos() - CreatedAt.unixNanos());
  return t;
}

bool Session::EndedByShutdown() const {
  std::lock_guard l(mu_);
  return endedByShutdown_;
}

// --- lifecycle -------------------------------------------------------------------------------------

std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& overrides) {
  if (overrides.empty()) return base;
  auto keyOf = [](std::string_view entry) -> std::optional<std::string_view> {
    std::size_t eq = entry.find('=');
    // An entry without "=" or starting with it has no key: it neither overrides anything nor is
    // overridden.
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    return entry.substr(0, eq);
  };
  // The keys are views into `overrides`, which must stay unchanged while the set is in use.
  std::unordered_set<std::string_view> keys;
  for (const auto& o : overrides) {
    if (auto k = keyOf(o)) keys.insert(*k);
  }
  std::vector<std::string> out;
  out.reserve(base.size() + overrides.size());
  for (const auto& b : base) {
    auto k = keyOf(b);
    if (k && keys.count(*k)) continue;
    out.push_back(b);
  }
  // Base A=1, B=2 with override B=3 gives A=1, B=3. Repeated keys among the overrides are all
  // kept, in their order.
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

base::Status Session::start(Backend* backend, const std::vector<std::string>& baseEnv, std::uint16_t cols,
                            std::uint16_t rows) {
  {
    std::lock_guard l(mu_);
    // One terminal per session object, ever: a second start would orphan the first reader.
    if (pty_) return base::Error("pty: session already started");
    cols_ = cols;
    rows_ = rows;
  }
  screen_->Resize(cols, rows);
  Config cfg;
  cfg.Command = Command;
  cfg.WorkDir = WorkDir;
  cfg.Env = mergeEnv(baseEnv, EnvVars);
  cfg.Cols = cols;
  cfg.Rows = rows;
  auto opened = backend ? backend->Open(ID, cfg) : Open(cfg);
  // `pty_` is still unset at this point, so a failed open can be followed by another `start`.
  if (!opened) return opened.error();
  startReader(std::move(opened.value()));
  return {};
}

void Session::adopt(std::shared_ptr<Pty> pty, std::string_view replay, std::uint16_t cols, std::uint16_t rows) {
  {
    std::lock_guard l(mu_);
    cols_ = cols;
    rows_ = rows;
  }
  screen_->Resize(cols, rows);
  // Recorded before the reader starts, so that the replay gets lower sequence numbers than any
  // live output, and after the resize, so that it is laid out at the right width.
  if (!replay.empty()) recordQuiet(replay);
  startReader(std::move(pty));
}

void Session::startReader(std::shared_ptr<Pty> pty) {
  {
    std::lock_guard l(mu_);
    // The handle stays joinable until the destructor takes it, even when the loop has ended, so a
    // finished session does not accept a second terminal.
    if (!reader_.joinable()) {
      pty_ = pty;
      input_ = NewInputQueue(pty);
      // The thread holds its own reference to the terminal. `input_` is set before it starts, and
      // the loop's call to `input` waits for this lock.
      reader_ = std::thread([this, pty]() mutable { readLoop(std::move(pty)); });
      return;
    }
  }
  // Adopted or started before: the first terminal stays, this one is let go.
  (void)pty->Close();
}

void Session::readLoop(std::shared_ptr<Pty> pty) {
  std::vector<char> buf(readChunkSize);
  for (;;) {
    auto n = pty->Read(buf);
    // Any failed read ends the loop, whether the program exited or the terminal was closed by
    // `kill` or the destructor.
    if (!n) break;
    // The one copy per chunk: the ring keeps it and every viewer shares it.
    OutputFrame f = ring_->Record(Bytes::copyOf(std::string_view(buf.data(), *n)));
    // The views first: a keystroke's echo waits for nothing else the read loop does.
    out_->Send(f);
    // Views the frame's own buffer, which `f` keeps alive for the rest of the round even if the
    // ring has already evicted the frame.
    std::string_view chunk = f.Data.view();
    screen_->Write(chunk);
    detector_.Feed(chunk);
    notify_.feed(chunk);
  }
  // Also reached when the program ends by itself, so input is refused from then on and the
  // terminal is released without a call to `kill`.
  if (auto in = input()) in->Close();
  (void)pty->Close();
  done_.fire();
}

// Does not wait for the read thread, which may go through its own closing steps at the same time.
// The closes and `fire` therefore have to bear being called more than once.
void Session::kill() {
  if (auto in = input()) in->Close();
  if (std::shared_ptr<Pty> p = terminal()) (void)p->Close();
  screen_->Close();
  done_.fire();
}

void Session::stopForShutdown() {
  {
    std::lock_guard l(mu_);
    // Set before `kill` fires `done_`, so whoever that wakes already sees the reason.
    endedByShutdown_ = true;
  }
  kill();
}

}  // namespace tolvane::pty
