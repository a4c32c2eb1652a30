// The program: option parsing, start-up and serving.
#ifndef KESTRUM_SERVER_STARTUP_H_
#define KESTRUM_SERVER_STARTUP_H_

#include "hook/registry.h"
#include "http/handler.h"
#include "server/options.h"

namespace kestrum::server {

inline constexpr const char* kVersion = "2.8.0";

// Runs kestrum with the command line; returns the exit status (some paths
// end the process themselves).
int Run(int argc, char** argv);

// The handler the server serves with: the router, answering "/" and the hook
// route, each behind the request-ID, access-log and panic-recovery
// middleware (and the request dumper with -debug). `settings` and
// `registry` must outlive it.
http::Handler NewServerHandler(const Settings& settings,
                                  hook::Registry& registry);

}  // namespace kestrum::server

#endif  // KESTRUM_SERVER_STARTUP_H_
