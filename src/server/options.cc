// Command-line parsing into Settings, and the usage listing.
#include "server/options.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "base/strings.h"

namespace kestrum::server {
namespace {

// Reads command-line arguments into a Settings record and renders the usage text, both driven by
// kOptions, a table pairing each option name with a pointer to the Settings member it writes and
// its help. ParseCommandLine walks argv, finds each name in the table, sets boolean members itself
// and passes other values to SetValue. SetValue picks a parser by the member's type through
// std::visit over lambdas combined with Overloaded. Usage sorts the same table and asks KindName
// and DefaultSuffix for each row, reading defaults from a fresh Settings. Every parse error goes
// through Fail, so error text always ends with the usage.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The Settings member an option writes; the member's type decides how the
// option's value is read and how it is shown in the usage.
using Field =
    std::variant<std::string Settings::*, int64_t Settings::*, bool Settings::*,
                 base::Duration Settings::*, base::LogFormat Settings::*,
                 AccountID Settings::*, hook::HooksFiles Settings::*,
                 hook::ResponseHeaders Settings::*,
                 hook::TrustedProxies Settings::*, PathList Settings::*>;

// One table row: name is compared exactly against the text between the leading dashes and any '=';
// help is copied into the usage unchanged, before any default suffix.
struct Option {
  std::string_view name;
  Field field;
  std::string_view help;
};

// Row order matters for neither parsing nor usage, which sorts by name; names must stay distinct
// because FindOption returns the first match. No row is named h or help, which is what lets
// ParseCommandLine answer those with the usage.
constexpr Option kOptions[] = {
    {"ip", &Settings::ip, "ip the kestrum should serve hooks on"},
    {"port", &Settings::port, "port the kestrum should serve hooks on"},
    {"verbose", &Settings::verbose, "show verbose output"},
    {"logfile", &Settings::logPath,
     "send log output to a file; implicitly enables verbose logging"},
    {"log-format", &Settings::logFormat,
     "how log entries are written: text, or json for one JSON object per "
     "line"},
    {"debug", &Settings::debug, "show debug output"},
    {"nopanic", &Settings::noPanic,
     "do not panic if hooks cannot be loaded when kestrum is not running in "
     "verbose mode"},
    {"hotreload", &Settings::hotReload,
     "watch hooks file for changes and reload them automatically"},
    {"urlprefix", &Settings::hooksURLPrefix,
     "url prefix to use for served hooks "
     "(protocol://yourserver:port/PREFIX/:hook-id)"},
    {"secure", &Settings::secure, "use HTTPS instead of HTTP"},
    {"template", &Settings::asTemplate,
     "parse hooks files as templates before reading them"},
    {"cert", &Settings::cert, "path to the HTTPS certificate pem file"},
    {"key", &Settings::key,
     "path to the HTTPS certificate private key pem file"},
    {"version", &Settings::justDisplayVersion,
     "display kestrum version and quit"},
    {"list-cipher-suites", &Settings::justListCiphers,
     "list available TLS cipher suites"},
    {"check", &Settings::justCheckHooks,
     "check the hooks files, report every problem and quit (status 1 when "
     "one would not load); serves nothing"},
    {"tls-min-version", &Settings::tlsMinVersion,
     "minimum TLS version (1.0, 1.1, 1.2, 1.3)"},
    {"cipher-suites", &Settings::tlsCipherSuites,
     "comma-separated list of supported TLS cipher suites"},
    {"x-request-id", &Settings::useXRequestID,
     "use X-Request-Id header, if present, as request ID"},
    {"x-request-id-limit", &Settings::xRequestIDLimit,
     "truncate X-Request-Id header to limit; default no limit"},
    {"max-multipart-mem", &Settings::maxMultipartMem,
     "maximum memory in bytes for parsing multipart form data before disk "
     "caching"},
    {"setgid", &Settings::setGID,
     "set group ID (a number or a group name) after opening listening port; "
     "must be used with setuid"},
    {"setuid", &Settings::setUID,
     "set user ID (a number or a user name) after opening listening port; "
     "must be used with setgid"},
    {"http-methods", &Settings::httpMethods,
     "set default allowed HTTP methods (ie. \"POST\"); separate methods with "
     "comma"},
    {"pidfile", &Settings::pidPath, "create PID file at the given path"},
    {"hooks", &Settings::hooksFiles,
     "path to the json file containing defined hooks the kestrum should "
     "serve, use multiple times to load from different files"},
    {"header", &Settings::responseHeaders,
     "response header to return, specified in format name=value, use "
     "multiple times to set multiple headers"},
    {"read-header-timeout", &Settings::readHeaderTimeout,
     "longest time to read a request's header, from the connection's start "
     "or the request's first byte; 0 for no limit"},
    {"read-timeout", &Settings::readTimeout,
     "longest wait for more of a request body; 0 for no limit"},
    {"write-timeout", &Settings::writeTimeout,
     "longest wait while a response is being sent without progress; 0 for "
     "no limit"},
    {"idle-timeout", &Settings::idleTimeout,
     "longest wait for the next request on a keep-alive connection; 0 for no "
     "limit"},
    {"tls-handshake-timeout", &Settings::tlsHandshakeTimeout,
     "longest time for a TLS handshake; 0 for no limit"},
    {"max-request-body", &Settings::maxRequestBody,
     "largest request body in bytes, multipart uploads included; 0 for no "
     "limit"},
    {"max-multipart-files", &Settings::maxMultipartFiles,
     "most file parts a multipart form may hold; 0 for no limit"},
    {"max-concurrent-runs", &Settings::maxConcurrentRuns,
     "most commands running at once, all hooks together; further runs wait "
     "their turn; 0 for no limit"},
    {"max-queued-runs", &Settings::maxQueuedRuns,
     "most runs waiting for -max-concurrent-runs; beyond it requests get 503"},
    {"max-command-output", &Settings::maxCommandOutput,
     "bytes of a command's output kept for the response and the log; the "
     "rest is read and dropped; 0 for no limit"},
    {"kill-grace", &Settings::killGrace,
     "time between TERM and KILL when a command is stopped"},
    {"shutdown-timeout", &Settings::shutdownTimeout,
     "on INT or TERM, time running commands get to finish before they are "
     "stopped; 0 exits at once"},
    {"dedup-capacity", &Settings::dedupCapacity,
     "most delivery IDs remembered for hooks with deduplicate, all hooks "
     "together; the least recently seen are forgotten first; 0 remembers "
     "none"},
    {"health-path", &Settings::healthPath,
     "path answering GET and HEAD with the server's health as JSON (200 "
     "with hooks loaded, 503 without), e.g. /healthz; off when empty"},
    {"metrics-listen", &Settings::metricsListen,
     "address (ip:port) of a second listener serving Prometheus metrics at "
     "/metrics, e.g. 127.0.0.1:9464; off when empty"},
    {"trusted-proxies", &Settings::trustedProxies,
     "comma-separated address ranges (CIDR) of reverse proxies whose "
     "Forwarded or X-Forwarded-For header names the client; use multiple "
     "times to add more"},
    {"queue", &Settings::queueURL,
     "hand background runs to the Redis stream at this URL, "
     "redis://[user:password@]host:port[/db], and answer once Redis has "
     "stored them (503 when it cannot); needs -queue-key-file"},
    {"queue-password-file", &Settings::queuePasswordFile,
     "file holding the password for -queue (instead of one in the URL)"},
    {"queue-key-file", &Settings::queueKeyFiles,
     "file holding the key (at least 32 bytes) that signs and checks queue "
     "entries; the same on every instance; use multiple times to also accept "
     "entries signed with older keys (the first signs)"},
    {"worker", &Settings::worker,
     "also run the background runs waiting in the -queue stream, with this "
     "process's hooks files and limits"},
    {"queue-max-attempts", &Settings::queueMaxAttempts,
     "runs of one queued entry whose command failed before it is moved to "
     "the dead letters"},
    {"queue-claim-after", &Settings::queueClaimAfter,
     "idle time after which a worker claims a queued run taken by a worker "
     "that stopped; 0 for the hook's command-timeout plus -kill-grace, or "
     "10m for a hook without one"},
    {"queue-max-age", &Settings::queueMaxAge,
     "queued runs accepted longer ago are moved to the dead letters "
     "unrun; workers recognise a copy of an entry for this long"},
    {"worker-only", &Settings::workerOnly,
     "run the background runs waiting in the -queue stream, as -worker, "
     "and serve no hooks: no HTTP listener is opened"},
    {"queue-status", &Settings::justQueueStatus,
     "print the -queue streams' lengths, the entries each worker holds and "
     "the dead letters, and quit"},
};

// Linear, case-sensitive search over the table; returns nullptr when no name matches exactly, so
// -Port is unknown while -port is found.
const Option* FindOption(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}


// Options counting runs or bytes, where a negative number means nothing.
bool CountOnly(int64_t Settings::*m) {
  // Compares member pointers, so only these five fields refuse negatives; any other int64 option
  // keeps a negative as given, e.g. -max-multipart-mem -42 stores -42.
  return m == &Settings::maxConcurrentRuns || m == &Settings::maxQueuedRuns ||
         m == &Settings::maxCommandOutput || m == &Settings::dedupCapacity ||
         m == &Settings::queueMaxAttempts;
}

// The names -log-format takes, in the order the usage lists them.
constexpr std::pair<std::string_view, base::LogFormat> kLogFormats[] = {
    {"text", base::LogFormat::kText},
    {"json", base::LogFormat::kJSON},
};

// Reverse lookup of kLogFormats for the usage default; a value missing from the table yields an
// empty name.
std::string_view LogFormatName(base::LogFormat format) {
  for (const auto& [name, value] : kLogFormats) {
    if (value == format) return name;
  }
  return "";
}

// Decides whether a -setuid or -setgid value is read as a number: "0x10", "+5" and "-1" start
// numbers, "www-data" and "_kestrum" do not, and "1000x" is sent to the number parser and refused
// there.
bool IsNumberStart(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-';
}

// Stores `value` into the non-boolean member `field` of *settings.
base::Error SetValue(const Field& field, std::string_view value,
                     Settings* settings) {
  // Each branch parses first and writes the member only on success, so a refused value leaves
  // *settings as it was; success returns a default-constructed base::Error. Repeatable option
  // types delegate to their own Set, which for the hooks and path lists appends.
  return std::visit(Overloaded{
                        [&](std::string Settings::*m) {
                          settings->*m = std::string(value);
                          return base::Error();
                        },
                        [&](int64_t Settings::*m) {
                          // base::ParseInt64 accepts a sign, 0x and 0b prefixes in either case,
                          // 0o, and leading-0 octal, and reports overflow as out of range rather
                          // than as a parse error.
                          base::Result<int64_t> n = base::ParseInt64(value);
                          if (!n.ok()) return n.error();
                          // The sign check runs only after a successful parse, so "-1" for
                          // -max-queued-runs gets this message, not a parse error.
                          if (*n < 0 && CountOnly(m)) {
                            return base::Error::New("must not be negative");
                          }
                          settings->*m = *n;
                          return base::Error();
                        },
                        [&](bool Settings::*m) {
                          base::Result<bool> b = base::ParseBool(value);
                          if (!b.ok()) return b.error();
                          settings->*m = *b;
                          return base::Error();
                        },
                        [&](base::Duration Settings::*m) {
                          base::Result<base::Duration> d =
                              base::ParseDuration(value);
                          if (!d.ok()) return d.error();
                          // Zero passes and is stored as is; only durations below zero, such as
                          // -1s, are refused.
                          if (d->count() < 0) {
                            return base::Error::New("negative duration");
                          }
                          settings->*m = *d;
                          return base::Error();
                        },
                        [&](base::LogFormat Settings::*m) {
                          // Exact, case-sensitive match against the table, so "JSON" and "" both
                          // fall through to the error.
                          for (const auto& [name, format] : kLogFormats) {
                            if (value == name) {
                              settings->*m = format;
                              return base::Error();
                            }
                          }
                          return base::Error::New("must be text or json");
                        },
                        [&](AccountID Settings::*m) {
                          // A leading digit or sign makes a number, read
                          // (and refused) as before names were accepted.
                          AccountID& account = settings->*m;
                          // An empty value takes the numeric path and fails there with a parse
                          // error, so -setgid= is refused rather than stored as an empty name.
                          if (value.empty() || IsNumberStart(value[0])) {
                            base::Result<int64_t> n = base::ParseInt64(value);
                            if (!n.ok()) return n.error();
                            // Replacing the whole struct clears any earlier name, so the last
                            // -setuid wins whatever form each had: "nobody" then "0x10" leaves id
                            // 16 and no name.
                            account = AccountID{.id = *n, .name = {}};
                          } else {
                            // Likewise resets an earlier number to 0, so given() then rests on the
                            // name alone.
                            account = AccountID{.id = 0,
                                                .name = std::string(value)};
                          }
                          return base::Error();
                        },
                        [&](hook::HooksFiles Settings::*m) {
                          // Each repetition of -hooks adds a path, duplicates included, rather
                          // than replacing the list.
                          return (settings->*m).Set(value);
                        },
                        [&](hook::ResponseHeaders Settings::*m) {
                          return (settings->*m).Set(value);
                        },
                        [&](hook::TrustedProxies Settings::*m) {
                          return (settings->*m).Set(value);
                        },
                        [&](PathList Settings::*m) {
                          return (settings->*m).Set(value);
                        },
                    },
                    field);
}

// The word after the option name in the usage; empty for booleans.
std::string_view KindName(const Field& field) {
  // Bool rows return the empty word so the usage shows only their name; -setuid and -setgid share
  // a type and are told apart by member pointer, giving "user" and "group".
  return std::visit(
      Overloaded{
          [](std::string Settings::*) -> std::string_view { return "string"; },
          [](int64_t Settings::*) -> std::string_view { return "int"; },
          [](bool Settings::*) -> std::string_view { return ""; },
          [](base::Duration Settings::*) -> std::string_view {
            return "duration";
          },
          [](base::LogFormat Settings::*) -> std::string_view {
            return "string";
          },
          [](AccountID Settings::*m) -> std::string_view {
            return m == &Settings::setUID ? "user" : "group";
          },
          [](hook::HooksFiles Settings::*) -> std::string_view {
            return "value";
          },
          [](hook::ResponseHeaders Settings::*) -> std::string_view {
            return "value";
          },
          [](hook::TrustedProxies Settings::*) -> std::string_view {
            return "value";
          },
          [](PathList Settings::*) -> std::string_view { return "value"; },
      },
      field);
}

// " (default ...)" when the default in `defaults` is not "", 0 or false;
// the list options never show one.
std::string DefaultSuffix(const Field& field, const Settings& defaults) {
  return std::visit(
      Overloaded{
          [&](std::string Settings::*m) {
            const std::string& v = defaults.*m;
            return v.empty() ? std::string() : base::Format(" (default %q)", v);
          },
          [&](int64_t Settings::*m) {
            const int64_t v = defaults.*m;
            return v == 0 ? std::string() : base::Format(" (default %v)", v);
          },
          [&](bool Settings::*m) {
            return defaults.*m ? std::string(" (default true)") : std::string();
          },
          [&](base::Duration Settings::*m) {
            const base::Duration v = defaults.*m;
            return v.count() == 0
                       ? std::string()
                       : " (default " + base::FormatDuration(v) + ")";
          },
          [&](base::LogFormat Settings::*m) {
            return base::Format(" (default %q)", LogFormatName(defaults.*m));
          },
          [](AccountID Settings::*) { return std::string(); },
          [](hook::HooksFiles Settings::*) { return std::string(); },
          [](hook::ResponseHeaders Settings::*) { return std::string(); },
          [](hook::TrustedProxies Settings::*) { return std::string(); },
          [](PathList Settings::*) { return std::string(); },
      },
      field);
}

// Every error result carries the message, a newline and the full usage, which the tests compare
// verbatim.
ParseResult Fail(std::string message, std::string_view program) {
  message += '\n';
  message += Usage(program);
  return {ParseOutcome::kError, std::move(message)};
}

}  // namespace

// Arguments are consumed strictly left to right and each write lands in *settings at once, so a
// later failure keeps earlier values and a repeated option ends with its last value, or for list
// options with all of them.
ParseResult ParseCommandLine(int argc, const char* const* argv,
                             Settings* settings) {
  // argv[0] names the program in the usage; with argc 0 or a null argv[0] the usage header reads
  // "Usage of :".
  const std::string_view program =
      (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // "-" alone and anything without a leading dash end the options and are
    // left unread, as is everything after them.
    if (arg.size() < 2 || arg[0] != '-') break;
    // One or two dashes are equivalent: -port and --port name the same row.
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" is consumed and ends the options.
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // A third dash or an empty name before '=' is malformed: "---port", "-=x" and "--=x" all fail
    // here. Since arg has at least two characters, and "--" alone already broke out, name is never
    // empty.
    if (name[0] == '-' || name[0] == '=') {
      return Fail(base::Format("bad flag syntax: %s", arg), program);
    }
    // The name cannot be empty, so the search for "=" starts after its first
    // character.
    std::optional<std::string_view> value;
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      // Only the first '=' splits, so -http-methods=a=b stores "a=b"; "-ip=" yields an empty but
      // present value, which differs from no value at all.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Option* option = FindOption(name);
    if (option == nullptr) {
      // Help is checked only after the table misses, and any value after '=' is ignored, so --h=1
      // is help; arguments after it are never read, so -h -nosuch still yields help.
      if (name == "h" || name == "help") {
        return {ParseOutcome::kHelp, Usage(program)};
      }
      return Fail(base::Format("flag provided but not defined: -%s", name),
                  program);
    }

    // A boolean never takes the next argument: "-verbose false" sets it and
    // then stops at "false".
    if (const auto* flag = std::get_if<bool Settings::*>(&option->field)) {
      bool on = true;
      // Without '=' a boolean is set true; with it, the text must be a form base::ParseBool
      // accepts, and "yes", "tRuE" or an empty value fail.
      if (value.has_value()) {
        base::Result<bool> parsed = base::ParseBool(*value);
        if (!parsed.ok()) {
          return Fail(base::Format("invalid boolean value %q for -%s: %v",
                                   *value, name, parsed.error()),
                      program);
        }
        on = *parsed;
      }
      // Parsed as settings->*(*flag): dereference the stored member pointer, then apply it to
      // *settings.
      settings->** flag = on;
      continue;
    }

    // Any next argument is the value, even one that looks like an option.
    if (!value.has_value()) {
      // A non-boolean option as the last argument has nothing to read, e.g. "-verbose --hooks"
      // fails on -hooks.
      if (i + 1 >= argc) {
        return Fail(base::Format("flag needs an argument: -%s", name), program);
      }
      // Pre-increment consumes the value so the loop resumes after it; "-ip -verbose" sets ip to
      // "-verbose".
      value = argv[++i];
    }
    if (base::Error err = SetValue(option->field, *value, settings);
        !err.ok()) {
      // The value is quoted with %q, so embedded quotes appear escaped in the message.
      return Fail(
          base::Format("invalid value %q for flag -%s: %v", *value, name, err),
          program);
    }
  }
  // Reached after the last argument, a break on a non-option, or "--"; output stays empty.
  return {ParseOutcome::kOk, std::string()};
}

std::string Usage(std::string_view program) {
  // Sorting pointers leaves kOptions in place; names compare bytewise and '-' sorts before
  // letters, so log-format precedes logfile, and queue precedes queue-claim-after as its prefix.
  std::vector<const Option*> sorted;
  for (const Option& option : kOptions) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });

  // A default-constructed record supplies the defaults shown, so changing an initializer in
  // Settings changes the usage text.
  const Settings defaults;
  std::string out = base::Format("Usage of %s:\n", program);
  for (const Option* option : sorted) {
    out += "  -";
    out += option->name;
    if (const std::string_view kind = KindName(option->field); !kind.empty()) {
      out += ' ';
      out += kind;
    }
    // Each help line starts with four spaces and a tab under its name line.
    out += "\n    \t";
    out += option->help;
    out += DefaultSuffix(option->field, defaults);
    out += '\n';
  }
  return out;
}

}  // namespace kestrum::server
