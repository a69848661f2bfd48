/*
 * Builds errors for failed system calls, added context and ended waits, and searches their chains
 * of causes. Lookups go from the outermost error inwards, so wrapping an error does not hide its
 * errno or kind.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace lodemark {

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += ErrnoText(errnum);
  ErrorKind kind = ErrorKind::kOther;
  if (errnum == ENOENT) kind = ErrorKind::kNotFound;
  if (errnum == EEXIST) kind = ErrorKind::kExists;
  Error e(std::move(msg), kind);
  e.errnum_ = errnum;
  return e;
}

Error Error::Wrap(Error cause, std::string_view context) {
  // Reads the cause before the next line moves it away. The kind is copied outwards, but the errno
  // is not: errnum() finds it by walking the chain.
  Error e(std::string(context) + ": " + cause.message_, cause.kind_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Cancelled() { return Error("context canceled", ErrorKind::kCancelled); }

Error Error::DeadlineExceeded() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

int Error::errnum() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errnum_ != 0) return e->errnum_;
  }
  return 0;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

// Changes only the outermost kind, so Is() still finds the kinds of the causes.
Error Error::As(ErrorKind kind) && {
  kind_ = kind;
  return std::move(*this);
}

}  // namespace lodemark
