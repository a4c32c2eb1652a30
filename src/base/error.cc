// Error values.
#include "base/error.h"

namespace kestrum::base {

// A static empty string gives the no-error value a reference to return without holding a Rep.
const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

const ErrorFields& Error::fields() const {
  static const ErrorFields kEmpty;
  return rep_ ? rep_->fields : kEmpty;
}

}  // namespace kestrum::base
