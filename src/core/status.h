// Error values and results.
//
// Every operation that can fail returns a Result<T> (or a Status for no
// value).  An Error carries its message text and, optionally, the error it
// wraps, so a caller can add context ("cannot open database: {}") while
// keeping the cause for inspection.  Nothing here throws.
//
// std::expected would serve, but the fuzz targets are built with clang 14,
// whose view of libstdc++ lacks it; this small type works with both compilers.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace ferro {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error whose message embeds `cause` and which keeps it for inspection.
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}
  Error(std::string message, int sysErrno) : message_(std::move(message)), errno_(sysErrno) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The operating-system error number behind this error or its causes, 0 if none.
  int sysErrno() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->errno_ != 0) return e->errno_;
    }
    return 0;
  }

 private:
  std::string message_;
  std::shared_ptr<Error> cause_;
  int errno_ = 0;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The result of an operation without a value: ok, or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::make_shared<Error>(std::move(error))) {}

  bool ok() const { return error_ == nullptr; }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<Error> error_;
};

inline Status Ok() { return Status(); }

}  // namespace ferro

// Errors print as their message wherever a message's "{}" shows one.
template <>
struct fmt::formatter<ferro::Error> : fmt::formatter<std::string_view> {
  auto format(const ferro::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
