// Command lines, environment entries, files and JSON parameters built from
// a hook's argument lists.
#include "hook/extract.h"

#include <locale.h>

#include <cstdint>
#include <cwctype>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/headers.h"
#include "hook/argument.h"
#include "request/json.h"

namespace kestrum::hook {
namespace {

constexpr std::string_view kEnvNamespace = "HOOK_";

// Upper-cases `s` code point by code point with the Unicode simple case
// mappings of the C.UTF-8 locale, which is used through its own handle so
// that the process locale plays no part. Bytes that are not valid UTF-8 are
// kept as they are. Without that locale only ASCII letters change.
std::string ToUpperUnicode(std::string_view s) {
  static const locale_t utf8 =
      newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return base::ToUpperASCII(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    if (r.rune == base::kRuneError && r.width == 1) {
      out.push_back(s.front());
    } else {
      wint_t upper = towupper_l(static_cast<wint_t>(r.rune), utf8);
      base::AppendRune(out, static_cast<char32_t>(upper));
    }
    s.remove_prefix(static_cast<size_t>(r.width));
  }
  return out;
}

// The variable name that carries the file of `arg`: EnvName, else
// "HOOK_" + upper-cased Name. The derived name is stored in the argument's
// shared state on first use; only that first use logs the fallback.
std::string FileEnvName(const Argument& arg) {
  if (!arg.EnvName.empty()) return arg.EnvName;
  std::string name;
  bool derived_now = false;
  if (DerivedEnvName* state = arg.derived_env_name.get()) {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->name.empty()) {
      state->name = std::string(kEnvNamespace) + ToUpperUnicode(arg.Name);
      derived_now = true;
    }
    name = state->name;
  } else {
    // A moved-from argument has no state to keep the name in.
    name = std::string(kEnvNamespace) + ToUpperUnicode(arg.Name);
    derived_now = true;
  }
  if (derived_now) {
    base::log::Printf("no ENVVAR name specified, falling back to [%s]", name);
  }
  return name;
}

// The value of a standard-alphabet Base64 digit, or -1.
int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct Base64Decoded {
  std::string data;
  base::Error error;
};

// Decodes RFC 4648 Base64 with the standard alphabet and required '='
// padding; CR and LF are skipped anywhere. Input is taken in quanta of four
// digits, and on a fault `data` holds the bytes of the complete quanta
// before it. The error names the input offset of the first bad byte: the
// start of a quantum cut short by the end of the input, or the input length
// when the second '=' is missing.
Base64Decoded DecodeBase64(std::string_view in) {
  Base64Decoded result;
  auto fault = [&result](size_t offset) {
    result.error = base::Error::New(
        base::Format("illegal base64 data at input byte %d", offset));
    return std::move(result);
  };
  auto skip_line_ends = [in](size_t i) {
    while (i < in.size() && (in[i] == '\r' || in[i] == '\n')) ++i;
    return i;
  };
  result.data.reserve(in.size() / 4 * 3);
  size_t i = 0;
  while (true) {
    uint32_t bits = 0;
    int digits = 0;
    size_t quantum_start = 0;
    while (digits < 4) {
      i = skip_line_ends(i);
      if (i == in.size()) {
        if (digits == 0) return result;
        return fault(quantum_start);
      }
      if (digits == 0) quantum_start = i;
      int d = Base64Digit(in[i]);
      if (d >= 0) {
        bits = (bits << 6) | static_cast<uint32_t>(d);
        ++digits;
        ++i;
        continue;
      }
      if (in[i] != '=' || digits < 2) return fault(i);
      // Padding: "xx==" or "xxx=", and nothing but line ends after it.
      ++i;
      if (digits == 2) {
        i = skip_line_ends(i);
        if (i == in.size()) return fault(in.size());
        if (in[i] != '=') return fault(i);
        ++i;
      }
      bits <<= 6 * (4 - digits);
      result.data.push_back(static_cast<char>(bits >> 16));
      if (digits == 3) result.data.push_back(static_cast<char>(bits >> 8));
      i = skip_line_ends(i);
      if (i < in.size()) return fault(i);
      return result;
    }
    result.data.push_back(static_cast<char>(bits >> 16));
    result.data.push_back(static_cast<char>(bits >> 8));
    result.data.push_back(static_cast<char>(bits));
  }
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<base::Error>>
ExtractCommandArguments(const Hook& hook, const request::Request& request) {
  std::vector<std::string> args;
  std::vector<base::Error> errors;
  args.reserve(hook.PassArgumentsToCommand.size() + 1);
  args.push_back(hook.ExecuteCommand);
  for (const Argument& arg : hook.PassArgumentsToCommand) {
    auto value = Get(arg, request);
    if (!value.ok()) {
      // An empty placeholder keeps the later arguments in their positions.
      args.emplace_back();
      errors.push_back(ArgumentError(arg));
      continue;
    }
    args.push_back(std::move(*value));
  }
  return {std::move(args), std::move(errors)};
}

std::pair<std::vector<std::string>, std::vector<base::Error>>
ExtractCommandArgumentsForEnv(const Hook& hook,
                              const request::Request& request) {
  std::vector<std::string> env;
  std::vector<base::Error> errors;
  for (const Argument& arg : hook.PassEnvironmentToCommand) {
    auto value = Get(arg, request);
    if (!value.ok()) {
      errors.push_back(ArgumentError(arg));
      continue;
    }
    // Unlike file variables, the fallback name keeps Name's case and dots.
    std::string name = arg.EnvName.empty()
                           ? std::string(kEnvNamespace) + arg.Name
                           : arg.EnvName;
    env.push_back(name + "=" + *value);
  }
  return {std::move(env), std::move(errors)};
}

std::pair<std::vector<FileParameter>, std::vector<base::Error>>
ExtractCommandArgumentsForFile(const Hook& hook,
                               const request::Request& request) {
  std::vector<FileParameter> files;
  std::vector<base::Error> errors;
  for (const Argument& arg : hook.PassFileToCommand) {
    auto value = Get(arg, request);
    if (!value.ok()) {
      errors.push_back(ArgumentError(arg));
      continue;
    }
    FileParameter file;
    file.EnvName = FileEnvName(arg);
    if (arg.Base64Decode) {
      Base64Decoded decoded = DecodeBase64(*value);
      if (!decoded.error.ok()) {
        base::log::Printf("error decoding string [%s]", decoded.error);
      }
      file.Data = std::move(decoded.data);
    } else {
      file.Data = std::move(*value);
    }
    files.push_back(std::move(file));
  }
  return {std::move(files), std::move(errors)};
}

std::vector<base::Error> ParseJSONParameters(const Hook& hook,
                                             request::Request& request) {
  std::vector<base::Error> errors;
  for (const Argument& arg : hook.JSONStringParameters) {
    auto value = Get(arg, request);
    if (!value.ok()) {
      errors.push_back(ArgumentError(arg));
      continue;
    }
    auto decoded = request::DecodeJSONObject(*value);
    if (!decoded.ok()) {
      errors.push_back(ParseError(decoded.error()));
      continue;
    }
    request::ValueMap* target = nullptr;
    std::string name = arg.Name;
    if (arg.Source == "header") {
      target = &request.Headers;
      name = http::CanonicalHeaderKey(name);
    } else if (arg.Source == "payload") {
      target = &request.Payload;
    } else if (arg.Source == "query" || arg.Source == "url") {
      target = &request.Query;
    } else {
      errors.push_back(SourceError(arg));
      continue;
    }
    // A path with no value behind it changes nothing and is no error.
    ReplaceParameter(name, *target,
                     request::DynamicValue::Map(std::move(*decoded)));
  }
  return errors;
}

}  // namespace kestrum::hook
