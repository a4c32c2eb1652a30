// The program: option parsing, start-up and serving.
#ifndef KESTRUM_SERVER_STARTUP_H_
#define KESTRUM_SERVER_STARTUP_H_

namespace kestrum::server {

inline constexpr const char* kVersion = "2.8.0";

// Runs kestrum with the command line; returns the exit status (some paths
// end the process themselves).
int Run(int argc, char** argv);

}  // namespace kestrum::server

#endif  // KESTRUM_SERVER_STARTUP_H_
