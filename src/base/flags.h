#pragma once
// Command-line flags in the single-dash style: "-name value", "-name=value", "--name" also
// accepted; switches bare or as "-name=true" / "-name=false"; durations such as 90s or 1m30s.
#include <string>
#include <vector>

#include "base/duration.h"

namespace tolvane::base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void addString(std::string name, std::string* target, std::string def, std::string help);
  void addBool(std::string name, bool* target, bool def, std::string help);
  void addDuration(std::string name, Duration* target, Duration def, std::string help);
  void addInt(std::string name, long long* target, long long def, std::string help);

  enum class Outcome { Ok, Help, Error };
  // On Help the usage went to standard error (exit 0); on Error the problem and the usage went
  // there (exit 2). `errorOut` receives what would be written, for tests; null writes stderr.
  Outcome parse(int argc, const char* const* argv, std::string* errorOut = nullptr);
  const std::vector<std::string>& args() const { return args_; }
  std::string usage() const;

 private:
  enum class Kind { String, Bool, Duration, Int };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string defText;
    std::string help;
  };
  bool set(Flag& f, const std::string& value, std::string* problem);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace tolvane::base
