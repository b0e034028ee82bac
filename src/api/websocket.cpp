#include "api/websocket.h"

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <deque>
#include <mutex>

#include "api/direct_send.h"
#include "api/flow_window.h"
#include "api/guard.h"
#include "api/handler.h"
#include "api/terminal_start.h"
#include "base/log.h"
#include "base/uuid.h"
#include "pty/manager.h"
#include "pty/session.h"
#include "store/store.h"
#include "sync/offload.h"
#include "sync/oneshot.h"
#include "sync/wakeup.h"

namespace tolvane::api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using boost::system::error_code;
using WS = websocket::stream<LaneStream>;

// A close handshake the view never answers is abandoned after this long.
constexpr auto closeHandshakeLimit = std::chrono::seconds(10);

// One entry of a connection's send queue. A binary output frame keeps its sequence prefix and
// the frame's shared buffer apart, so sending it copies nothing.
struct wsSend {
  bool binary = false;
  bool hasPrefix = false;
  std::array<char, 8> prefix{};
  pty::Bytes data;
  std::uint16_t closeStatus = 0;  // 0: keep the connection open
  std::string closeReason;

  bool hasData() const { return hasPrefix || !data.empty(); }

  static wsSend text(std::string_view s) {
    wsSend e;
    e.data = pty::Bytes::copyOf(s);
    return e;
  }
  static wsSend frame(const pty::OutputFrame& f) {
    wsSend e;
    e.binary = true;
    e.hasPrefix = true;
    e.prefix = seqPrefix(f.Seq);
    e.data = f.Data;
    return e;
  }
};

// The bounded queue between the session loop and the writer. Unlike the fanout's queues it never
// drops: the session loop waits for room (its own view only), the writer waits for entries.
class SendQueue {
 public:
  enum class Put { Queued, Full, Closed };

  SendQueue(std::size_t capacity, std::size_t bytes) : capacity_(capacity), budget_(bytes) {}

  Put tryPut(wsSend& e) {
    std::lock_guard l(mu_);
    if (closed_) return Put::Closed;
    if (q_.size() >= capacity_ || (!q_.empty() && bytes_ + e.data.size() > budget_)) return Put::Full;
    bytes_ += e.data.size();
    q_.push_back(std::move(e));
    notEmpty.notify();
    return Put::Queued;
  }
  // An entry, or nothing; `closed` tells whether nothing more will come.
  std::optional<wsSend> tryTake(bool& closed) {
    std::lock_guard l(mu_);
    closed = closed_;
    if (q_.empty()) return std::nullopt;
    std::optional<wsSend> e(std::move(q_.front()));
    q_.pop_front();
    bytes_ -= e->data.size();
    room.notify();
    return e;
  }
  bool empty() {
    std::lock_guard l(mu_);
    return q_.empty();
  }
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    notEmpty.notify();
    room.notify();
  }

  sync::Wakeup notEmpty;  // waited on by the writer alone
  sync::Wakeup room;      // waited on by the session loop alone

 private:
  const std::size_t capacity_;
  const std::size_t budget_;
  std::mutex mu_;  // guards q_, bytes_, closed_
  std::deque<wsSend> q_;
  std::size_t bytes_ = 0;  // data bytes of the queued entries
  bool closed_ = false;
};

std::atomic<int> openViews{0};  // live Conn objects

class ViewOutput;

// One upgraded connection. Its three tasks run on the stream's strand, so the socket and the
// fields without a lock of their own are touched by one task at a time. The terminal's read
// thread may send a small frame straight to the socket (see DirectSender) while the view is idle:
// the fields that say so are guarded by the gate's lock.
struct Conn {
  explicit Conn(beast::tcp_stream s) : gate(s.socket().native_handle()), ws(LaneStream(std::move(s), gate)) {
    openViews.fetch_add(1);
  }
  ~Conn() { openViews.fetch_sub(1); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  SendGate gate;
  // Under the gate's lock: the session loop is at work (from the attach until it waits), the
  // writer is at work, and the view's output state while the loop runs.
  bool loopActive = true;
  bool writerActive = false;
  ViewOutput* output = nullptr;
  WS ws;
  const std::string connID = base::newUUID();
  std::shared_ptr<pty::Session> session;
  SendQueue sendQ{wsSendQueueCapacity, wsSendQueueBytes};
  sync::OneShot cancelled;  // the connection's cancellation scope
  sync::OneShot writerDone;
  std::atomic<bool> normalClosed{false};
  bool sendQClosed = false;
  bool readerStarted = false;
  bool inputRefused = false;  // the last input was refused (logged once per run of refusals)
  bool released = false;
  // What the view has acknowledged; shared by the reader (under the gate's lock), the session
  // loop and the direct sender.
  FlowWindow flow;
  // The session loop's wake-up: its sources (frames, control messages, the end, cancellation)
  // and the reader, after an acknowledgement that may let the loop send again.
  sync::Wakeup loopWake;
  // Cancellation ends the writer's and the session loop's waits for the queue.
  sync::Watch cancelWakesWriter{cancelled, sendQ.notEmpty};
  sync::Watch cancelWakesProducer{cancelled, sendQ.room};

  // Stops every task of the connection: waits end, and the socket operations in flight complete
  // with an error. Called on the strand only.
  void cancel() {
    {
      auto l = gate.lock();
      gate.close(l);
    }
    if (!cancelled.fire()) return;
    error_code ec;
    beast::get_lowest_layer(ws).socket().cancel(ec);
  }

  void closeSendQ() {
    if (sendQClosed) return;
    sendQClosed = true;
    sendQ.close();
  }

  // The departing view gives up the claim, and every view learns there may be no primary now.
  void release() {
    if (released || !session) return;
    released = true;
    session->ReleasePrimary(connID);
    session->BroadcastControl(primaryChangedMsg(""));
  }

  // Queues `e`, waiting for room; false when the connection was cancelled or the queue closed.
  asio::awaitable<bool> enqueue(wsSend& e) {
    for (;;) {
      if (cancelled.fired()) co_return false;
      switch (sendQ.tryPut(e)) {
        case SendQueue::Put::Queued: co_return true;
        case SendQueue::Put::Closed: co_return false;
        case SendQueue::Put::Full: break;
      }
      co_await sendQ.room.wait();
    }
  }
};

// Marks the writer at work (no direct sends meanwhile) or idle.
void setWriterActive(Conn& c, bool active) {
  auto l = c.gate.lock();
  c.writerActive = active;
}

asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
  for (;;) {
    if (c->cancelled.fired()) break;
    bool closed = false;
    setWriterActive(*c, true);
    std::optional<wsSend> e = c->sendQ.tryTake(closed);
    if (!e) {
      setWriterActive(*c, false);
      if (closed) break;
      co_await c->sendQ.notEmpty.wait();
      continue;
    }
    if (e->hasData()) {
      c->ws.binary(e->binary);
      error_code ec;
      if (e->hasPrefix) {
        std::array<asio::const_buffer, 2> parts{asio::buffer(e->prefix), asio::buffer(e->data.data(), e->data.size())};
        co_await c->ws.async_write(parts, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        auto part = asio::buffer(e->data.data(), e->data.size());
        co_await c->ws.async_write(part, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) {
        c->cancel();
        break;
      }
    }
    if (e->closeStatus != 0) {
      {
        auto l = c->gate.lock();
        c->gate.close(l);  // nothing may follow the close frame
      }
      c->normalClosed.store(true);
      websocket::close_reason reason(static_cast<websocket::close_code>(e->closeStatus), e->closeReason);
      error_code ec;
      co_await c->ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
      c->cancel();
      break;
    }
  }
  c->writerDone.fire();
}

asio::awaitable<void> reader(std::shared_ptr<Conn> c) {
  beast::flat_buffer buf;
  for (;;) {
    if (c->cancelled.fired()) break;
    buf.clear();
    error_code ec;
    co_await c->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string_view msg(static_cast<const char*>(buf.data().data()), buf.size());
    pty::Session& s = *c->session;
    if (!c->ws.got_text()) {
      // Keystrokes go straight in when the terminal takes them at once (the common case, and the
      // one whose latency is felt); the rest waits in the session's input queue, never here.
      auto wrote = s.Write(msg);
      if (!wrote) {
        // A program that does not read its input loses what it would not take; the view stays.
        if (pty::isInputFull(wrote.error())) {
          if (!c->inputRefused) base::logf("ws: %s: %s", s.ID.c_str(), wrote.error().text().c_str());
          c->inputRefused = true;
          continue;
        }
        break;
      }
      c->inputRefused = false;
      continue;
    }
    std::optional<clientMsg> m = decodeClientMsg(msg);
    if (!m) continue;
    if (m->Type == "resize") {
      if (s.IsPrimary(c->connID)) {
        std::uint16_t cols = m->Cols, rows = m->Rows;
        (void)co_await sync::offloadTerminal([&] { return s.Resize(cols, rows); });
      }
    } else if (m->Type == "interrupt") {
      (void)co_await sync::offloadTerminal([&] { return s.Interrupt(); });
    } else if (m->Type == "focus_claim") {
      s.ClaimPrimary(c->connID);
      s.BroadcastControl(primaryChangedMsg(c->connID));
    } else if (m->Type == "ack") {
      {
        auto l = c->gate.lock();
        c->flow.Ack(m->Seq);
      }
      c->loopWake.notify();
    }
  }
  c->release();
  c->cancel();
}

struct Query {
  std::optional<std::string> lastSeq, cols, rows, ring;
};

Query parseQuery(std::string_view target) {
  Query q;
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return q;
  for (auto p : u->params()) {
    std::optional<std::string>* slot = p.key == "last_seq" ? &q.lastSeq
                                       : p.key == "cols"   ? &q.cols
                                       : p.key == "rows"   ? &q.rows
                                       : p.key == "ring"   ? &q.ring
                                                           : nullptr;
    if (slot && !*slot) *slot = p.has_value ? p.value : std::string();
  }
  return q;
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The output side of one view: which frame it was sent last, and whether the frames after it are
// left in the ring because its window was full (or the fanout dropped some for it).
class ViewOutput {
 public:
  ViewOutput(Conn& c, pty::Session& s, std::uint64_t lastSent) : c_(c), s_(s), lastSent_(lastSent) {}

  // Queues one frame; false when the connection was cancelled.
  asio::awaitable<bool> send(const pty::OutputFrame& f) {
    record(f);
    wsSend e = wsSend::frame(f);
    co_return co_await c_.enqueue(e);
  }

  // Whether the read thread may send `f` itself: it is the next frame, and nothing held back or
  // the window stands in the way. Under the gate's lock, while the session loop waits.
  bool mayTakeDirect(const pty::OutputFrame& f) const {
    return f.Seq == lastSent_ + 1 && !behind_ && c_.flow.Fits(f.Data.size());
  }
  // The frame is on its way to the view.
  void record(const pty::OutputFrame& f) {
    c_.flow.Sent(f.Seq, f.Data.size());
    lastSent_ = f.Seq;
  }

  // A frame from the fanout. A view under flow control that has no room for it, or that has
  // missed frames before it, takes it from the ring later; the terminal never waits.
  asio::awaitable<bool> live(const pty::OutputFrame& f) {
    if (f.Seq <= lastSent_) co_return true;  // already sent from the ring
    if (c_.flow.On() && (behind_ || f.Seq != lastSent_ + 1 || !c_.flow.Fits(f.Data.size()))) {
      behind_ = true;
      co_return true;
    }
    co_return co_await send(f);
  }

  // Whether frames held back can be sent now: the view has drained half its window, or the
  // session ended (its last output goes out whole, before the exit).
  bool canResume(bool ended) const { return behind_ && (ended || c_.flow.Drained()); }

  // Continues from the ring after the last frame sent, as far as the window allows. A view that
  // fell out of the ring starts again from the newest output that fits: starting from the oldest
  // retained frame would only make a flooding view lag further.
  asio::awaitable<bool> resume(bool ended) {
    pty::Replay r = s_.ReplayFrom(lastSent_, ended ? pty::noReplayLimit : c_.flow.Room());
    const bool lost = !r.Complete || (r.Frames.empty() && r.Newest > lastSent_);
    if (lost) {
      if (!co_await sendResync(c_)) co_return false;
      c_.flow.Restart();
      r = s_.ReplayNewest(ended ? pty::noReplayLimit : c_.flow.Room());
      lastSent_ = r.Frames.empty() ? r.Newest : r.Frames.front().Seq - 1;
    }
    for (const pty::OutputFrame& f : r.Frames) {
      if (!co_await send(f)) co_return false;
    }
    behind_ = lastSent_ < r.Newest;
    co_return true;
  }

  static asio::awaitable<bool> sendResync(Conn& c) {
    clientMsg m;
    m.Type = "resync_required";
    wsSend e = wsSend::text(encodeClientMsg(m));
    co_return co_await c.enqueue(e);
  }

 private:
  Conn& c_;
  pty::Session& s_;
  std::uint64_t lastSent_;
  bool behind_ = false;
};

// Sends the rest of a frame the socket took only part of, unless a write of the stream does first.
asio::awaitable<void> drainDirect(std::shared_ptr<Conn> c) {
  auto& sock = beast::get_lowest_layer(c->ws).socket();
  for (;;) {
    error_code ec;
    if (c->gate.flushPending(sock.is_open() ? sock.native_handle() : -1, ec)) co_return;
    if (!ec) co_await sock.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      c->cancel();
      co_return;
    }
  }
}

// The read thread's way to a view: a small frame that comes while the view is idle (its session
// loop waiting, nothing queued or being written, caught up and with room in its window) goes
// straight to the socket, which spares every keystroke's echo the hand-over to the view's thread.
// Anything else is queued as before.
class DirectSender final : public pty::DirectSink {
 public:
  explicit DirectSender(const std::shared_ptr<Conn>& c) : conn_(c) {}

  bool take(const pty::OutputFrame& f) override {
    if (f.Data.size() > directFrameLimit) return false;
    std::shared_ptr<Conn> c = conn_.lock();
    if (!c) return false;
    auto l = c->gate.lock();
    if (c->loopActive || c->writerActive || !c->output || !c->gate.idle(l) || !c->sendQ.empty()) return false;
    if (!c->output->mayTakeDirect(f)) return false;
    std::array<unsigned char, 10> header{};
    const std::size_t headerLen = binaryFrameHeader(8 + f.Data.size(), header);
    std::array<char, 8> prefix = seqPrefix(f.Seq);
    const std::array<std::string_view, 3> parts{std::string_view(reinterpret_cast<const char*>(header.data()), headerLen),
                                                std::string_view(prefix.data(), prefix.size()), f.Data.view()};
    switch (c->gate.sendDirect(l, parts)) {
      case SendGate::Direct::WouldBlock: return false;
      case SendGate::Direct::Partly: asio::co_spawn(c->ws.get_executor(), drainDirect(c), asio::detached); break;
      case SendGate::Direct::Sent: break;
    }
    c->output->record(f);
    return true;
  }

 private:
  const std::weak_ptr<Conn> conn_;
};

// Makes a view's output known to the direct sender for a scope, and the session loop's work
// visible to it.
class DirectScope {
 public:
  DirectScope(Conn& c, ViewOutput& out) : c_(c) {
    auto l = c_.gate.lock();
    c_.output = &out;
  }
  ~DirectScope() {
    auto l = c_.gate.lock();
    c_.output = nullptr;
    c_.loopActive = true;
  }
  DirectScope(const DirectScope&) = delete;
  DirectScope& operator=(const DirectScope&) = delete;

  // The session loop starts work (the read thread leaves the view alone) or goes to wait.
  void loopActive(bool active) {
    auto l = c_.gate.lock();
    c_.loopActive = active;
  }

 private:
  Conn& c_;
};

// The attach after the upgrade: role, replay and the session loop, then the end-of-connection
// steps. Returns once the connection is finished.
asio::awaitable<void> attachAndRun(const std::shared_ptr<Conn>& c, const Query& q, std::shared_ptr<pty::FrameQueue>& frames,
                                   std::shared_ptr<pty::ControlQueue>& control) {
  pty::Session& s = *c->session;
  {
    std::string role = s.HasPrimary() ? "passive" : (s.ClaimPrimary(c->connID), "primary");
    wsSend viewer = wsSend::text(viewerMsg(c->connID, role, s.RingID()));
    if (!co_await c->enqueue(viewer)) co_return;

    frames = s.Subscribe(std::make_shared<DirectSender>(c));
    control = s.SubscribeControl();

    // Sequence numbers belong to one ring: a position from another ring, named or implied by a
    // number past this ring's newest, means the view must start over from the whole history.
    std::uint64_t from = parseLastSeq(view(q.lastSeq));
    bool resync = false;
    if (q.ring && !q.ring->empty() && *q.ring != s.RingID()) {
      from = 0;
      resync = true;
    }
    pty::Replay replay = s.ReplayFrom(from);
    if (!resync && from > replay.Newest) {
      from = 0;
      resync = true;
      replay = s.ReplayFrom(0);
    }
    if (!replay.Complete) resync = true;
    if (resync && !co_await ViewOutput::sendResync(*c)) co_return;
    ViewOutput out(*c, s, from);
    DirectScope direct(*c, out);
    for (const pty::OutputFrame& f : replay.Frames) {
      if (!co_await out.send(f)) co_return;
    }
    replay.Frames.clear();

    c->readerStarted = true;
    asio::co_spawn(c->ws.get_executor(), reader(c), asio::detached);

    sync::Wakeup& wake = c->loopWake;
    sync::Watch onFrame(*frames, wake), onControl(*control, wake), onDone(s.Done(), wake), onCancel(c->cancelled, wake);
    for (;;) {
      if (c->cancelled.fired()) co_return;
      direct.loopActive(true);
      bool done = s.Done().fired();
      while (auto m = control->tryPop()) {
        wsSend e = wsSend::text(m->view());
        if (!co_await c->enqueue(e)) co_return;
      }
      while (auto f = frames->tryPop()) {
        if (!co_await out.live(*f)) co_return;
      }
      if (out.canResume(done) && !co_await out.resume(done)) co_return;
      if (done) {
        wsSend e;
        if (s.EndedByShutdown()) {
          e.closeStatus = 1001;
          e.closeReason = "service stopping";
        } else {
          e = wsSend::text(R"({"type":"exit"})");
          e.closeStatus = 1000;
          e.closeReason = "session exited";
        }
        if (co_await c->enqueue(e)) co_await c->writerDone.wait();
        co_return;
      }
      direct.loopActive(false);
      co_await wake.wait();
    }
  }
}

asio::awaitable<void> attach(std::shared_ptr<Conn> c, const Query& q) {
  pty::Session& s = *c->session;
  std::shared_ptr<pty::FrameQueue> frames;
  std::shared_ptr<pty::ControlQueue> control;
  co_await attachAndRun(c, q, frames, control);

  // End of the connection, however it came.
  if (!c->readerStarted) c->release();
  if (control) s.UnsubscribeControl(control);
  if (frames) s.Unsubscribe(frames);
}

}  // namespace

asio::awaitable<server::Response> serveWebSocket(WebSocketDeps deps, server::Exchange& ex, std::string id) {
  const server::Request& req = ex.request;
  if (!deps.guard->CheckOrigin(req)) co_return server::textResponse(req, http::status::forbidden, "forbidden");

  Query q = parseQuery(req.target());
  std::shared_ptr<pty::Session> session = deps.manager->Get(id);
  std::optional<std::string> startErr;
  std::string startErrDir;
  if (!session) {
    auto rec = co_await sync::offload([&] { return deps.store->GetSession(id); });
    if (!rec) co_return server::textResponse(req, http::status::not_found, "session not found");
    auto [cols, rows] = querySize(view(q.cols), view(q.rows));
    auto made = co_await startTerminal(*deps.manager, *rec, cols, rows);
    if (!made) {
      base::logf("ws: restart pty %s: %s", id.c_str(), made.error().text().c_str());
      startErr = made.error().text();
      startErrDir = rec->WorkDir;
    } else {
      session = made->session;
      if (made->created) co_await sync::offload([&] { settleStartedTerminal(*deps.store, id, *session); });
    }
  }

  auto c = std::make_shared<Conn>(ex.takeStream());
  beast::get_lowest_layer(c->ws).expires_never();
  {
    error_code ignored;
    beast::get_lowest_layer(c->ws).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = closeHandshakeLimit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  c->ws.set_option(limits);
  c->ws.read_message_max(wsReadLimit);
  c->ws.auto_fragment(false);

  error_code ec;
  co_await c->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    base::logf("ws accept: %s", ec.message().c_str());
    co_return server::Response{};
  }

  c->session = session;
  // A close from the view is answered by the stream itself: no direct send may follow it.
  c->ws.control_callback([raw = c.get()](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) return;
    auto l = raw->gate.lock();
    raw->gate.close(l);
  });
  asio::co_spawn(c->ws.get_executor(), writer(c), asio::detached);

  if (startErr) {
    wsSend e = wsSend::text(startErrorMsg(*startErr, startErrDir));
    e.closeStatus = 1000;
    e.closeReason = "session start failed";
    if (co_await c->enqueue(e)) co_await c->writerDone.wait();
  } else {
    co_await attach(c, q);
  }

  c->cancel();
  c->closeSendQ();
  co_await c->writerDone.wait();
  if (!c->normalClosed.load()) {
    error_code ignored;
    beast::get_lowest_layer(c->ws).socket().close(ignored);
  }
  co_return server::Response{};
}

void Handler::websocketRoutes() {
  mux_.handle("", "/api/v1/sessions/{id}/ws", [this](server::Exchange& ex, const PathParams& p) {
    WebSocketDeps deps{store_, pty_, guard_};
    return serveWebSocket(std::move(deps), ex, p.get("id"));
  });
}

int OpenWebSocketViews() { return openViews.load(); }

}  // namespace tolvane::api
