#pragma once
// Errors are values: a message text, an optional wrapped cause and an optional sentinel identity,
// so callers can test "is this the not-found error?" through any number of context prefixes.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tolvane::base {

// A named error identity. Compare by address: declare one `inline const Sentinel` per kind.
struct Sentinel {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // An error that is `s` itself, with the sentinel's text.
  static Error of(const Sentinel& s) {
    Error e{s.text};
    e.sentinel_ = &s;
    return e;
  }
  // `text` is the whole message (it normally embeds cause.text()); `cause` stays inspectable.
  static Error wrapping(std::string text, Error cause) {
    Error e{std::move(text)};
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }
  // "context: cause"
  static Error wrap(std::string_view context, Error cause) {
    std::string t{context};
    t += ": ";
    t += cause.text();
    return wrapping(std::move(t), std::move(cause));
  }
  // From an errno value: the C library's text for it, with the errno kept for inspection.
  static Error fromErrno(int err);
  static Error fromErrno(std::string_view context, int err) { return wrap(context, fromErrno(err)); }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  int errnoValue() const;  // the innermost errno, or 0
  bool is(const Sentinel& s) const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->sentinel_ == &s) return true;
    }
    return false;
  }

 private:
  std::string text_;
  const Sentinel* sentinel_ = nullptr;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// A value or an error. Minimal on purpose: libstdc++ 12 has no std::expected in C++20 mode.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::make_shared<Error>(std::move(error))) {}
  static Status Ok() { return {}; }
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::shared_ptr<Error> err_;
};

}  // namespace tolvane::base
