/*
 * Builds error values as nodes behind a nullable handle and searches their chains. Wrapping makes
 * a new node that holds the combined text and a handle to its cause; a search starts at the
 * outermost error and follows the causes until a nil one ends it.
 */
#include "pkg/lib/errors/errors.h"

#include <system_error>

namespace pgvaulter::lib::errors {

// Defined here because Error is still an incomplete type where the header declares ErrorNode.
Error ErrorNode::Cause() const { return Error(); }
bool ErrorNode::Matches(const Error&) const { return false; }

Error Error::Cause() const { return node_ ? node_->Cause() : Error(); }

namespace {

class simpleError final : public ErrorNode {
 public:
  simpleError(std::string msg, Error cause) : msg_(std::move(msg)), cause_(std::move(cause)) {}
  std::string Message() const override { return msg_; }
  Error Cause() const override { return cause_; }

 private:
  std::string msg_;
  Error cause_;
};

}  // namespace

Error New(std::string message) {
  return Error(std::make_shared<simpleError>(std::move(message), Error()));
}

Error WithCause(std::string message, Error cause) {
  return Error(std::make_shared<simpleError>(std::move(message), std::move(cause)));
}

Error Wrap(std::string_view prefix, Error cause) {
  if (!cause) return cause;
  std::string msg(prefix);
  msg += ": ";
  msg += cause.Message();
  // The cause's text has been copied by now, so the handle can be moved.
  return WithCause(std::move(msg), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  // A nil target equals only a nil error; the loop visits non-nil links alone.
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
    if (e.Node()->Matches(target)) return true;
  }
  return false;
}

Error Errno(std::string_view op, std::string_view path, int code) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += std::generic_category().message(code);
  return Error(std::make_shared<SystemError>(std::move(msg), code));
}

int ErrnoCode(const Error& err) {
  const auto* e = As<SystemError>(err);
  return e != nullptr ? e->Code() : 0;
}

}  // namespace pgvaulter::lib::errors
