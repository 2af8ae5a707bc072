// Error values shared by every module: a message, an optional wrapped cause
// and an identity. Nothing in pgvaulter throws across a module boundary;
// operations return an Error (nil on success) or a Result<T>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace pgvaulter::lib::errors {

class Error;

// ErrorNode is the immutable body of an error. Custom error kinds derive from
// it and may override Matches to define their own matching rule.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // Message returns the full text of this error, causes included.
  [[nodiscard]] virtual std::string Message() const = 0;
  // Cause returns the wrapped error, or a nil Error.
  [[nodiscard]] virtual Error Cause() const;
  // Matches reports whether this node matches target by a rule of its own,
  // beyond identity. The default matches nothing.
  [[nodiscard]] virtual bool Matches(const Error& target) const;
};

// Error is a cheap, copyable handle to an ErrorNode, or nil. Copies share the
// node, so a sentinel keeps its identity wherever it travels. Safe to share
// between threads (nodes are immutable).
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // operator bool is true when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  // Message returns the error text; empty for nil.
  [[nodiscard]] std::string Message() const { return node_ ? node_->Message() : std::string(); }
  // Cause returns the wrapped error (nil when there is none).
  [[nodiscard]] Error Cause() const;
  // Node gives access to the body, for kinds that carry data (see As).
  [[nodiscard]] const ErrorNode* Node() const { return node_.get(); }
  // SameAs reports identity: both handles share one node.
  [[nodiscard]] bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// Nil is the "no error" value, for readability at return sites.
inline const Error Nil{};

template <typename T>
using Result = std::expected<T, Error>;

// New returns a new error with the given message and no cause. Each call
// creates a distinct identity; sentinels are `inline const Error` constants.
Error New(std::string message);

// WithCause returns an error whose full message is `message` (already
// formatted, typically containing cause.Message()) and whose cause is `cause`.
Error WithCause(std::string message, Error cause);

// Wrap returns the error "prefix: <cause message>" wrapping cause (the
// "prefix: %w" form). Wrapping a nil error returns nil.
Error Wrap(std::string_view prefix, Error cause);

// Is walks err's chain of causes and reports whether any link is target
// (same identity) or matches target by the link's own rule.
bool Is(const Error& err, const Error& target);

// As walks err's chain and returns the first node of kind T, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (const auto* t = dynamic_cast<const T*>(e.Node())) return t;
  }
  return nullptr;
}

// SystemError is the kind Errno returns: an operation that failed with a
// system error number. Code gives the number, for callers that act on one
// (EEXIST, ENOENT) without parsing the text.
class SystemError final : public ErrorNode {
 public:
  SystemError(std::string message, int code) : message_(std::move(message)), code_(code) {}
  [[nodiscard]] std::string Message() const override { return message_; }
  [[nodiscard]] int Code() const { return code_; }

 private:
  std::string message_;
  int code_;
};

// Errno returns "<op> <path>: <system message for code>" as a SystemError;
// an empty path gives "<op>: <system message>".
Error Errno(std::string_view op, std::string_view path, int code);

// ErrnoCode returns the system error number of the first SystemError in
// err's chain, or 0 when there is none.
int ErrnoCode(const Error& err);

// Unexpected is shorthand for returning an error from a Result function.
inline std::unexpected<Error> Unexpected(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace pgvaulter::lib::errors
