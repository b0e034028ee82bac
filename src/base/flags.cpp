/*
 * Keeps a table of named flags, each tied to a caller's variable, and fills those variables from a
 * command line. Registering stores the default in the target at once and its text for the usage;
 * parse then walks the arguments, finds the flag by name and lets set convert the value. Targets
 * are raw pointers, so they must stay valid until parsing is done. When an argument fails, flags
 * set before it keep their new values.
 */
#include "base/flags.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.h"

namespace tolvane::base {

void FlagSet::addString(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), Kind::String, target, std::move(def), std::move(help)});
}

void FlagSet::addBool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), Kind::Bool, target, def ? "true" : "false", std::move(help)});
}

void FlagSet::addDuration(std::string name, Duration* target, Duration def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), Kind::Duration, target, formatDuration(def), std::move(help)});
}

void FlagSet::addInt(std::string name, long long* target, long long def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), Kind::Int, target, std::to_string(def), std::move(help)});
}

// The kind decides what the void pointer is cast back to, so it must match the type given at
// registration. The target is written after the value has been accepted; on failure it keeps its
// old value and problem holds the message.
bool FlagSet::set(Flag& f, const std::string& value, std::string* problem) {
  switch (f.kind) {
    case Kind::String: *static_cast<std::string*>(f.target) = value; return true;
    case Kind::Bool:
      if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
        *static_cast<bool*>(f.target) = true;
        return true;
      }
      if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" || value == "False") {
        *static_cast<bool*>(f.target) = false;
        return true;
      }
      *problem = "invalid boolean value " + quote(value) + " for -" + f.name + ": parse error";
      return false;
    case Kind::Duration: {
      auto d = parseDuration(value);
      if (!d) {
        *problem = "invalid value " + quote(value) + " for flag -" + f.name + ": parse error";
        return false;
      }
      *static_cast<Duration*>(f.target) = *d;
      return true;
    }
    case Kind::Int: {
      // strtoll leaves errno alone on success, so an old ERANGE would look like an overflow here.
      errno = 0;
      char* end = nullptr;
      // Base 0 lets the prefix choose the radix: 0x10 is 16 and 010 is 8. Empty text skips the
      // call and leaves end null, so the test below must look at value.empty() before *end.
      long long v = value.empty() ? 0 : std::strtoll(value.c_str(), &end, 0);
      if (value.empty() || *end != '\0' || errno == ERANGE) {
        *problem = "invalid value " + quote(value) + " for flag -" + f.name + ": parse error";
        return false;
      }
      *static_cast<long long*>(f.target) = v;
      return true;
    }
  }
  return false;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag& f : flags_) {
    out += "  -" + f.name;
    if (f.kind == Kind::String) out += " string";
    if (f.kind == Kind::Duration) out += " duration";
    if (f.kind == Kind::Int) out += " int";
    out += "\n    \t" + f.help;
    // Defaults equal to the kind's zero value are left out; the texts compared here are those the
    // add methods stored.
    if (f.kind == Kind::String && !f.defText.empty()) out += " (default " + quote(f.defText) + ")";
    if (f.kind == Kind::Duration && f.defText != "0s") out += " (default " + f.defText + ")";
    if (f.kind == Kind::Bool && f.defText == "true") out += " (default true)";
    if (f.kind == Kind::Int && f.defText != "0") out += " (default " + f.defText + ")";
    out += "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::parse(int argc, const char* const* argv, std::string* errorOut) {
  std::string err;
  auto fail = [&](const std::string& problem) {
    err = problem + "\n" + usage();
    if (errorOut) {
      *errorOut = err;
    } else {
      ssize_t ignored = ::write(2, err.data(), err.size());
      (void)ignored;
    }
    return Outcome::Error;
  };
  args_.clear();
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // A lone - is a plain argument, and the first plain argument ends the flags: given a -v, both
    // land in args_.
    if (a.size() < 2 || a[0] != '-') {
      for (; i < argc; i++) args_.push_back(argv[i]);
      break;
    }
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      for (i++; i < argc; i++) args_.push_back(argv[i]);
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      bool known = false;
      // -h and -help ask for the usage unless the caller registered a flag of that name.
      for (const Flag& f : flags_) known = known || f.name == name;
      if (!known) {
        std::string u = usage();
        if (errorOut) {
          *errorOut = u;
        } else {
          ssize_t ignored = ::write(2, u.data(), u.size());
          (void)ignored;
        }
        return Outcome::Help;
      }
    }
    Flag* flag = nullptr;
    for (Flag& f : flags_) {
      // The loop runs on after a match, so of two flags with one name the later is used.
      if (f.name == name) flag = &f;
    }
    if (!flag) return fail("flag provided but not defined: -" + name);
    if (flag->kind == Kind::Bool) {
      // A switch does not take the next argument: -v false sets v to true and leaves false in
      // args_.
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      if (i + 1 >= argc) return fail("flag needs an argument: -" + name);
      // Taken as it is, even with a leading dash, so -n -5 gives n the value -5.
      value = argv[++i];
    }
    std::string problem;
    if (!set(*flag, value, &problem)) return fail(problem);
  }
  return Outcome::Ok;
}

}  // namespace tolvane::base
