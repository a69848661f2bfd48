// Errors as values. An Error carries a message, optionally the error it wraps (its cause), and
// either an errno value or a kind. Context goes first when wrapping: Wrap(e, "replace") gives
// "replace: <e's message>" and keeps e attached as the cause.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace lodemark {

enum class ErrorKind {
  kOther,
  kNotFound,
  kExists,
  kDeadlineExceeded,
  kCancelled,
  // A service could not be reached, or refused to serve: another one may be tried instead.
  kUnavailable,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  // An operating-system failure in the form "<op> <path>: <reason>", the reason being
  // strerror's text with its first letter lowered. ENOENT and EEXIST also set the kind.
  static Error FromErrno(int errnum, std::string_view op, std::string_view path);
  // "<context>: <cause's message>", keeping the cause.
  static Error Wrap(Error cause, std::string_view context);
  // The errors of an ended wait, worded like the ones users already see in the log.
  static Error Cancelled();
  static Error DeadlineExceeded();

  const std::string& message() const { return message_; }
  // The errno of this error or of the first cause that has one; 0 when none has.
  int errnum() const;
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // True when this error or any cause has the kind.
  bool Is(ErrorKind kind) const;
  // The same error, message and cause kept, with its own kind set to kind.
  Error As(ErrorKind kind) &&;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  int errnum_ = 0;
  std::shared_ptr<const Error> cause_;
};

// strerror's text for errnum with its first letter lowered: "no such file or directory".
std::string ErrnoText(int errnum);

}  // namespace lodemark
