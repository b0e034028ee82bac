#pragma once
// Terminals held by the PTY host, behind the same interfaces as local ones: Backend for the
// session manager, a Pty per terminal for its session. Each terminal reads its output over its
// own stream connection; everything else goes through the one shared control client. Closing
// such a terminal only detaches from it: the host keeps it until the backend kills it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "holdfast/client.h"
#include "hostwire/decoder.h"
#include "hostwire/frame.h"
#include "pty/backend.h"
#include "pty/config.h"

namespace tolvane::holdfast {

inline constexpr auto attachLimit = std::chrono::seconds(5);
// The replay of an attach ends at its announced last frame, at an end frame, or when the host
// has been silent this long.
inline constexpr auto replayGap = std::chrono::seconds(2);

// One stream connection after a successful attach. Every read after the connect goes through
// the one decoder, so output that arrived together with the reply line is kept.
class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The replay the attach announced: payloads up to frame Seq joined in order.
  base::Result<std::string> DrainReplay();
  base::Result<hostwire::Frame> Next();
  // The next frame where it was received, uncopied: with `wait`, reads until one is whole; without,
  // nothing unless one has been received already. The view holds until Drop or the next Peek
  // that has to read; Drop takes the frame out.
  base::Result<std::optional<hostwire::FrameView>> Peek(bool wait);
  void Drop() { dec_.dropFrame(); }
  bool Ended() const { return ended_; }
  // Ends the connection; a Next blocked on another thread returns.
  base::Status Close();

  bool Complete = false;
  std::uint64_t Seq = 0;

 private:
  friend base::Result<std::unique_ptr<Stream>> Attach(const std::string&, const std::string&, std::uint64_t);
  explicit Stream(int fd) : fd_(fd) {}

  const int fd_;  // closed by the destructor only, so a blocked reader never meets a reused number
  hostwire::Decoder dec_;
  bool ended_ = false;
};

// Connects to the host at `path` and attaches to `session` after frame `from`.
base::Result<std::unique_ptr<Stream>> Attach(const std::string& path, const std::string& session, std::uint64_t from);

// A host that goes away takes its terminals with it; the backend then finds or starts a new one
// for the next terminal, the same way as at start-up.
struct Replacement {
  // Finds or starts a host; empty: the lost host is never replaced.
  std::function<base::Result<std::shared_ptr<Client>>()> reconnect;
  // Told once per lost host, on that connection's reader thread: why it ended, and the sessions
  // this backend had opened or adopted there (all of them have ended with it).
  std::function<void(const base::Error& why, const std::vector<std::string>& sessions)> lost;
  // Told when no host could be had: new terminals are then opened in this process, which is what
  // the pty::ErrNoBackend the backend returns asks the session manager to do.
  std::function<void(const base::Error& why)> givenUp;
};

class Backend : public pty::Backend, public std::enable_shared_from_this<Backend> {
 public:
  Backend(std::string socket, std::shared_ptr<Client> client, Replacement replacement = {});

  base::Result<pty::AdoptedPty> Adopt(const std::string& id) override;
  base::Status Kill(const std::string& id) override;
  base::Result<std::shared_ptr<pty::Pty>> Open(const std::string& id, const pty::Config& cfg) override;
  base::Result<std::vector<pty::Running>> Running() override;

  // The host in use now.
  std::shared_ptr<Client> client();
  // No more news about lost hosts and no more replacements (the service is stopping).
  void StopWatching();

 private:
  friend std::shared_ptr<Backend> NewBackend(std::string, std::shared_ptr<Client>, Replacement);

  std::shared_ptr<pty::Pty> newHostPty(const std::shared_ptr<Client>& client, const std::string& id,
                                       std::unique_ptr<Stream> stream);
  // The client for a new terminal: the one in use, or a new host's when that one has ended.
  base::Result<std::shared_ptr<Client>> clientForOpen();
  void watch(const std::shared_ptr<Client>& client);
  void hostLost(const Client* client, const base::Error& why);
  void own(const std::string& id, const std::shared_ptr<Client>& client);

  const std::string socket_;

  std::mutex replaceMu_;  // one replacement at a time; taken before mu_
  std::mutex mu_;         // guards client_, owners_, replacement_, gaveUp_
  std::shared_ptr<Client> client_;
  // Which host holds each terminal this backend opened or adopted, until it is killed: a kill
  // for a terminal of a host that has gone away has nothing left to do.
  std::map<std::string, std::shared_ptr<Client>> owners_;
  Replacement replacement_;
  bool gaveUp_ = false;
};

std::shared_ptr<Backend> NewBackend(std::string socket, std::shared_ptr<Client> client, Replacement replacement = {});

}  // namespace tolvane::holdfast
