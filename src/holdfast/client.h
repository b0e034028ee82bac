#pragma once
// The service's control connection to the PTY host: one unix socket shared by every task of the
// service. Requests carry a number and responses are matched by it, so callers on many threads
// can have requests outstanding at once. There is no reconnection: once the connection ends,
// every waiting and every later request fails with the same error.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "hostwire/decoder.h"
#include "hostwire/messages.h"

namespace tolvane::holdfast {

// The error every request gets once Close was called.
inline constexpr std::string_view closedText = "connection to the pty host is closed";
inline constexpr auto connectLimit = std::chrono::seconds(5);
inline constexpr auto helloLimit = std::chrono::seconds(5);

// Connects a unix stream socket to `path` (close-on-exec, blocking once connected), giving up
// after `limit`. The platform's error on failure; a socket file or a peer of another user is
// refused with hostwire::ErrForeign.
base::Result<int> dialUnix(const std::string& path, std::chrono::milliseconds limit);
// Sets (or, with zero, removes) the receive timeout of a blocking socket.
void setReadDeadline(int fd, std::chrono::milliseconds limit);

class Client {
 public:
  // One connection attempt: connect (5 s), the host's hello (5 s), the protocol check, the
  // service's hello, then the response reader starts.
  static base::Result<std::shared_ptr<Client>> Dial(const std::string& path, const std::string& version);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const hostwire::Hello& Hello() const { return hello_; }
  const std::string& path() const { return path_; }

  base::Status Open(const std::string& id, const std::string& command, const std::string& workDir, std::uint16_t cols,
                    std::uint16_t rows, const std::vector<std::string>& env);
  base::Result<std::vector<hostwire::SessionInfo>> List();
  base::Status Write(const std::string& id, std::string_view data);
  base::Status Resize(const std::string& id, std::uint16_t cols, std::uint16_t rows);
  base::Status Interrupt(const std::string& id);
  base::Status Kill(const std::string& id);

  // Ends the connection: every waiting request and every later one fails with closedText.
  base::Status Close();

  // Whether the connection has ended (by Close or by itself): every request now fails at once.
  bool Ended();
  // Calls `onEnd` once, on the reader's thread, when the connection ends by itself (the host went
  // away or spoke nonsense), with the reason; at once when that has already happened. Never
  // after Close or the destructor.
  void OnEnd(std::function<void(const base::Error&)> onEnd);

  // One round trip: the request gets the next number, waits for the response with that number
  // (no timeout) and fails with the response's error text when it has one.
  base::Result<hostwire::Response> call(hostwire::Request req);
  // Sends a request without waiting for its answer; `answered` gets the response (or, when the
  // connection ends first, one carrying its final error) on the reader's thread, and must not
  // block. An error here means the request was not sent (`answered` may still learn that the
  // connection ended).
  base::Status send(hostwire::Request req, std::function<void(hostwire::Response)> answered);

 private:
  struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<hostwire::Response> response;
    std::function<void(hostwire::Response)> answered;  // set for a request nobody waits for
    void deliver(hostwire::Response r);
  };

  Client(std::string path, int fd, hostwire::Hello hello, hostwire::Decoder dec);
  void readLoop();
  void fail(base::Error err);
  // Numbers, registers and writes one request; its waiter learns the answer.
  base::Status post(hostwire::Request& req, const std::shared_ptr<waiter>& w);

  const std::string path_;
  const hostwire::Hello hello_;
  const int fd_;           // closed only by the destructor, after the reader has ended
  hostwire::Decoder dec_;  // the reader's alone once it runs

  std::mutex writeMu_;  // one request line at a time on fd_

  std::mutex mu_;  // guards next_, waiting_, closed_, err_, onEnd_
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::shared_ptr<waiter>> waiting_;
  bool closed_ = false;
  std::optional<base::Error> err_;
  std::function<void(const base::Error&)> onEnd_;

  std::thread reader_;
};

// Whether `err` is the refusal of a host that speaks another protocol.
bool isProtocolMismatch(const base::Error& err);

}  // namespace tolvane::holdfast
