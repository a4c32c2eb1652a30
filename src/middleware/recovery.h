// Panic recovery: an exception escaping the handler becomes a 500 answer.
#ifndef KESTRUM_MIDDLEWARE_RECOVERY_H_
#define KESTRUM_MIDDLEWARE_RECOVERY_H_

#include <exception>
#include <string>

#include "http/handler.h"

namespace kestrum::middleware {

// The value a handler panics with, when it is not a standard exception.
class Panic : public std::exception {
 public:
  explicit Panic(std::string value) : value_(std::move(value)) {}
  const char* what() const noexcept override { return value_.c_str(); }

 private:
  std::string value_;
};

// Catches whatever the inner handler throws and reports it with the stack
// of the current task: to the request's LogEntry when the request-logging
// frame put one in the context ("panic: %#v", then the stack), else to
// standard error ("Panic: %+v\n" and the stack). The value is the what()
// text of a std::exception, a thrown text or number as itself, and the type
// name for anything else. Then answers 500 "Internal Server Error\n" with
// Content-Type text/plain and X-Content-Type-Options nosniff; a status
// already sent stays, and only the text is added to the body. A body that
// had started streaming gets nothing more: the panic is only reported.
http::Middleware Recoverer();

// The stack of the calling thread, one frame per line with function and
// source location where the debug information has them.
std::string CurrentStack();

}  // namespace kestrum::middleware

#endif  // KESTRUM_MIDDLEWARE_RECOVERY_H_
