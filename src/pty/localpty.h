#pragma once
// A shell in a pseudo-terminal on this machine: the Pty that the service uses without a PTY
// host, and that the host uses for every terminal it holds.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pty/config.h"

namespace tolvane::pty {

// SHELL from this process's environment, or "/bin/bash".
std::string unixShell();

// The shell's arguments after argv[0]: "-l" "-i" for an empty command or one equal (byte for
// byte) to the shell path, otherwise "-c" and the command as one argument.
std::vector<std::string> shellArgs(const std::string& command, const std::string& shell);

// Starts unixShell() with shellArgs(cfg.Command) in a new pseudo-terminal, as the leader of a
// new session whose controlling terminal it is, with exactly cfg.Env, in cfg.WorkDir (when set)
// and with the initial size when both Cols and Rows are non-zero.
base::Result<std::shared_ptr<Pty>> openUnix(const Config& cfg);

class unixPty final : public Pty {
 public:
  // Takes ownership of the controller descriptor `ptmx` and the started child `pid`.
  unixPty(int ptmx, pid_t pid, int wakeRead, int wakeWrite);
  // Closes the terminal if nobody did, so the child is always reaped and nothing leaks.
  ~unixPty() override;

  base::Status Close() override;
  base::Status Interrupt() override;
  int Pid() override;
  base::Result<std::size_t> Read(std::span<char> buffer) override;
  base::Status Resize(std::uint16_t cols, std::uint16_t rows) override;
  base::Result<std::size_t> Write(std::string_view data) override;
  base::Result<std::size_t> TryWrite(std::string_view data) override;

 private:
  // Descriptor operations register here so Close can wake them and wait for them to leave
  // before the descriptor is closed (its number could otherwise be reused under them).
  bool enter();
  void leave();
  struct Leave;
  base::Status awaitReady(bool forWrite, const char* what);
  std::size_t readMore(std::span<char> rest);
  // Room below which a Read stops taking more: a pseudo-terminal hands out up to 4 KiB at a time.
  static constexpr std::size_t minReadMore = 4096;
  base::Status writeReady(std::string_view data, std::size_t& done);

  std::mutex mu_;  // guards every field below it
  int ptmx_;
  pid_t pid_;
  bool closed_ = false;
  bool reaped_ = false;           // the pid is free again: never signal it after this
  int inFlight_ = 0;              // Read/Write/Resize calls using ptmx_
  std::condition_variable idle_;  // inFlight_ reached 0

  // A pipe that becomes readable when Close begins; it unblocks a Read or Write waiting on ptmx_.
  const int wakeRead_;
  const int wakeWrite_;
};

}  // namespace tolvane::pty
