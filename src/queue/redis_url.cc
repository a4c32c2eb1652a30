// Parsing of the -queue URL and the password file beside it.
#include "queue/redis_url.h"

#include <string>

#include "base/file.h"
#include "base/hex.h"
#include "base/strings.h"

namespace kestrum::queue {

namespace {

constexpr std::string_view kScheme = "redis://";
// A password file is a secret, not a document.
constexpr size_t kLongestPassword = 4096;

// Percent-decodes one URL part. PercentDecode gives npos when every escape is valid; on failure
// the message names only the part (what), never its text, so no password leaks.
base::Result<std::string> Decode(std::string_view part, std::string_view what) {
  std::string out;
  if (base::PercentDecode(part, false, &out) != std::string_view::npos) {
    return base::Error::New("queue URL: bad percent escape in the " +
                            std::string(what));
  }
  return out;
}

}  // namespace

std::string RedisURL::Redacted() const {
  std::string out(kScheme);
  if (!user.empty() || !password.empty()) {
    out += user;
    if (!password.empty()) out += ":***";
    out += "@";
  }
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ":" + std::to_string(port);
  if (db != 0) out += "/" + std::to_string(db);
  return out;
}

// After the scheme, the parts are split off in order: user info up to the last '@', the database
// after the first '/', then host and port. Each part is cut from rest before the next one is
// searched for.
base::Result<RedisURL> ParseRedisURL(std::string_view url) {
  if (!url.starts_with(kScheme)) {
    if (url.starts_with("rediss://")) {
      return base::Error::New(
          "queue URL: TLS (rediss://) is not supported; use redis://");
    }
    return base::Error::New("queue URL must begin with redis://");
  }
  std::string_view rest = url.substr(kScheme.size());
  RedisURL out;

  // The user information ends at the last "@": a password may hold one
  // unescaped, a host never does.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The first ':' ends the user, so the password may hold ':' but the user cannot; without a ':'
    // the whole info is the user.
    size_t colon = info.find(':');
    base::Result<std::string> user = Decode(info.substr(0, colon), "user");
    if (!user.ok()) return user.error();
    out.user = *user;
    if (colon != std::string_view::npos) {
      base::Result<std::string> password =
          Decode(info.substr(colon + 1), "password");
      if (!password.ok()) return password.error();
      out.password = *password;
    }
  }

  std::string_view db;
  // A trailing '/' with nothing after it leaves db empty, so it stays 0.
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  std::string_view port;
  // A bracketed host may hold ':' itself, so the port is only what follows ']'.
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      return base::Error::New("queue URL: unclosed [ in the host");
    }
    out.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) {
        return base::Error::New("queue URL: text after the host's ]");
      }
      port = after.substr(1);
      if (port.empty()) return base::Error::New("queue URL: empty port");
    }
  } else {
    size_t colon = rest.find(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return base::Error::New("queue URL: empty port");
    }
  }
  if (out.host.empty()) return base::Error::New("queue URL: empty host");
  if (!port.empty()) {
    base::Result<int64_t> n = base::ParseInt64(port);
    // The range 1..65535 rules out 0, and a leading sign is refused explicitly, whatever
    // ParseInt64 allows.
    if (!n.ok() || *n < 1 || *n > 65535 || port[0] == '+' || port[0] == '-') {
      return base::Error::New("queue URL: bad port \"" + std::string(port) +
                              "\"");
    }
    out.port = static_cast<int>(*n);
  }
  if (!db.empty()) {
    base::Result<int64_t> n = base::ParseInt64(db);
    // Only negatives and a '+' sign are refused here; an out-of-range database such as 99 fails
    // later, at SELECT.
    if (!n.ok() || *n < 0 || db[0] == '+') {
      return base::Error::New("queue URL: bad database number \"" +
                              std::string(db) + "\"");
    }
    out.db = *n;
  }
  return out;
}

base::Result<std::string> ReadPasswordFile(const std::string& path) {
  base::Result<std::string> read =
      base::ReadSecretFile(path, kLongestPassword, "queue password file");
  if (!read.ok()) return read.error();
  std::string password = std::move(*read);
  // A file that is empty once read (for example, one holding only "\n") is an error, so a blank
  // file never turns into no AUTH.
  if (password.empty()) {
    return base::Error::New("queue password file " + path + " is empty");
  }
  return password;
}

}  // namespace kestrum::queue
