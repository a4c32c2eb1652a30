// Temporary files handed to hook commands: exclusive creation under
// random names.
#ifndef KESTRUM_EXEC_TEMP_FILE_H_
#define KESTRUM_EXEC_TEMP_FILE_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/temp_file.h"

namespace kestrum::exec {

// Creates a file that did not exist, mode 0600 (before the umask), in
// `dir`, or in $TMPDIR (else /tmp) when `dir` is empty, open for writing. A
// relative `dir` is taken from the current directory and the path made
// absolute. The name is `pattern` followed by nine random decimal digits, or
// the digits replace the last "*" of `pattern`. Collisions draw new digits,
// 10000 attempts in all. Errors: "open <path>: <reason>", and
// "createtemp <pattern>: pattern contains path separator",
// "createtemp: pattern holds a NUL byte" and "createtemp: directory holds
// a NUL byte". The file is deleted when the returned value goes, unless
// removed or released before; messages use the lower-case errno form.
base::Result<base::TempFile> CreateTempFile(std::string_view dir,
                                            std::string_view pattern);

}  // namespace kestrum::exec

#endif  // KESTRUM_EXEC_TEMP_FILE_H_
