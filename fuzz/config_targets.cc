// Fuzz targets for what configures the server: hooks files (YAML and JSON)
// and the command line.
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "hook/hook.h"
#include "hook/hooks_file.h"
#include "hook/lint.h"
#include "hook/yaml_typing.h"
#include "server/options.h"

namespace kestrum::fuzz {

void FuzzHooks(std::string_view input) {
  std::vector<hook::Hook> hooks;
  (void)hook::ParseHooks(input, hooks);
  // The checker reads the same text; commands are never looked up here.
  base::Result<hook::YAMLValue> doc = hook::ReadYAML(input);
  if (!doc.ok()) return;
  (void)hook::LintHooks(*doc, [](const std::string&, const std::string&)
                                  -> base::Result<std::string> {
    return base::Error::New("not looked up");
  });
}

// Input: the arguments after the program name, separated by NUL bytes.
void FuzzOptions(std::string_view input) {
  std::vector<std::string> args = {"kestrum"};
  size_t start = 0;
  while (start <= input.size() && args.size() < 256) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  server::Settings settings;
  server::ParseResult result = server::ParseCommandLine(
      static_cast<int>(args.size()), argv.data(), &settings);
  if (result.outcome == server::ParseOutcome::kOk && !result.output.empty()) {
    Fail("a successful parse has output");
  }
  if (result.outcome == server::ParseOutcome::kError &&
      result.output.find("Usage of kestrum:") == std::string::npos) {
    Fail("an error is reported without the usage");
  }
}

}  // namespace kestrum::fuzz
