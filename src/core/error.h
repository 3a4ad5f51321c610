// Errors as values. An Error is an immutable message with an optional cause; wrapping builds
// "phrase: cause" and keeps the cause reachable, so a sentinel (a named Error made once, such as
// ErrNotFound) is still found by Is() through any number of wrappings. Result<T> and Status are
// std::expected over Error. Errors are cheap to copy (one shared pointer) and thread-safe to share.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace lurvik::core {

class Error {
 public:
  // A new error with the given text and no cause. Every call makes a distinct identity, so an
  // Error kept in a static is a sentinel.
  explicit Error(std::string message);

  // An error whose text is message and whose cause is cause; the text of the cause is not added.
  Error(std::string message, const Error& cause);

  const std::string& Message() const { return node_->message; }
  // The wrapped error, or nullptr when there is none.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error or any error in its cause chain has the identity of target.
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

// "phrase: cause", with cause kept testable.
Error Wrap(std::string_view phrase, const Error& cause);

// Formats a message with fmt; a convenience for errors without a cause.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Go-style %q: the text in double quotes, with backslash escapes for quotes, backslashes and
// control characters.
std::string Quote(std::string_view text);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(std::string message) { return Fail(Error(std::move(message))); }

// The text of a failed Status or Result, or "" on success; for logs and test assertions.
template <typename E>
std::string ErrorText(const E& outcome) {
  return outcome.has_value() ? std::string() : outcome.error().Message();
}

}  // namespace lurvik::core

template <>
struct fmt::formatter<lurvik::core::Error> : fmt::formatter<std::string_view> {
  auto format(const lurvik::core::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
