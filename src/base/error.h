// Error values: the one way failures travel between kestrum's components.
#ifndef KESTRUM_BASE_ERROR_H_
#define KESTRUM_BASE_ERROR_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrum::base {

// The kinds callers branch on. Everything without a kind of its own is
// kGeneric; callers never look at message texts.
enum class ErrorKind {
  kGeneric,
  kParameterNode,  // a dotted parameter path did not resolve; key() holds the rest
  kSignature,      // a signature comparison failed (soft-failure candidate)
  kArgument,       // an argument yielded no value
  kSource,         // an argument's source cannot receive a converted value
  kParse,          // a value could not be decoded (wraps the decoder's message)
  kBodyTooLarge,   // a request body passed the server's size limit
  kTimeout,        // a connection ran out of time
  kNotFound,       // a system call found no file at the path (ENOENT)
};

// Fields that some kinds carry beside their message.
struct ErrorFields {
  // kParameterNode: the unresolved remainder of the path.
  // kSignature: the single signature that failed (signed-request check).
  std::string key;
  // kSignature: the signatures that were tried (payload HMAC check); absent
  // for the signed-request check.
  std::optional<std::vector<std::string>> signatures;
  // kSignature: the signed payload was empty.
  bool empty_payload = false;
};

// An error, or none. Cheap to copy: the no-error value holds nothing and an
// error shares its immutable representation.
class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // A generic error with the given message.
  static Error New(std::string message) {
    return Error(ErrorKind::kGeneric, std::move(message), {});
  }
  // An error of a given kind.
  static Error Make(ErrorKind kind, std::string message,
                    ErrorFields fields = {}) {
    return Error(kind, std::move(message), std::move(fields));
  }

  // True when this is no error.
  bool ok() const { return rep_ == nullptr; }
  ErrorKind kind() const { return rep_ ? rep_->kind : ErrorKind::kGeneric; }
  // The message; empty for no error.
  const std::string& message() const;
  // Kind-specific fields; default-constructed for no error.
  const ErrorFields& fields() const;

 private:
  struct Rep {
    ErrorKind kind;
    std::string message;
    ErrorFields fields;
  };
  Error(ErrorKind kind, std::string message, ErrorFields fields)
      : rep_(std::make_shared<const Rep>(
            Rep{kind, std::move(message), std::move(fields)})) {}

  std::shared_ptr<const Rep> rep_;
};

inline bool IsParameterNodeError(const Error& e) {
  return !e.ok() && e.kind() == ErrorKind::kParameterNode;
}
inline bool IsSignatureError(const Error& e) {
  return !e.ok() && e.kind() == ErrorKind::kSignature;
}

}  // namespace kestrum::base

#endif  // KESTRUM_BASE_ERROR_H_
