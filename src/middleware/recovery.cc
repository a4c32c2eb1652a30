// Panic recovery at the request boundary.
#include "middleware/recovery.h"

// Frames are resolved with the libbacktrace that ships with GCC: function,
// file and line from the binary's own debug information, in-process.
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "middleware/logger.h"

namespace kestrum::middleware {
namespace {

// A thrown value of a type that cannot be printed: shown by its type name.
struct OpaqueValue {
  std::string type_name;
  void FormatTo(std::string& out, const base::FormatSpec&) const {
    out += type_name;
    out += "{...}";
  }
};

using PanicValue =
    std::variant<std::string, int64_t, uint64_t, double, bool, OpaqueValue>;

// What `thrown` holds, in a form the formatter can print.
PanicValue DescribePanic(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const char* s) {
    return std::string(s == nullptr ? "" : s);
  } catch (const std::string& s) {
    return s;
  } catch (std::string_view s) {
    return std::string(s);
  } catch (bool b) {
    return b;
  } catch (int i) {
    return static_cast<int64_t>(i);
  } catch (long i) {
    return static_cast<int64_t>(i);
  } catch (long long i) {
    return static_cast<int64_t>(i);
  } catch (unsigned u) {
    return static_cast<uint64_t>(u);
  } catch (unsigned long u) {
    return static_cast<uint64_t>(u);
  } catch (unsigned long long u) {
    return static_cast<uint64_t>(u);
  } catch (double d) {
    return d;
  } catch (...) {  // still the request boundary: any type may arrive here
    const std::type_info* type = abi::__cxa_current_exception_type();
    return OpaqueValue{type == nullptr ? std::string("unknown")
                                       : boost::core::demangle(type->name())};
  }
}

// Passes everything on to the writer it wraps and notes whether the body
// went out as a stream: then the head is sent and no answer can take the
// response's place.
class StreamWatch : public http::ResponseWriter {
 public:
  explicit StreamWatch(http::ResponseWriter& inner) : inner_(inner) {}

  http::HeaderMap& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  size_t Write(std::string_view data) override { return inner_.Write(data); }
  size_t WriteOwned(std::string data) override {
    return inner_.WriteOwned(std::move(data));
  }

  boost::asio::awaitable<http::BodyStream*> StartStream(
      std::vector<std::string> trailer_names) override {
    http::BodyStream* stream =
        co_await inner_.StartStream(std::move(trailer_names));
    if (stream != nullptr) streaming_ = true;
    co_return stream;
  }

  bool streaming() const { return streaming_; }

 private:
  http::ResponseWriter& inner_;
  bool streaming_ = false;
};

}  // namespace

std::string CurrentStack() {
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace());
}

http::Middleware Recoverer() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](
               http::ResponseWriter& w,
               http::HttpRequest& r) -> boost::asio::awaitable<void> {
      std::exception_ptr thrown;
      std::string stack;
      StreamWatch watch(w);
      try {
        co_await next(watch, r);
      } catch (...) {  // the request boundary: nothing may escape it
        thrown = std::current_exception();
        http::PanicReporter* entry = r.context.log_entry;
        // Resolving frames reads debug information; skip it when the
        // report would be discarded anyway.
        if (entry == nullptr || base::log::Enabled()) stack = CurrentStack();
      }
      if (!thrown) co_return;
      PanicValue value = DescribePanic(thrown);
      thrown = nullptr;
      std::visit(
          [&](const auto& v) {
            if (http::PanicReporter* entry = r.context.log_entry;
                entry != nullptr) {
              entry->Panic(base::FormatArg(v), stack);
            } else {
              base::Sink::Stderr()->Write(base::FormatEscaped("Panic: %+v\n", v) +
                                          stack);
            }
          },
          value);
      // A streamed body stays cut short: the connection ends without its
      // last chunk, and the client sees the answer is incomplete.
      if (watch.streaming()) co_return;
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.SetHeader("X-Content-Type-Options", "nosniff");
      w.WriteHeader(500);
      w.Write("Internal Server Error\n");
    };
  };
}

}  // namespace kestrum::middleware
