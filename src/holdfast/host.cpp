#include "holdfast/host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cerrno>
#include <deque>
#include <utility>
#include <variant>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <sys/socket.h>
#include <vector>

#include "base/fdio.h"
#include "base/log.h"
#include "base/text.h"
#include "holdfast/stream_sink.h"
#include "hostwire/frame.h"
#include "hostwire/peer.h"
#include "hostwire/wire.h"
#include "sync/completion.h"
#include "sync/wakeup.h"

namespace tolvane::holdfast {

namespace {

using sync::useTuple;
// Frames are gathered into writes of about this size: far fewer system calls on a busy stream,
// and small enough that one write never holds much memory.
constexpr std::size_t streamBatch = 256 * 1024;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void setCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

asio::awaitable<base::Status> writeAll(hostwire::Socket& socket, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), useTuple);
  (void)n;
  if (ec) co_return hostwire::ioError(ec);
  co_return base::Status::Ok();
}

base::Error noSession(const std::string& id) {
  return base::Error::wrapping("no such session: " + id, base::Error::of(errNoSession));
}

}  // namespace

base::Error hostRunning(const std::string& path) {
  return base::Error::wrapping("a pty host is already listening on " + path, base::Error::of(ErrHostRunning));
}

bool isClosed(const base::Error& err) {
  if (err.is(hostwire::ErrEOF)) return true;
  for (const base::Error* e = &err; e; e = e->cause()) {
    if (e->errnoValue() == EBADF) return true;
  }
  return false;
}

Host::Host(Options opts) : opts_(std::move(opts)) {
  log_ = opts_.Logger ? opts_.Logger : [](std::string_view) {};
  touch();
}

Host::~Host() { blocking_.join(); }

void Host::touch() { lastBusy_.store(nowNanos()); }

void Host::Shutdown() { done_.fire(); }

void Host::closeListener() {
  std::lock_guard l(listenerMu_);
  if (!listener_) return;
  // The listener belongs to Serve's strand; closing it there keeps it off the other threads.
  asio::post(serveEx_, [this] {
    std::lock_guard l2(listenerMu_);
    if (listener_) {
      boost::system::error_code ec;
      listener_->close(ec);
    }
  });
}

Host::Counts Host::counts() {
  std::vector<std::shared_ptr<session>> held;
  {
    std::lock_guard l(mu_);
    held.reserve(sessions_.size());
    for (auto& [id, s] : sessions_) held.push_back(s);
  }
  Counts c;
  for (auto& s : held) {
    if (s->running()) {
      c.running++;
    } else {
      c.finished++;
    }
  }
  return c;
}

asio::awaitable<base::Status> Host::Serve(Listener& listener) {
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard l(listenerMu_);
    listener_ = &listener;
    serveEx_ = ex;
  }
  struct Forget {
    Host* h;
    ~Forget() {
      std::lock_guard l(h->listenerMu_);
      h->listener_ = nullptr;
      // The executor must not outlive its context, which may go before the host does.
      h->serveEx_ = {};
    }
  } forget{this};
  // A shutdown that came before the listener was known could not close it.
  if (done_.fired()) co_return base::Status::Ok();
  if (opts_.Idle.count() > 0) asio::co_spawn(ex, watchIdle(), asio::detached);
  for (;;) {
    auto connEx = asio::make_strand(listener.get_executor());
    auto [ec, socket] = co_await listener.async_accept(connEx, useTuple);
    if (ec) {
      if (done_.fired()) co_return base::Status::Ok();
      co_return hostwire::ioError(ec);
    }
    setCloexec(socket.native_handle());
    conns_.fetch_add(1);
    touch();
    auto sockEx = socket.get_executor();
    asio::co_spawn(sockEx, connection(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Host::watchIdle() {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer ticker(ex);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::seconds(1);
    ticker.expires_at(next);
    auto woke = co_await (ticker.async_wait(useTuple) || done_.async_wait(useTuple));
    if (woke.index() == 0 && std::get<0>(std::get<0>(woke))) co_return;
    if (done_.fired()) co_return;
    Counts c = counts();
    if (c.running > 0 || conns_.load() > 0) {
      touch();
      continue;
    }
    base::Duration limit = opts_.Idle;
    std::string what = "no sessions and no connections";
    if (c.finished > 0) {
      limit = opts_.IdleFinished;
      what = base::sprintf("%d finished session(s) nobody came back for", c.finished);
    }
    if (limit.count() <= 0) continue;
    base::Duration since(nowNanos() - lastBusy_.load());
    if (since < limit) continue;
    auto rounded = std::chrono::round<std::chrono::seconds>(since);
    log(base::sprintf("exiting: idle %s with %s", base::formatDuration(rounded).c_str(), what.c_str()));
    Shutdown();
    closeListener();
    co_return;
  }
}

asio::awaitable<void> Host::connection(hostwire::Socket socket) {
  // Only the user the host runs as may use it: anyone else is closed on before the hello.
  base::Status st = hostwire::CheckPeer(socket.native_handle());
  if (!st.ok()) {
    st = base::Error::wrap("refused", st.error());
  } else {
    try {
      st = co_await handle(socket);
    } catch (const std::exception& e) {
      st = base::Error(e.what());
    }
  }
  if (!st.ok() && !isClosed(st.error())) log("connection: " + st.error().text());
  conns_.fetch_sub(1);
  touch();
  boost::system::error_code ec;
  socket.close(ec);
}

asio::awaitable<base::Status> Host::handle(hostwire::Socket& socket) {
  hostwire::Hello hello;
  hello.Major = hostwire::protocolMajor;
  hello.Host = opts_.Version;
  const std::string helloLine = hostwire::encodeLine(hello);
  base::Status st = co_await hostwire::WriteLine(socket, helloLine);
  if (!st.ok()) co_return base::Error::wrap("hello", st.error());

  hostwire::Decoder dec;
  base::Result<std::string> line = co_await hostwire::ReadLine(socket, dec);
  if (!line.ok()) co_return base::Error::wrap("opening line", line.error());
  base::Result<hostwire::openingLine> opening = hostwire::parseOpeningLine(*line);
  if (!opening.ok()) co_return base::Error::wrap("opening line", opening.error());
  base::Result<hostwire::ConnectionKind> kind = hostwire::classifyOpeningLine(*opening);
  if (!kind.ok()) co_return kind.error();
  if (*kind == hostwire::ConnectionKind::Stream) {
    co_return co_await serveStream(socket, opening->Attach, opening->From);
  }
  log(base::sprintf("control connection from service %s", opening->Service.c_str()));
  co_return co_await serveControl(socket, dec);
}

// The answers of one control connection, in the order they are ready. An answer goes straight
// onto the socket (one non-blocking write, on the thread that has it) when nothing waits before it
// and the socket takes it whole; otherwise it waits, or its rest does, for the connection's writer
// task. Either way a keystroke's answer costs no wake-up of the writer.
struct Host::replyQueue {
  explicit replyQueue(int socketFd) : fd(socketFd) {}

  const int fd;
  std::mutex mu;  // guards lines, writerOwns, closed; held across a direct write
  std::deque<std::string> lines;
  bool writerOwns = false;  // the writer task has answers to send or is sending them
  bool closed = false;      // the connection is ending: its descriptor may soon be another's
  sync::Wakeup ready;

  void put(std::string line) {
    std::lock_guard l(mu);
    if (closed) return;
    if (!writerOwns) {
      const std::array<std::string_view, 1> parts{std::string_view(line)};
      base::Result<std::size_t> sent = base::sendNow(fd, parts);
      if (sent.ok() && *sent == line.size()) return;
      // A part on the socket leaves the rest to go first; an error is the writer's to meet.
      if (sent.ok()) line.erase(0, *sent);
      writerOwns = true;
    }
    lines.push_back(std::move(line));
    ready.notify();
  }
  // What waits; with nothing, the writer lets answers go straight out again.
  std::deque<std::string> takeAll() {
    std::lock_guard l(mu);
    writerOwns = !lines.empty();
    return std::exchange(lines, {});
  }
  // From now on answers are dropped (the pool may still finish requests of a closed connection).
  void close() {
    std::lock_guard l(mu);
    closed = true;
  }
};

namespace {

// Verbs that only hand something to a session and never wait for its terminal: performed in
// arrival order on the connection itself, which is what keeps one session's input in order.
bool quickVerb(std::string_view verb) {
  base::Result<hostwire::Verb> v = hostwire::ParseVerb(verb);
  if (!v.ok()) return true;  // answered with an error at once
  switch (*v) {
    case hostwire::Verb::Write:
    case hostwire::Verb::Resize:
    case hostwire::Verb::Interrupt:
    case hostwire::Verb::Ping: return true;
    default: return false;
  }
}

}  // namespace

asio::awaitable<base::Status> Host::serveControl(hostwire::Socket& socket, hostwire::Decoder& dec) {
  using namespace asio::experimental::awaitable_operators;
  auto replies = std::make_shared<replyQueue>(socket.native_handle());
  struct CloseReplies {
    replyQueue& q;
    ~CloseReplies() { q.close(); }
  } closeReplies{*replies};
  // Requests are read as they come and answered as they finish: a start or a kill that takes a
  // while runs on the pool, and nothing one session does holds up the requests for another.
  auto outcome = co_await (readRequests(socket, dec, replies) || writeReplies(socket, replies));
  co_return std::visit([](base::Status st) { return st; }, std::move(outcome));
}

asio::awaitable<base::Status> Host::readRequests(hostwire::Socket& socket, hostwire::Decoder& dec,
                                                 std::shared_ptr<replyQueue> replies) {
  for (;;) {
    base::Result<std::string> line = co_await hostwire::ReadLine(socket, dec);
    if (!line.ok()) {
      // Closing between two requests is how a service says goodbye.
      if (line.error().is(hostwire::ErrEOF)) co_return base::Status::Ok();
      co_return line.error();
    }
    base::Result<hostwire::Request> parsed = hostwire::parseRequest(*line);
    if (!parsed.ok()) co_return parsed.error();
    touch();
    if (quickVerb(parsed->Verb)) {
      replies->put(hostwire::encodeLine(dispatch(*parsed)));
      continue;
    }
    // Starting and killing a terminal wait for its process; they run on the pool.
    asio::post(blocking_, [this, req = std::move(*parsed), replies] { replies->put(hostwire::encodeLine(dispatch(req))); });
  }
}

asio::awaitable<base::Status> Host::writeReplies(hostwire::Socket& socket, std::shared_ptr<replyQueue> replies) {
  std::string batch;
  for (;;) {
    std::deque<std::string> ready = replies->takeAll();
    if (ready.empty()) {
      co_await replies->ready.wait();
      continue;
    }
    batch.clear();
    for (auto& line : ready) batch += line;
    base::Status st = co_await writeAll(socket, batch);
    if (!st.ok()) co_return st;
  }
}

base::Result<std::shared_ptr<session>> Host::get(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return noSession(id);
  return it->second;
}

base::Status Host::open(const hostwire::Request& req) {
  std::shared_ptr<session> s;
  {
    std::lock_guard l(mu_);
    if (sessions_.count(req.Session)) return base::Error::of(errHaveExists);
    // The id is taken from here on, before any process runs, so a second open of it fails.
    s = newSession(req.Session, req.Command, req.WorkDir, opts_.RingCap);
    sessions_.emplace(req.Session, s);
  }
  base::Status st = s->start(req.Env, req.Cols, req.Rows);
  if (!st.ok()) {
    std::lock_guard l(mu_);
    auto it = sessions_.find(req.Session);
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
    return st;
  }
  hostwire::SessionInfo si = s->info();
  log(base::sprintf("session %s opened: %s (pid %lld)", req.Session.c_str(), req.Command.c_str(),
                    static_cast<long long>(si.PID)));
  touch();
  return base::Status::Ok();
}

hostwire::Response Host::dispatch(const hostwire::Request& req) {
  hostwire::Response resp;
  resp.ID = req.ID;
  auto fail = [&](const base::Error& e) { resp.Error = e.text(); };
  base::Result<hostwire::Verb> verb = hostwire::ParseVerb(req.Verb);
  if (!verb.ok()) {
    fail(verb.error());
    return resp;
  }
  switch (*verb) {
    case hostwire::Verb::Open: {
      if (req.Session.empty()) {
        resp.Error = "open needs a session id";
        break;
      }
      base::Status st = open(req);
      if (!st.ok()) fail(st.error());
      break;
    }
    case hostwire::Verb::Ping: break;
    case hostwire::Verb::Kill: {
      auto s = get(req.Session);
      if (!s.ok()) {
        fail(s.error());
        break;
      }
      {
        std::lock_guard l(mu_);
        auto it = sessions_.find(req.Session);
        if (it != sessions_.end() && it->second == *s) sessions_.erase(it);
      }
      // The reply waits for the process to be gone.
      (*s)->close();
      touch();
      break;
    }
    case hostwire::Verb::List: {
      std::lock_guard l(mu_);
      resp.Sessions.reserve(sessions_.size());
      for (auto& [id, s] : sessions_) resp.Sessions.push_back(s->info());
      break;
    }
    case hostwire::Verb::Write:
    case hostwire::Verb::Resize:
    case hostwire::Verb::Interrupt: {
      auto s = get(req.Session);
      if (!s.ok()) {
        fail(s.error());
        break;
      }
      base::Status st;
      if (*verb == hostwire::Verb::Write) {
        st = (*s)->write(req.Data);
      } else if (*verb == hostwire::Verb::Resize) {
        st = (*s)->resize(req.Cols, req.Rows);
      } else {
        st = (*s)->interrupt();
      }
      if (!st.ok()) fail(st.error());
      break;
    }
  }
  return resp;
}

namespace {

// Whether the peer of a readable stream connection has closed it; stray bytes are discarded.
bool peerGone(hostwire::Socket& socket) {
  char buf[512];
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Ends once the peer of a stream connection has gone (or the wait is cancelled).
asio::awaitable<base::Status> watchPeer(hostwire::Socket& socket);
asio::awaitable<base::Status> sendLive(hostwire::Socket& socket, StreamSink& sink, sync::OneShot& exited,
                                       sync::OneShot& hostDone);

}  // namespace

asio::awaitable<base::Status> Host::serveStream(hostwire::Socket& socket, const std::string& id, std::uint64_t from) {
  base::Result<std::shared_ptr<session>> found = get(id);
  if (!found.ok()) {
    hostwire::AttachReply refusal;
    refusal.Error = found.error().text();
    const std::string line = hostwire::encodeLine(refusal);
    base::Status ignored = co_await hostwire::WriteLine(socket, line);
    (void)ignored;
    co_return base::Status::Ok();
  }
  std::shared_ptr<session> s = std::move(*found);

  // Attaching before taking the replay leaves no gap between the two; what both hold is
  // skipped by sequence number. The sink is detached before the socket can close, so the reader
  // never writes to a closed descriptor.
  auto sink = std::make_shared<StreamSink>(socket.native_handle(), sessionFanoutBuffer, pty::subscriberQueueBytes);
  s->attach(sink);
  struct DetachSink {
    session& s;
    std::shared_ptr<StreamSink> sink;
    ~DetachSink() { s.detach(sink); }
  } detach{*s, sink};

  pty::Replay replay = s->ring().ReplayFrom(from);
  // From the very start the history is whole only while the ring still holds frame 1 (or nothing
  // was ever written): that is how an adopting service learns whether it got the entire
  // scrollback. A ring that had to let go of every frame it was given is empty, not whole.
  bool complete = replay.Complete;
  if (from == 0) complete = replay.Frames.empty() ? replay.Newest == 0 : replay.Frames.front().Seq == 1;
  std::uint64_t last = replay.Frames.empty() ? from : replay.Frames.back().Seq;

  hostwire::AttachReply reply;
  reply.Complete = complete;
  reply.Seq = last;
  const std::string replyLine = hostwire::encodeLine(reply);
  base::Status st = co_await hostwire::WriteLine(socket, replyLine);
  if (!st.ok()) co_return st;

  std::string batch;
  for (std::size_t i = 0; i < replay.Frames.size(); i++) {
    const pty::OutputFrame& f = replay.Frames[i];
    base::Status ap = hostwire::AppendFrame(batch, hostwire::kindOutput, f.Seq, f.Data.view());
    if (!ap.ok()) co_return ap;
    if (batch.size() >= streamBatch || i + 1 == replay.Frames.size()) {
      st = co_await writeAll(socket, batch);
      if (!st.ok()) co_return st;
      batch.clear();
    }
  }
  const std::size_t replayed = replay.Frames.size();
  replay.Frames.clear();
  sink->skipThrough(last);
  log(base::sprintf("session %s attached from seq %llu, replayed %zu frames (complete=%s)", id.c_str(),
                    static_cast<unsigned long long>(from), replayed, complete ? "true" : "false"));

  using namespace asio::experimental::awaitable_operators;
  // The service sends nothing after its opening line, so the socket turns readable only when the
  // service goes away. Watching for that ends the connection even while the session is quiet;
  // otherwise every restart of the service would leave one behind per session. One watch for the
  // connection's whole life, beside the sending, rather than one set up and torn down per frame.
  auto outcome = co_await (sendLive(socket, *sink, s->exitCh(), done_) || watchPeer(socket));
  co_return std::visit([](base::Status r) { return r; }, std::move(outcome));
}

namespace {

asio::awaitable<base::Status> watchPeer(hostwire::Socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(hostwire::Socket::wait_read, useTuple);
    if (ec || peerGone(socket)) co_return base::Status::Ok();
  }
}

// The live frames the reader could not put on the socket itself, batched, until the session ends
// (then the end frame) or the host stops.
asio::awaitable<base::Status> sendLive(hostwire::Socket& socket, StreamSink& sink, sync::OneShot& exited,
                                       sync::OneShot& hostDone) {
  sync::Wakeup& wake = sink.wake();
  sync::Watch onEnd(exited, wake);
  sync::Watch onDone(hostDone, wake);
  std::string batch;
  for (;;) {
    if (hostDone.fired()) co_return base::Status::Ok();
    const bool ended = exited.fired();
    batch.clear();
    // After the end everything still waiting goes out before the end frame, and the reader stays
    // off the socket.
    base::Status st = sink.take(batch, ended ? SIZE_MAX : streamBatch, ended);
    if (!st.ok()) co_return st;
    if (ended) {
      base::Status ap = hostwire::AppendFrame(batch, hostwire::kindEnd, sink.last(), {});
      if (!ap.ok()) co_return ap;
      co_return co_await writeAll(socket, batch);
    }
    if (!batch.empty()) {
      st = co_await writeAll(socket, batch);
      if (!st.ok()) co_return st;
      continue;
    }
    co_await wake.wait();
  }
}

}  // namespace

}  // namespace tolvane::holdfast
