// Panic recovery: an exception escaping the handler becomes a 500 answer.
#ifndef KESTRUM_MIDDLEWARE_RECOVERY_H_
#define KESTRUM_MIDDLEWARE_RECOVERY_H_

#include <string>

#include "request/http.h"

namespace kestrum::middleware {

// The value a handler panics with, when it is not a standard exception.
class Panic : public std::exception {
 public:
  explicit Panic(std::string value) : value_(std::move(value)) {}
  const char* what() const noexcept override { return value_.c_str(); }

 private:
  std::string value_;
};

// Catches what the inner handler throws, reports it (to the request's log
// entry, else standard error) and answers 500 "Internal Server Error\n";
// a status already sent stays, and only the text is added to the body.
request::Middleware Recoverer();

}  // namespace kestrum::middleware

#endif  // KESTRUM_MIDDLEWARE_RECOVERY_H_
