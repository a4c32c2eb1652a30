// Where the queue's Redis server is and how to log in to it: the -queue URL.
#ifndef KESTRUM_QUEUE_REDIS_URL_H_
#define KESTRUM_QUEUE_REDIS_URL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrum::queue {

// redis://[user[:password]@]host[:port][/db], parts percent-decoded.
struct RedisURL {
  std::string host;      // a name, an IPv4 address or an IPv6 one (no brackets)
  int port = 6379;       // 6379 when the URL names none
  std::string user;      // empty: AUTH with the password alone
  std::string password;  // empty: no AUTH
  int64_t db = 0;        // SELECTed when not 0

  // The URL for logs and messages: the password, when there is one, shown
  // as *** and never itself.
  std::string Redacted() const;
};

// Reads `url`. A generic error naming what is wrong (scheme other than
// redis://, empty host, bad port or database number, bad percent escape);
// the error never repeats the password.
base::Result<RedisURL> ParseRedisURL(std::string_view url);

// The password a -queue-password-file holds: its bytes, without one final
// line end ("\n" or "\r\n"). An error when the file cannot be read or the
// password is empty.
base::Result<std::string> ReadPasswordFile(const std::string& path);

}  // namespace kestrum::queue

#endif  // KESTRUM_QUEUE_REDIS_URL_H_
