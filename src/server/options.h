// Command-line options: the settings record and the parser that fills it.
#ifndef KESTRUM_SERVER_OPTIONS_H_
#define KESTRUM_SERVER_OPTIONS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/log.h"
#include "hook/forwarded.h"
#include "hook/hook.h"

namespace kestrum::server {

// The value of -setuid or -setgid: a number, or a name that start-up looks
// up in the user or group database.
struct AccountID {
  int64_t id = 0;    // the number given; 0 when none or a name was given
  std::string name;  // the name given; empty when a number was given
  // 0 as a number means "not given", so neither option can ask for ID 0 by
  // number; a name always counts, whatever ID it stands for.
  bool given() const { return id != 0 || !name.empty(); }
};

// One field per command-line option, holding the option's default until the
// command line is parsed. The option that sets each field is in its comment.
// The paths an option names, in the order given; it may be repeated.
struct PathList {
  std::vector<std::string> paths;

  // Appends `text` unchanged; always succeeds.
  base::Error Set(std::string_view text) {
    paths.emplace_back(text);
    return base::Error();
  }
};

struct Settings {
  std::string ip = "0.0.0.0";                  // -ip
  int64_t port = 9000;                         // -port
  bool verbose = false;                        // -verbose
  std::string logPath;                         // -logfile
  base::LogFormat logFormat = base::LogFormat::kText;  // -log-format
  bool debug = false;                          // -debug
  bool noPanic = false;                        // -nopanic
  bool hotReload = false;                      // -hotreload
  std::string hooksURLPrefix = "hooks";        // -urlprefix
  bool secure = false;                         // -secure
  bool asTemplate = false;                     // -template
  std::string cert = "cert.pem";               // -cert
  std::string key = "key.pem";                 // -key
  bool justDisplayVersion = false;             // -version
  bool justListCiphers = false;                // -list-cipher-suites
  bool justCheckHooks = false;                 // -check
  std::string tlsMinVersion = "1.2";           // -tls-min-version
  std::string tlsCipherSuites;                 // -cipher-suites
  bool useXRequestID = false;                  // -x-request-id
  int64_t xRequestIDLimit = 0;                 // -x-request-id-limit
  int64_t maxMultipartMem = int64_t{1} << 20;  // -max-multipart-mem
  AccountID setGID;                            // -setgid
  AccountID setUID;                            // -setuid
  std::string httpMethods;                     // -http-methods
  std::string pidPath;                         // -pidfile
  hook::HooksFiles hooksFiles;                 // -hooks (repeatable)
  hook::ResponseHeaders responseHeaders;       // -header (repeatable)
  // Connection limits; 0 is no limit.
  base::Duration readHeaderTimeout = std::chrono::seconds(60);  // -read-header-timeout
  base::Duration readTimeout = std::chrono::seconds(60);        // -read-timeout
  base::Duration writeTimeout = std::chrono::seconds(60);       // -write-timeout
  base::Duration idleTimeout = std::chrono::seconds(75);        // -idle-timeout
  base::Duration tlsHandshakeTimeout = std::chrono::seconds(30);  // -tls-handshake-timeout
  int64_t maxRequestBody = int64_t{64} << 20;  // -max-request-body
  int64_t maxMultipartFiles = 1000;            // -max-multipart-files
  // Run control; 0 is no limit.
  int64_t maxConcurrentRuns = 0;               // -max-concurrent-runs
  int64_t maxQueuedRuns = 1000;                // -max-queued-runs
  int64_t maxCommandOutput = 0;                // -max-command-output
  base::Duration killGrace = std::chrono::seconds(5);  // -kill-grace
  base::Duration shutdownTimeout{0};           // -shutdown-timeout
  int64_t dedupCapacity = 100000;              // -dedup-capacity
  // Observability; empty is off.
  std::string healthPath;                      // -health-path
  std::string metricsListen;                   // -metrics-listen
  hook::TrustedProxies trustedProxies;         // -trusted-proxies (repeatable)
  // Queue mode: background runs go to a Redis stream.
  std::string queueURL;                        // -queue
  std::string queuePasswordFile;               // -queue-password-file
  PathList queueKeyFiles;                      // -queue-key-file (repeatable)
  bool worker = false;                         // -worker
  bool workerOnly = false;                     // -worker-only
  int64_t queueMaxAttempts = 3;                // -queue-max-attempts
  base::Duration queueClaimAfter{0};           // -queue-claim-after
  base::Duration queueMaxAge = std::chrono::hours(24 * 7);  // -queue-max-age
  bool justQueueStatus = false;                // -queue-status
};

enum class ParseOutcome {
  kOk,     // every option was read; the caller goes on
  kHelp,   // -h or -help was given
  kError,  // an option was malformed, unknown or had a bad value
};

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kOk;
  // Text for standard error: empty for kOk, the usage for kHelp, and the
  // error line, "\n" and the usage for kError.
  std::string output;
};

// Parses argv[1..argc) into *settings, in order, stopping at the first
// argument that is not an option or after "--". Never prints or exits: the
// caller writes `output` to standard error and exits with status 2 unless
// the outcome is kOk. On kHelp or kError, *settings holds the options read
// before the failing argument.
ParseResult ParseCommandLine(int argc, const char* const* argv,
                             Settings* settings);

// "Usage of <program>:\n" followed by two lines per option (name and kind,
// then help text and any non-empty default), in alphabetical order of names.
std::string Usage(std::string_view program);

}  // namespace kestrum::server

#endif  // KESTRUM_SERVER_OPTIONS_H_
