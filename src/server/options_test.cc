// Tests of command-line parsing and the usage listing.
#include "server/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrum::server {
namespace {

// Tests ParseCommandLine and Usage by driving them with argument lists laid out like a real argv.
// Success cases parse into a default Settings and compare it, through the Dump text, with a second
// default record that a per-case lambda edits into the expected one. Failure and help cases
// compare the whole output, message line plus usage, against Usage(kProgram) computed in the test.
// UsageTest pins the complete listing, so every new option, help change or default change must be
// reflected there.
constexpr char kProgram[] = "/usr/local/bin/kestrum";

// argv gets kProgram first and a trailing null after the arguments; argc counts kProgram but not
// the null, so {"-port", "9001"} gives argc 3. The pointers refer into args, which outlives the
// call.
ParseResult Parse(const std::vector<std::string>& args, Settings* settings) {
  std::vector<const char*> argv = {kProgram};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  return ParseCommandLine(static_cast<int>(args.size()) + 1, argv.data(),
                          settings);
}

// Brackets make empty and space-holding arguments visible in failure messages: {"-port", "1", ""}
// prints as [-port] [1] [].
std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out += ' ';
    out += '[' + arg + ']';
  }
  return out;
}

// Every field of `s`, so that two records compare field by field and a
// difference shows which field it is.
std::string Dump(const Settings& s) {
  std::string out;
  // Writes one name=value line; a repeated name, as for hooks, adds one line per entry, so order
  // and duplicates count in the comparison.
  auto add = [&out](const char* name, const std::string& value) {
    out += name;
    out += '=';
    out += value;
    out += '\n';
  };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  add("ip", s.ip);
  add("port", std::to_string(s.port));
  add("verbose", b(s.verbose));
  add("logPath", s.logPath);
  // Any format other than kJSON prints as text.
  add("logFormat", s.logFormat == base::LogFormat::kJSON ? "json" : "text");
  add("debug", b(s.debug));
  add("noPanic", b(s.noPanic));
  add("hotReload", b(s.hotReload));
  add("hooksURLPrefix", s.hooksURLPrefix);
  add("secure", b(s.secure));
  add("asTemplate", b(s.asTemplate));
  add("cert", s.cert);
  add("key", s.key);
  add("justDisplayVersion", b(s.justDisplayVersion));
  add("justListCiphers", b(s.justListCiphers));
  add("tlsMinVersion", s.tlsMinVersion);
  add("tlsCipherSuites", s.tlsCipherSuites);
  add("useXRequestID", b(s.useXRequestID));
  add("xRequestIDLimit", std::to_string(s.xRequestIDLimit));
  add("maxMultipartMem", std::to_string(s.maxMultipartMem));
  // Both parts of an AccountID are written, so -setuid nobody -setuid 0x10 shows as "16 name=" and
  // a leftover name would show up.
  add("setGID", std::to_string(s.setGID.id) + " name=" + s.setGID.name);
  add("setUID", std::to_string(s.setUID.id) + " name=" + s.setUID.name);
  add("httpMethods", s.httpMethods);
  add("pidPath", s.pidPath);
  add("healthPath", s.healthPath);
  add("metricsListen", s.metricsListen);
  // Reads paths straight from the list, so a.json given twice yields two hooks lines.
  for (const std::string& path : s.hooksFiles.paths) add("hooks", path);
  for (const hook::Header& h : s.responseHeaders.headers) {
    // Angle brackets keep surrounding spaces visible: " C = d " shows as < C >< d >.
    add("header", '<' + h.Name + "><" + h.Value + '>');
  }
  return out;
}

// Each case must return kOk with empty output, and a fresh default Settings after parsing must
// Dump the same as the defaults edited by want; an empty want means no field may change. Cases
// cover value forms, repeats where the last value wins, the rules that end option reading, and the
// repeatable options.
TEST(ParseCommandLineTest, SetsSettings) {
  struct {
    std::vector<std::string> args;
    std::function<void(Settings&)> want;  // edits the defaults
  } cases[] = {
      {{}, [](Settings&) {}},
      {{"-port", "9001"}, [](Settings& s) { s.port = 9001; }},
      {{"-port=9001"}, [](Settings& s) { s.port = 9001; }},
      {{"--port=9001"}, [](Settings& s) { s.port = 9001; }},
      {{"--port", "9001"}, [](Settings& s) { s.port = 9001; }},
      {{"-port", "1", "-port", "2"}, [](Settings& s) { s.port = 2; }},
      {{"-ip", "a", "--ip=b"}, [](Settings& s) { s.ip = "b"; }},
      {{"-health-path", "/healthz", "-metrics-listen=127.0.0.1:9464"},
       [](Settings& s) {
         // Both observability strings are plain copies; the value after '=' is taken whole, dots
         // and colon included.
         s.healthPath = "/healthz";
         s.metricsListen = "127.0.0.1:9464";
       }},
      {{"-ip="}, [](Settings& s) { s.ip = ""; }},
      // The next argument is the value even when it looks like an option.
      {{"-ip", "-verbose"}, [](Settings& s) { s.ip = "-verbose"; }},
      {{"-urlprefix", "--"}, [](Settings& s) { s.hooksURLPrefix = "--"; }},
      // Only the first "=" separates name and value.
      {{"-http-methods=a=b"}, [](Settings& s) { s.httpMethods = "a=b"; }},
      {{"-verbose"}, [](Settings& s) { s.verbose = true; }},
      {{"--verbose"}, [](Settings& s) { s.verbose = true; }},
      {{"-verbose", "-verbose=false"}, [](Settings& s) { s.verbose = false; }},
      {{"-debug=T", "-secure=1", "-nopanic=true"},
       [](Settings& s) {
         // T and 1 are accepted boolean spellings after '='.
         s.debug = true;
         s.secure = true;
         s.noPanic = true;
       }},
      // A boolean never takes the next argument: "false" ends the options.
      {{"-verbose", "false", "-port", "1"},
       [](Settings& s) { s.verbose = true; }},
      {{"-port", "1", "serve", "-port", "2"}, [](Settings& s) { s.port = 1; }},
      {{"-port", "1", "-", "-port", "2"}, [](Settings& s) { s.port = 1; }},
      {{"-port", "1", "", "-port", "2"}, [](Settings& s) { s.port = 1; }},
      {{"-port", "1", "--", "-port", "2"}, [](Settings& s) { s.port = 1; }},
      // Nothing after "--" is read, not even a malformed or unknown option.
      {{"--", "-nosuch", "---x"}, [](Settings&) {}},
      {{"-hooks", "a.json", "-hooks=b.yaml", "--hooks", "a.json"},
       [](Settings& s) {
         // Repeated paths are kept in the order given, with a.json listed twice.
         s.hooksFiles.paths = {"a.json", "b.yaml", "a.json"};
       }},
      {{"-header", "X-A=1", "-header=X-B==2", "-header", "X-A=", "-header",
        " C = d "},
       [](Settings& s) {
         // Each header splits at its first '=': "X-B==2" gives the value "=2", "X-A=" an empty
         // value, and spaces around name and value are kept. A repeated name adds a second entry.
         s.responseHeaders.headers = {
             {"X-A", "1"}, {"X-B", "=2"}, {"X-A", ""}, {" C ", " d "}};
       }},
      {{"-log-format", "json"},
       [](Settings& s) { s.logFormat = base::LogFormat::kJSON; }},
      {{"-log-format=json", "-log-format", "text"}, [](Settings&) {}},
      // Ranges add up over repeats; single addresses stand for one host.
      {{"-trusted-proxies", "10.1.2.3/16, 127.0.0.1,", "-trusted-proxies=::1"},
       [](Settings& s) {
         // The expected record is filled through the same Set the parser uses; ASSERT_TRUE returns
         // from this lambda only, and fails the test if an expected range is itself refused.
         ASSERT_TRUE(s.trustedProxies.Set("10.1.0.0/16").ok());
         ASSERT_TRUE(s.trustedProxies.Set("127.0.0.1/32").ok());
         ASSERT_TRUE(s.trustedProxies.Set("::1/128").ok());
       }},
      // Names are kept for start-up to look up; a leading digit or sign
      // makes a number, and the last value wins whichever form it has.
      {{"-setuid", "www-data", "-setgid=adm"},
       [](Settings& s) {
         // Values that start with neither digit nor sign are kept as names with id 0.
         s.setUID.name = "www-data";
         s.setGID.name = "adm";
       }},
      {{"-setuid", "nobody", "-setuid", "0x10", "-setgid", "7", "-setgid",
        "_kestrum"},
       [](Settings& s) {
         // "0x10" is read as hex 16 and drops the name "nobody"; "_kestrum" replaces the number 7
         // with a name, leaving setGID.id at 0.
         s.setUID.id = 16;
         s.setGID.name = "_kestrum";
       }},
      // clang-format off
      {{"-ip", "::1", "-port", "0", "-verbose", "-logfile", "/tmp/log",
        "-debug", "-nopanic", "-hotreload", "-urlprefix", "api/hooks",
        "-secure", "-template", "-cert", "c.pem", "-key", "k.pem", "-version",
        "-list-cipher-suites", "-tls-min-version", "1.3", "-cipher-suites",
        "A,B", "-x-request-id", "-x-request-id-limit", "16",
        "-max-multipart-mem", "4096", "-setgid", "100", "-setuid", "1000",
        "-http-methods", "post, get", "-pidfile", "/run/k.pid", "-check"},
       // clang-format on
       [](Settings& s) {
         s.ip = "::1";
         // Stores 0 over the default 9000; zero is an ordinary port value to the parser.
         s.port = 0;
         s.verbose = true;
         s.logPath = "/tmp/log";
         s.debug = true;
         s.noPanic = true;
         s.hotReload = true;
         s.hooksURLPrefix = "api/hooks";
         s.secure = true;
         s.asTemplate = true;
         s.cert = "c.pem";
         s.key = "k.pem";
         s.justDisplayVersion = true;
         s.justListCiphers = true;
         s.tlsMinVersion = "1.3";
         s.tlsCipherSuites = "A,B";
         s.useXRequestID = true;
         s.xRequestIDLimit = 16;
         s.maxMultipartMem = 4096;
         // -setgid 100 and -setuid 1000 take the numeric path, so only id is set and the names
         // stay empty.
         s.setGID.id = 100;
         s.setUID.id = 1000;
         s.httpMethods = "post, get";
         s.pidPath = "/run/k.pid";
         // -check is the last argument, so nothing is left unread.
         s.justCheckHooks = true;
       }},
  };
  // A fresh got and want per case keep values from leaking between cases.
  for (const auto& c : cases) {
    Settings got;
    ParseResult result = Parse(c.args, &got);
    EXPECT_EQ(result.outcome, ParseOutcome::kOk) << Join(c.args);
    EXPECT_EQ(result.output, "") << Join(c.args);
    Settings want;
    c.want(want);
    EXPECT_EQ(Dump(got), Dump(want)) << Join(c.args);
  }
}

// Uses -max-multipart-mem, which is not in CountOnly, so negative results reach the field.
// Prefixes work in either case, a leading 0 means octal ("017" is 15, "00" is 0), and both int64
// limits parse exactly, in decimal and hex.
TEST(ParseCommandLineTest, ReadsIntegers) {
  struct {
    std::string input;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0b101", 5},
      {"0B11", 3},
      {"0o17", 15},
      {"017", 15},
      {"-017", -15},
      {"00", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
  };
  for (const auto& c : cases) {
    Settings got;
    ParseResult result = Parse({"-max-multipart-mem", c.input}, &got);
    // The default 1048576 differs from every expected value, so a skipped write fails the
    // comparison.
    EXPECT_EQ(result.outcome, ParseOutcome::kOk) << c.input;
    EXPECT_EQ(got.maxMultipartMem, c.want) << c.input;
  }
}

// The accepted spellings: 1, 0, t, f and true and false in lower, upper or title case; mixed forms
// such as tRuE are refused in the error test.
TEST(ParseCommandLineTest, ReadsBooleans) {
  struct {
    std::string input;
    bool want;
  } cases[] = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& c : cases) {
    // Start from the opposite value so that a no-op parse fails the test.
    Settings got;
    got.hotReload = !c.want;
    // The value is attached with '=' since a boolean never takes the next argument.
    ParseResult result = Parse({"-hotreload=" + c.input}, &got);
    EXPECT_EQ(result.outcome, ParseOutcome::kOk) << c.input;
    EXPECT_EQ(got.hotReload, c.want) << c.input;
  }
}

TEST(ParseCommandLineTest, ReadsDurations) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // One parse sets all five timeouts, so each duration row must write its own member for the
  // checks below to pass.
  Settings got;
  // A bare number is read as seconds ("5" is 5s, "1.5" is 1500ms), units combine ("1m30s" is 90s)
  // and 0 is accepted.
  ParseResult result =
      Parse({"-read-header-timeout", "1m30s", "-idle-timeout=5", "-read-timeout",
             "250ms", "-write-timeout", "0", "-tls-handshake-timeout", "1.5"},
            &got);
  // ASSERT stops here on failure, printing the error and usage instead of comparing fields.
  ASSERT_EQ(result.outcome, ParseOutcome::kOk) << result.output;
  EXPECT_EQ(got.readHeaderTimeout, seconds(90));
  EXPECT_EQ(got.idleTimeout, seconds(5));
  EXPECT_EQ(got.readTimeout, milliseconds(250));
  EXPECT_EQ(got.writeTimeout, seconds(0));
  EXPECT_EQ(got.tlsHandshakeTimeout, milliseconds(1500));

  struct {
    std::string value;
    std::string want;
  } bad[] = {
      {"soon", "invalid value \"soon\" for flag -idle-timeout: invalid "
               "duration \"soon\""},
      {"-1s", "invalid value \"-1s\" for flag -idle-timeout: negative "
              "duration"},
      {"3d", "invalid value \"3d\" for flag -idle-timeout: unknown unit "
             "\"d\" in duration \"3d\""},
  };
  for (const auto& c : bad) {
    // Each bad value gets a fresh record; the three show the duration parser's own message, the
    // negative check in SetValue and an unknown unit.
    Settings s;
    ParseResult r = Parse({"-idle-timeout", c.value}, &s);
    EXPECT_EQ(r.outcome, ParseOutcome::kError) << c.value;
    // Only the message line before the first newline is compared; the usage after it is covered by
    // the other tests.
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.want);
  }
}

// Each case must yield kError and exactly its message, a newline and the usage; the partly filled
// settings are not checked.
TEST(ParseCommandLineTest, ReportsErrorsWithUsage) {
  // Covers syntax errors, unknown names (matched case-sensitively, so -Port fails), missing values
  // and bad values per type. Integer cases show the parser's order: "08" fails since a leading 0
  // means octal, "9223372036854775808" alone is out of range, yet with a trailing x it is a parse
  // error; -setuid with a leading '-' takes the numeric path.
  struct {
    std::vector<std::string> args;
    std::string want;  // the message line
  } cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"--nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"-Port", "1"}, "flag provided but not defined: -Port"},
      {{"-port", "1", "-x"}, "flag provided but not defined: -x"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-verbose", "--hooks"}, "flag needs an argument: -hooks"},
      {{"-port", "nine"}, "invalid value \"nine\" for flag -port: parse error"},
      // Format names are matched exactly.
      {{"-log-format", "JSON"},
       "invalid value \"JSON\" for flag -log-format: must be text or json"},
      {{"-log-format="},
       "invalid value \"\" for flag -log-format: must be text or json"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "1_000"},
       "invalid value \"1_000\" for flag -port: parse error"},
      {{"-port", "0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port", "08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port", "0b2"}, "invalid value \"0b2\" for flag -port: parse error"},
      {{"-port", "-"}, "invalid value \"-\" for flag -port: parse error"},
      {{"-port", "+-1"}, "invalid value \"+-1\" for flag -port: parse error"},
      {{"-port", " 1"}, "invalid value \" 1\" for flag -port: parse error"},
      {{"-port", "1e3"}, "invalid value \"1e3\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of "
       "range"},
      {{"-setuid=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -setuid: value out of "
       "range"},
      {{"-setgid", "0x10000000000000000"},
       "invalid value \"0x10000000000000000\" for flag -setgid: value out of "
       "range"},
      // A leading digit makes a number even when a name follows it.
      {{"-setuid", "1000x"},
       "invalid value \"1000x\" for flag -setuid: parse error"},
      {{"-setgid="}, "invalid value \"\" for flag -setgid: parse error"},
      // Too large for any 64-bit value before the bad character is seen.
      {{"-port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of "
       "range"},
      {{"-max-queued-runs", "-1"},
       "invalid value \"-1\" for flag -max-queued-runs: must not be negative"},
      {{"-dedup-capacity", "-1"},
       "invalid value \"-1\" for flag -dedup-capacity: must not be negative"},
      {{"-max-concurrent-runs=-3"},
       "invalid value \"-3\" for flag -max-concurrent-runs: must not be "
       "negative"},
      {{"-kill-grace", "-1s"},
       "invalid value \"-1s\" for flag -kill-grace: negative duration"},
      {{"-port", "9223372036854775808x"},
       "invalid value \"9223372036854775808x\" for flag -port: parse error"},
      {{"-port", "a\"b"},
       "invalid value \"a\\\"b\" for flag -port: parse error"},
      {{"-verbose=yes"},
       "invalid boolean value \"yes\" for -verbose: parse error"},
      {{"-verbose="}, "invalid boolean value \"\" for -verbose: parse error"},
      {{"--debug=tRuE"},
       "invalid boolean value \"tRuE\" for -debug: parse error"},
      {{"-header", "X-A"},
       "invalid value \"X-A\" for flag -header: header flag must be in "
       "name=value format"},
      {{"-header="},
       "invalid value \"\" for flag -header: header flag must be in "
       "name=value format"},
      {{"-trusted-proxies", "10.0.0.0/8,10.0.0.0/33"},
       "invalid value \"10.0.0.0/8,10.0.0.0/33\" for flag -trusted-proxies: "
       "invalid CIDR address: 10.0.0.0/33"},
      {{"-trusted-proxies=localhost"},
       "invalid value \"localhost\" for flag -trusted-proxies: invalid CIDR "
       "address: localhost"},
  };
  // Computed once from the same program name Parse passes as argv[0], so the expected text follows
  // any help or default change.
  const std::string usage = Usage(kProgram);
  for (const auto& c : cases) {
    Settings got;
    ParseResult result = Parse(c.args, &got);
    EXPECT_EQ(result.outcome, ParseOutcome::kError) << Join(c.args);
    EXPECT_EQ(result.output, c.want + "\n" + usage) << Join(c.args);
  }
}

// Help wins wherever -h or -help appears among the arguments read: a value after '=' is ignored
// (--h=1), options before it are applied, and -nosuch after it is never reached.
TEST(ParseCommandLineTest, HelpWritesUsageAlone) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"-help"}, {"--help"}, {"--h=1"}, {"-port", "1", "-h", "-nosuch"},
  };
  // The expected output is exactly Usage(kProgram), with no message line before it, unlike the
  // error cases.
  const std::string usage = Usage(kProgram);
  for (const auto& args : cases) {
    Settings got;
    ParseResult result = Parse(args, &got);
    EXPECT_EQ(result.outcome, ParseOutcome::kHelp) << Join(args);
    EXPECT_EQ(result.output, usage) << Join(args);
  }
}

// -port 1 is applied before -port x fails, and -ip b after the failure is never read, so ip keeps
// its default; the -hooks path read first stays in the list.
TEST(ParseCommandLineTest, KeepsOptionsReadBeforeAnError) {
  Settings got;
  ParseResult result =
      Parse({"-hooks", "a.json", "-port", "1", "-port", "x", "-ip", "b"}, &got);
  EXPECT_EQ(result.outcome, ParseOutcome::kError);
  EXPECT_EQ(got.port, 1);
  EXPECT_EQ(got.ip, "0.0.0.0");
  EXPECT_EQ(got.hooksFiles.paths, std::vector<std::string>{"a.json"});
}

// The whole listing is pinned: names sorted bytewise with '-' before letters (log-format before
// logfile, worker before worker-only), kind words after non-boolean names, and default suffixes
// only for non-empty, non-zero defaults and for log-format. -x-request-id-limit shows no suffix
// because its default is 0. Adding an option or changing a help text or default means editing this
// text.
TEST(UsageTest, ListsEveryOptionAlphabetically) {
  EXPECT_EQ(
      Usage("./kestrum"),
      "Usage of ./kestrum:\n"
      "  -cert string\n"
      "    \tpath to the HTTPS certificate pem file (default \"cert.pem\")\n"
      "  -check\n"
      "    \tcheck the hooks files, report every problem and quit (status 1 "
      "when one would not load); serves nothing\n"
      "  -cipher-suites string\n"
      "    \tcomma-separated list of supported TLS cipher suites\n"
      "  -debug\n"
      "    \tshow debug output\n"
      "  -dedup-capacity int\n"
      "    \tmost delivery IDs remembered for hooks with deduplicate, all "
      "hooks together; the least recently seen are forgotten first; 0 "
      "remembers none (default 100000)\n"
      "  -header value\n"
      "    \tresponse header to return, specified in format name=value, use "
      "multiple times to set multiple headers\n"
      "  -health-path string\n"
      "    \tpath answering GET and HEAD with the server's health as JSON "
      "(200 with hooks loaded, 503 without), e.g. /healthz; off when empty\n"
      "  -hooks value\n"
      "    \tpath to the json file containing defined hooks the kestrum should "
      "serve, use multiple times to load from different files\n"
      "  -hotreload\n"
      "    \twatch hooks file for changes and reload them automatically\n"
      "  -http-methods string\n"
      "    \tset default allowed HTTP methods (ie. \"POST\"); separate methods "
      "with comma\n"
      "  -idle-timeout duration\n"
      "    \tlongest wait for the next request on a keep-alive connection; 0 "
      "for no limit (default 1m15s)\n"
      "  -ip string\n"
      "    \tip the kestrum should serve hooks on (default \"0.0.0.0\")\n"
      "  -key string\n"
      "    \tpath to the HTTPS certificate private key pem file (default "
      "\"key.pem\")\n"
      "  -kill-grace duration\n"
      "    \ttime between TERM and KILL when a command is stopped (default "
      "5s)\n"
      "  -list-cipher-suites\n"
      "    \tlist available TLS cipher suites\n"
      "  -log-format string\n"
      "    \thow log entries are written: text, or json for one JSON object "
      "per line (default \"text\")\n"
      "  -logfile string\n"
      "    \tsend log output to a file; implicitly enables verbose logging\n"
      "  -max-command-output int\n"
      "    \tbytes of a command's output kept for the response and the log; "
      "the rest is read and dropped; 0 for no limit\n"
      "  -max-concurrent-runs int\n"
      "    \tmost commands running at once, all hooks together; further runs "
      "wait their turn; 0 for no limit\n"
      "  -max-multipart-files int\n"
      "    \tmost file parts a multipart form may hold; 0 for no limit "
      "(default 1000)\n"
      "  -max-multipart-mem int\n"
      "    \tmaximum memory in bytes for parsing multipart form data before "
      "disk caching (default 1048576)\n"
      "  -max-queued-runs int\n"
      "    \tmost runs waiting for -max-concurrent-runs; beyond it requests "
      "get 503 (default 1000)\n"
      "  -max-request-body int\n"
      "    \tlargest request body in bytes, multipart uploads included; 0 for "
      "no limit (default 67108864)\n"
      "  -metrics-listen string\n"
      "    \taddress (ip:port) of a second listener serving Prometheus "
      "metrics at /metrics, e.g. 127.0.0.1:9464; off when empty\n"
      "  -nopanic\n"
      "    \tdo not panic if hooks cannot be loaded when kestrum is not "
      "running in verbose mode\n"
      "  -pidfile string\n"
      "    \tcreate PID file at the given path\n"
      "  -port int\n"
      "    \tport the kestrum should serve hooks on (default 9000)\n"
      "  -queue string\n"
      "    \thand background runs to the Redis stream at this URL, "
      "redis://[user:password@]host:port[/db], and answer once Redis has "
      "stored them (503 when it cannot); needs -queue-key-file\n"
      "  -queue-claim-after duration\n"
      "    \tidle time after which a worker claims a queued run taken by a "
      "worker that stopped; 0 for the hook's command-timeout plus "
      "-kill-grace, or 10m for a hook without one\n"
      "  -queue-key-file value\n"
      "    \tfile holding the key (at least 32 bytes) that signs and checks "
      "queue entries; the same on every instance; use multiple times to "
      "also accept entries signed with older keys (the first signs)\n"
      "  -queue-max-age duration\n"
      "    \tqueued runs accepted longer ago are moved to the dead letters "
      "unrun; workers recognise a copy of an entry for this long (default "
      "168h0m0s)\n"
      "  -queue-max-attempts int\n"
      "    \truns of one queued entry whose command failed before it is "
      "moved to the dead letters (default 3)\n"
      "  -queue-password-file string\n"
      "    \tfile holding the password for -queue (instead of one in the "
      "URL)\n"
      "  -queue-status\n"
      "    \tprint the -queue streams' lengths, the entries each worker holds "
      "and the dead letters, and quit\n"
      "  -read-header-timeout duration\n"
      "    \tlongest time to read a request's header, from the connection's "
      "start or the request's first byte; 0 for no limit (default 1m0s)\n"
      "  -read-timeout duration\n"
      "    \tlongest wait for more of a request body; 0 for no limit "
      "(default 1m0s)\n"
      "  -secure\n"
      "    \tuse HTTPS instead of HTTP\n"
      "  -setgid group\n"
      "    \tset group ID (a number or a group name) after opening listening "
      "port; must be used with setuid\n"
      "  -setuid user\n"
      "    \tset user ID (a number or a user name) after opening listening "
      "port; must be used with setgid\n"
      "  -shutdown-timeout duration\n"
      "    \ton INT or TERM, time running commands get to finish before they "
      "are stopped; 0 exits at once\n"
      "  -template\n"
      "    \tparse hooks files as templates before reading them\n"
      "  -tls-handshake-timeout duration\n"
      "    \tlongest time for a TLS handshake; 0 for no limit (default 30s)\n"
      "  -tls-min-version string\n"
      "    \tminimum TLS version (1.0, 1.1, 1.2, 1.3) (default \"1.2\")\n"
      "  -trusted-proxies value\n"
      "    \tcomma-separated address ranges (CIDR) of reverse proxies whose "
      "Forwarded or X-Forwarded-For header names the client; use multiple "
      "times to add more\n"
      "  -urlprefix string\n"
      "    \turl prefix to use for served hooks "
      "(protocol://yourserver:port/PREFIX/:hook-id) (default \"hooks\")\n"
      "  -verbose\n"
      "    \tshow verbose output\n"
      "  -version\n"
      "    \tdisplay kestrum version and quit\n"
      "  -worker\n"
      "    \talso run the background runs waiting in the -queue stream, with "
      "this process's hooks files and limits\n"
      "  -worker-only\n"
      "    \trun the background runs waiting in the -queue stream, as "
      "-worker, and serve no hooks: no HTTP listener is opened\n"
      "  -write-timeout duration\n"
      "    \tlongest wait while a response is being sent without progress; 0 "
      "for no limit (default 1m0s)\n"
      "  -x-request-id\n"
      "    \tuse X-Request-Id header, if present, as request ID\n"
      "  -x-request-id-limit int\n"
      "    \ttruncate X-Request-Id header to limit; default no limit\n");
}

}  // namespace
}  // namespace kestrum::server
