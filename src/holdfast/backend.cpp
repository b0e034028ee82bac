#include "holdfast/backend.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/log.h"
#include "hostwire/fd_io.h"
#include "hostwire/wire.h"

namespace tolvane::holdfast {

namespace {

using std::chrono::milliseconds;

bool timedOut(const base::Error& e) {
  int n = e.errnoValue();
  return n == EAGAIN || n == EWOULDBLOCK;
}

// A terminal in the host, seen through its stream connection (output) and the control client
// (everything else).
class hostPty : public pty::Pty {
 public:
  hostPty(std::shared_ptr<Client> client, std::string id, std::unique_ptr<Stream> stream)
      : client_(std::move(client)), id_(std::move(id)), stream_(std::move(stream)) {
    ended_ = stream_->Ended();
    // Asked once: the process of a terminal never changes, and a host that cannot say leaves 0.
    if (auto list = client_->List(); list) {
      for (const auto& s : *list) {
        if (s.ID == id_) pid_ = static_cast<int>(s.PID);
      }
    }
  }

  // Waits for the first frame only: the host sends frames in batches, and the ones already
  // received fill the rest of the buffer, so a batch becomes one frame here rather than one per
  // host frame. Payloads are copied once, from the stream's buffer into `buffer`.
  base::Result<std::size_t> Read(std::span<char> buffer) override {
    std::lock_guard rl(readMu_);
    std::size_t n = 0;
    while (n < buffer.size()) {
      {
        std::lock_guard lk(mu_);
        if (closed_ || ended_) return n > 0 ? base::Result<std::size_t>(n) : base::Error::of(pty::ErrEOF);
      }
      auto f = stream_->Peek(n == 0);
      if (!f) {
        if (n > 0) break;  // met again by the next Read
        std::lock_guard lk(mu_);
        if (closed_) return base::Error::of(pty::ErrEOF);
        return f.error();
      }
      if (!*f) break;
      if ((*f)->isEnd()) {
        stream_->Drop();
        std::lock_guard lk(mu_);
        ended_ = true;
        continue;
      }
      // A frame bigger than the room left is taken in parts, the rest by the next Read.
      std::string_view rest = (*f)->Data.substr(takenOfFrame_);
      const std::size_t take = std::min(buffer.size() - n, rest.size());
      std::memcpy(buffer.data() + n, rest.data(), take);
      n += take;
      takenOfFrame_ += take;
      if (takenOfFrame_ == (*f)->Data.size()) {
        stream_->Drop();
        takenOfFrame_ = 0;
      }
    }
    return n;
  }

  base::Result<std::size_t> Write(std::string_view data) override {
    if (auto lost = lost_->take()) return *lost;
    if (auto st = client_->Write(id_, data); !st) return st.error();
    return data.size();
  }
  // Keystrokes go out without waiting for the host's answer, so the next one never waits for a
  // round trip; the host keeps them in order. A refusal arrives later and is returned by the
  // next write.
  base::Result<std::size_t> TryWrite(std::string_view data) override {
    if (auto lost = lost_->take()) return *lost;
    hostwire::Request r;
    r.Verb = std::string(hostwire::verbWrite);
    r.Session = id_;
    r.Data = std::string(data);
    auto st = client_->send(std::move(r), [lost = lost_](hostwire::Response resp) {
      if (!resp.Error.empty()) lost->keep(base::Error(std::move(resp.Error)));
    });
    if (!st) return st.error();
    return data.size();
  }
  base::Status Resize(std::uint16_t cols, std::uint16_t rows) override { return client_->Resize(id_, cols, rows); }
  base::Status Interrupt() override { return client_->Interrupt(id_); }
  int Pid() override {
    std::lock_guard lk(mu_);
    return pid_;
  }

  // Detaches only: the terminal keeps running in the host for the next service.
  base::Status Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    return stream_->Close();
  }

 private:
  const std::shared_ptr<Client> client_;
  const std::string id_;
  const std::unique_ptr<Stream> stream_;

  std::mutex readMu_;             // one Read at a time; guards takenOfFrame_
  std::size_t takenOfFrame_ = 0;  // bytes of the stream's next frame that an earlier Read took

  // The first refusal of a write nobody waited for, until a later write reports it.
  struct lostWrite {
    std::mutex mu;  // guards err
    std::optional<base::Error> err;
    void keep(base::Error e) {
      std::lock_guard l(mu);
      if (!err) err = std::move(e);
    }
    std::optional<base::Error> take() {
      std::lock_guard l(mu);
      return std::exchange(err, std::nullopt);
    }
  };
  const std::shared_ptr<lostWrite> lost_ = std::make_shared<lostWrite>();

  std::mutex mu_;  // guards pid_, closed_, ended_
  int pid_ = 0;
  bool closed_ = false;
  bool ended_ = false;
};

}  // namespace

Stream::~Stream() { ::close(fd_); }

// Output frames arrive back to back at full speed: one read takes as many as are waiting, rather
// than a read per frame.
constexpr std::size_t streamReadSize = 64 * 1024;

base::Result<std::optional<hostwire::FrameView>> Stream::Peek(bool wait) {
  for (;;) {
    auto f = dec_.peekFrame();
    if (!f || f->has_value() || !wait) return f;
    auto n = hostwire::readFd(fd_, dec_.prepare(std::max(streamReadSize, dec_.frameReadSize())));
    if (!n) return n.error();
    if (*n == 0) return dec_.endOfInput();
    dec_.commit(*n);
  }
}

base::Result<hostwire::Frame> Stream::Next() {
  auto v = Peek(true);
  if (!v) return v.error();
  hostwire::Frame f{(*v)->Kind, (*v)->Seq, std::string((*v)->Data)};
  Drop();
  return f;
}

base::Status Stream::Close() {
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return base::Error::fromErrno("close", errno);
  return {};
}

base::Result<std::string> Stream::DrainReplay() {
  std::string out;
  if (Seq == 0) return out;
  base::Status failed;
  for (;;) {
    setReadDeadline(fd_, std::chrono::duration_cast<milliseconds>(replayGap));
    auto f = Next();
    if (!f) {
      if (timedOut(f.error())) break;  // the host has nothing more to replay
      failed = f.error();
      break;
    }
    if (f->isEnd()) {
      ended_ = true;
      break;
    }
    out += f->Data;
    if (f->Seq >= Seq) break;
  }
  setReadDeadline(fd_, milliseconds(0));
  if (!failed) return failed.error();
  return out;
}

base::Result<std::unique_ptr<Stream>> Attach(const std::string& path, const std::string& session, std::uint64_t from) {
  auto dialed = dialUnix(path, connectLimit);
  if (!dialed) return dialed.error();
  std::unique_ptr<Stream> s(new Stream(*dialed));
  const int fd = *dialed;
  setReadDeadline(fd, std::chrono::duration_cast<milliseconds>(attachLimit));
  const auto deadline = std::chrono::steady_clock::now() + attachLimit;
  auto line = hostwire::ReadLine(hostwire::FdReader{fd}, s->dec_);
  if (!line) return base::Error::wrap("reading the host's hello", line.error());
  auto hello = hostwire::parseHello(*line);
  if (!hello) return base::Error::wrap("parsing the host's hello", hello.error());
  if (hello->Major != hostwire::protocolMajor) {
    return base::Error(base::sprintf("host speaks protocol %lld and this service speaks %lld",
                                     static_cast<long long>(hello->Major), static_cast<long long>(hostwire::protocolMajor)));
  }
  hostwire::Attach a{session, from};
  if (auto st = hostwire::writeAllFd(fd, hostwire::encodeLine(a)); !st) return st.error();
  // One limit covers the hello and the reply together.
  auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  setReadDeadline(fd, std::max(left, milliseconds(1)));
  line = hostwire::ReadLine(hostwire::FdReader{fd}, s->dec_);
  if (!line) return base::Error::wrap("reading the attach reply", line.error());
  auto reply = hostwire::parseAttachReply(*line);
  if (!reply) return base::Error::wrap("parsing the attach reply", reply.error());
  setReadDeadline(fd, milliseconds(0));
  if (!reply->Error.empty()) return base::Error(reply->Error);
  s->Complete = reply->Complete;
  s->Seq = reply->Seq;
  return s;
}

Backend::Backend(std::string socket, std::shared_ptr<Client> client, Replacement replacement)
    : socket_(std::move(socket)), client_(std::move(client)), replacement_(std::move(replacement)) {}

std::shared_ptr<Backend> NewBackend(std::string socket, std::shared_ptr<Client> client, Replacement replacement) {
  auto b = std::make_shared<Backend>(std::move(socket), client, std::move(replacement));
  b->watch(client);
  return b;
}

std::shared_ptr<Client> Backend::client() {
  std::lock_guard lk(mu_);
  return client_;
}

void Backend::watch(const std::shared_ptr<Client>& client) {
  std::weak_ptr<Backend> self = weak_from_this();
  client->OnEnd([self, raw = client.get()](const base::Error& why) {
    if (auto b = self.lock()) b->hostLost(raw, why);
  });
}

void Backend::hostLost(const Client* client, const base::Error& why) {
  std::vector<std::string> ids;
  std::function<void(const base::Error&, const std::vector<std::string>&)> lost;
  {
    std::lock_guard lk(mu_);
    // Their entries stay: a later kill of one of them then knows there is nothing to do.
    for (const auto& [id, owner] : owners_) {
      if (owner.get() == client) ids.push_back(id);
    }
    lost = replacement_.lost;
  }
  if (lost) lost(why, ids);
}

void Backend::StopWatching() {
  std::lock_guard lk(mu_);
  replacement_ = {};
}

void Backend::own(const std::string& id, const std::shared_ptr<Client>& client) {
  std::lock_guard lk(mu_);
  owners_[id] = client;
}

base::Result<std::shared_ptr<Client>> Backend::clientForOpen() {
  {
    std::lock_guard lk(mu_);
    if (gaveUp_) return base::Error::of(pty::ErrNoBackend);
    if (!client_->Ended() || !replacement_.reconnect) return client_;
  }
  std::lock_guard one(replaceMu_);
  std::function<base::Result<std::shared_ptr<Client>>()> reconnect;
  {
    std::lock_guard lk(mu_);
    if (gaveUp_) return base::Error::of(pty::ErrNoBackend);
    // Another open may have replaced it while this one waited.
    if (!client_->Ended() || !replacement_.reconnect) return client_;
    reconnect = replacement_.reconnect;
  }
  auto fresh = reconnect();
  if (!fresh) {
    std::function<void(const base::Error&)> givenUp;
    {
      std::lock_guard lk(mu_);
      gaveUp_ = true;
      givenUp = replacement_.givenUp;
    }
    if (givenUp) givenUp(fresh.error());
    return base::Error::wrapping(fresh.error().text(), base::Error::of(pty::ErrNoBackend));
  }
  {
    std::lock_guard lk(mu_);
    client_ = *fresh;
  }
  watch(*fresh);
  return *fresh;
}

std::shared_ptr<pty::Pty> Backend::newHostPty(const std::shared_ptr<Client>& client, const std::string& id,
                                              std::unique_ptr<Stream> stream) {
  own(id, client);
  return std::make_shared<hostPty>(client, id, std::move(stream));
}

base::Result<std::shared_ptr<pty::Pty>> Backend::Open(const std::string& id, const pty::Config& cfg) {
  auto client = clientForOpen();
  if (!client) return client.error();
  auto c = *client;
  if (auto st = c->Open(id, cfg.Command, cfg.WorkDir, cfg.Cols, cfg.Rows, cfg.Env); !st) return st.error();
  // From the start: whatever the terminal printed before this attach comes as the replay.
  auto stream = Attach(socket_, id, 0);
  if (!stream) {
    (void)c->Kill(id);
    return base::Error::wrap("attaching to the session just opened", stream.error());
  }
  return newHostPty(c, id, std::move(*stream));
}

base::Result<pty::AdoptedPty> Backend::Adopt(const std::string& id) {
  auto stream = Attach(socket_, id, 0);
  if (!stream) return stream.error();
  auto replay = (*stream)->DrainReplay();
  if (!replay) return base::Error::wrap("reading the replay for " + id, replay.error());
  pty::AdoptedPty out;
  out.complete = (*stream)->Complete;
  out.replay = std::move(*replay);
  out.pty = newHostPty(client(), id, std::move(*stream));
  return out;
}

base::Result<std::vector<pty::Running>> Backend::Running() {
  auto list = client()->List();
  if (!list) return list.error();
  std::vector<pty::Running> out;
  out.reserve(list->size());
  for (const auto& s : *list) {
    pty::Running r;
    r.ID = s.ID;
    r.PID = static_cast<int>(s.PID);
    r.Cols = s.Cols;
    r.Rows = s.Rows;
    r.Alive = s.Alive;
    out.push_back(std::move(r));
  }
  return out;
}

base::Status Backend::Kill(const std::string& id) {
  std::shared_ptr<Client> owner;
  {
    std::lock_guard lk(mu_);
    if (auto it = owners_.find(id); it != owners_.end()) {
      owner = std::move(it->second);
      owners_.erase(it);
    } else {
      owner = client_;
    }
  }
  // A host that has gone away took its terminals with it.
  if (owner->Ended()) return {};
  return owner->Kill(id);
}

}  // namespace tolvane::holdfast
