// Checking hooks files without serving them: the -check mode and the load
// warnings written to the log.
#ifndef KESTRUM_SERVER_CHECK_H_
#define KESTRUM_SERVER_CHECK_H_

#include <string>
#include <vector>

#include "base/log.h"
#include "hook/lint.h"
#include "server/options.h"

namespace kestrum::server {

// The findings for the hooks file at `path`, read as loading reads it
// (expanded as a template first with `as_template`); commands are looked up
// as the runner looks them up. Empty when the file cannot be read or parsed:
// loading reports that. Safe to call from several threads.
std::vector<hook::Finding> LintHooksFile(const std::string& path,
                                         bool as_template);

// -check: loads every hooks file of `settings` as start-up would and writes
// to `out` one line per finding and load error, then a summary line; a load
// error also goes to the process log as start-up writes it. Returns 0 when
// every file would load (warnings and notes allowed), 1 otherwise. Opens no
// socket and runs no command.
int CheckHooksFiles(const Settings& settings, base::Sink& out);

}  // namespace kestrum::server

#endif  // KESTRUM_SERVER_CHECK_H_
