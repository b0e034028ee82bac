#pragma once
// Terminals held by the PTY host, behind the same interfaces as local ones: Backend for the
// session manager, a Pty per terminal for its session. Each terminal reads its output over its
// own stream connection; everything else goes through the one shared control client. Closing
// such a terminal only detaches from it: the host keeps it until the backend kills it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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
base::Result<std::unique_ptr<Stream>> Attach(const std::string& path, const std::string& session,
                                             std::uint64_t from);

class Backend : public pty::Backend {
 public:
  Backend(std::string socket, std::shared_ptr<Client> client);

  base::Result<pty::AdoptedPty> Adopt(const std::string& id) override;
  base::Status Kill(const std::string& id) override;
  base::Result<std::shared_ptr<pty::Pty>> Open(const std::string& id, const pty::Config& cfg) override;
  base::Result<std::vector<pty::Running>> Running() override;

  Client& client() { return *client_; }

 private:
  std::shared_ptr<pty::Pty> newHostPty(const std::string& id, std::unique_ptr<Stream> stream);

  const std::string socket_;
  const std::shared_ptr<Client> client_;
};

std::shared_ptr<Backend> NewBackend(std::string socket, std::shared_ptr<Client> client);

}  // namespace tolvane::holdfast
