// The health path and the metrics listener through the real binary: health
// answers with and without hooks, what reaches the access log, start-up
// refusals, and a scrape read line by line after requests, runs and
// reloads.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

using std::chrono::milliseconds;

// Both metric and label names start with a letter, an underscore or a colon here, so a label name
// such as ":x" is accepted as well.
bool NameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == ':';
}
// Digits are allowed only after the first character: "h2" is a name, "2h" is not.
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }

// One sample line taken apart: the metric name, the series as written
// (name and labels), the labels decoded, and the value.
struct SampleLine {
  // The metric name alone, without labels. For "h_bucket{le=\"+Inf\"} 1" it is "h_bucket".
  std::string name;
  // The text up to and including the closing brace, with labels in written order and escapes kept.
  // It is the key in Scrape::samples, so the same labels in another order make a different series.
  std::string series;
  // Label values after escapes are decoded, so the written x\"y is stored as x"y.
  std::map<std::string, std::string> labels;
  // Stays 0 for +Inf, -Inf and NaN, because ParseSample returns before it parses a number.
  double value = 0;
};

// Parses `line` as `name{label="value",...} value`; false when it is not
// one. Label values may hold the escapes \\, \" and \n only.
bool ParseSample(const std::string& line, SampleLine* out) {
  size_t i = 0;
  // A blank line or a comment line fails here, so ParseScrape reports it as "not a sample".
  if (line.empty() || !NameStart(line[0])) return false;
  while (i < line.size() && NameChar(line[i])) ++i;
  out->name = line.substr(0, i);
  // The braces are optional. In "h_sum 0.5" the name is followed directly by the space and the
  // value.
  if (i < line.size() && line[i] == '{') {
    ++i;
    // Each pass reads one label="value" pair. A comma is skipped after a pair, so a trailing comma
    // before '}' is accepted.
    while (i < line.size() && line[i] != '}') {
      size_t start = i;
      if (!NameStart(line[i])) return false;
      while (i < line.size() && NameChar(line[i])) ++i;
      std::string label = line.substr(start, i - start);
      // The label name must be followed directly by =" with no spaces, so x = "1" is refused.
      if (line.compare(i, 2, "=\"") != 0) return false;
      i += 2;
      std::string value;
      // Decodes the value up to its first unescaped quote. Running off the end of the line means
      // the quote was never closed.
      for (;;) {
        if (i >= line.size()) return false;
        char c = line[i++];
        if (c == '"') break;
        // A raw newline cannot stand in a value. Only the \n escape may produce one.
        if (c == '\n') return false;
        if (c == '\\') {
          if (i >= line.size()) return false;
          char e = line[i++];
          if (e == 'n') {
            value += '\n';
          } else if (e == '\\' || e == '"') {
            value += e;
          } else {
            return false;
          }
          continue;
        }
        value += c;
      }
      // A label name repeated within one sample, as in a{x="1",x="2"} 1, refuses the line.
      if (!out->labels.emplace(label, value).second) return false;
      if (i < line.size() && line[i] == ',') ++i;
    }
    // The loop ended without finding '}'. For example, a{x="1" stops here.
    if (i >= line.size()) return false;
    ++i;  // '}'
  }
  // The series ends where the value begins, so it holds only the name and the braces.
  out->series = line.substr(0, i);
  // Exactly one space must separate the series from the value, and the line must not end at the
  // series.
  if (i >= line.size() || line[i] != ' ') return false;
  std::string value = line.substr(i + 1);
  // These three words are accepted as values without strtod. Get then returns 0 for such a series.
  if (value == "+Inf" || value == "-Inf" || value == "NaN") return true;
  char* end = nullptr;
  // strtod reads forms such as "3", "0.5" or "1e3"; end marks where it stopped.
  out->value = std::strtod(value.c_str(), &end);
  // Anything after the number is refused, so "a one" fails, and so does "a 1 123" with a trailing
  // timestamp. An empty value (the line "a ") fails as well.
  return !value.empty() && end != nullptr && *end == '\0';
}

// A scrape: every sample by series, and the problems of its format: a line
// that is no sample, a family whose HELP or TYPE is missing, repeated or
// after its samples, a sample of no declared family.
struct Scrape {
  // Samples are keyed by their series text, as SampleLine::series describes.
  std::map<std::string, SampleLine> samples;
  // Each entry is the offending line with a prefix naming the problem, ready to print in a failure
  // message.
  std::vector<std::string> problems;

  // The value of `series`; -1 when the scrape lacks it.
  double Get(const std::string& series) const {
    auto it = samples.find(series);
    // An absent series gives -1, so an expectation of 0 fails when the series is missing rather
    // than passing.
    return it == samples.end() ? -1 : it->second.value;
  }
  bool Has(const std::string& series) const { return samples.contains(series); }
};

// Reads the text line by line in one pass. A family must have both HELP and TYPE before its first
// sample, so the order of lines matters.
Scrape ParseScrape(const std::string& text) {
  Scrape s;
  // Maps each family to the text after its name. "# TYPE h histogram" maps "h" to "histogram".
  std::map<std::string, std::string> types;  // family -> type
  // sampled holds the families that have already had a sample, so a HELP or TYPE for one of them
  // is reported as late.
  std::set<std::string> helped, sampled;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      // "# HELP " and "# TYPE " are both seven characters long, so rest starts at the family name
      // either way.
      std::string rest = line.substr(7);
      std::string name = rest.substr(0, rest.find(' '));
      if (sampled.contains(name)) s.problems.push_back("late: " + line);
      // The third character tells the two kinds apart: 'H' for HELP, 'T' for TYPE.
      if (line[2] == 'H' && !helped.insert(name).second) {
        s.problems.push_back("HELP twice: " + line);
      }
      if (line[2] == 'T' &&
          !types.emplace(name, rest.substr(name.size() + 1)).second) {
        s.problems.push_back("TYPE twice: " + line);
      }
      continue;
    }
    SampleLine sample;
    if (!ParseSample(line, &sample)) {
      s.problems.push_back("not a sample: " + line);
      continue;
    }
    // Histogram series carry a suffix on their family name. "h_bucket" belongs to "h" only when
    // "h" is declared with TYPE histogram.
    std::string family = sample.name;
    if (!types.contains(family)) {
      // "a_count" under a gauge "a" keeps its own name, finds no family and is reported. This is
      // the "not histogram" case in the test.
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        if (family.ends_with(suffix)) {
          std::string base = family.substr(0, family.size() - strlen(suffix));
          if (types.contains(base) && types[base] == "histogram") {
            family = base;
          }
        }
      }
    }
    // Both HELP and TYPE must have been seen. TYPE alone is reported too.
    if (!types.contains(family) || !helped.contains(family)) {
      s.problems.push_back("no HELP and TYPE before: " + line);
    }
    // The base name is recorded, so a "# HELP h" after "h_sum" counts as late.
    sampled.insert(family);
    // Only identical series text counts as a repeat. Reordered labels are not caught here.
    if (!s.samples.emplace(sample.series, sample).second) {
      s.problems.push_back("series twice: " + line);
    }
  }
  return s;
}

// Checks that well-formed text gives no problems and that each malformed text gives at least one.
TEST(ScrapeFormatCheckTest, FindsMalformedScrapes) {
  // The good text covers an escaped quote in a label value and all three histogram suffixes under
  // one declared family.
  const std::string good =
      "# HELP a_total A.\n# TYPE a_total counter\n"
      "a_total{hook=\"x\\\"y\",code=\"200\"} 3\n"
      "# HELP h H.\n# TYPE h histogram\n"
      "h_bucket{le=\"+Inf\"} 1\nh_sum 0.5\nh_count 1\n";
  Scrape s = ParseScrape(good);
  // The streamed message is built only when the check fails, so front() is never called on an
  // empty vector.
  EXPECT_TRUE(s.problems.empty()) << s.problems.front();
  // The key is the series as written, with the escape intact, while the looked-up label value is
  // decoded.
  EXPECT_EQ(s.samples["a_total{hook=\"x\\\"y\",code=\"200\"}"].labels["hook"],
            "x\"y");
  // Each text carries exactly one fault, named in its comment.
  const char* bad[] = {
      "a_total 1\n",                                         // no family
      "# HELP a A.\n# TYPE a gauge\n# HELP a A.\na 1\n",     // HELP twice
      "# HELP a A.\n# TYPE a gauge\na 1\n# TYPE a gauge\n",  // late
      "# HELP a A.\n# TYPE a gauge\na{x=\"1} 1\n",           // unclosed
      "# HELP a A.\n# TYPE a gauge\na{x=\"\\t\"} 1\n",       // bad escape
      "# HELP a A.\n# TYPE a gauge\na one\n",                // no number
      "# HELP a A.\n# TYPE a gauge\na 1\na 2\n",             // series twice
      "# HELP a A.\n# TYPE a gauge\na_count 1\n",            // not histogram
  };
  for (const char* text : bad) {
    EXPECT_FALSE(ParseScrape(text).problems.empty()) << text;
  }
}

// The access lines of the log: "... | GET /path".
bool Logged(const std::string& log, const std::string& method_and_path) {
  // Requiring the newline makes the match exact: "GET /healthz" does not match the line for "GET
  // /healthz?x=1", and "GET /" does not match "GET /healthz".
  return log.find("| " + method_and_path + "\n") != std::string::npos;
}

// One server with two hooks, and health at /healthz, for the tests of this suite.
class HealthE2E : public SharedServerTest<HealthE2E> {
 protected:
  static void SetUpTestSuite() {
    Share(StartServer(R"([{"id": "a", "execute-command": "/bin/true"},
                          {"id": "b", "execute-command": "/bin/true"}])",
                      {"-health-path", "/healthz"}));
  }
};

TEST_F(HealthE2E, AnswersWithHooksFilesAndRunsAndStaysOutOfTheAccessLog) {
  HttpResponse get = Request(port(), "GET", "/healthz");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.Header("Content-Type"), "application/json");
  // The body reports the two hooks, the one hooks file by path, and nothing running or queued,
  // since no hook has been called yet.
  EXPECT_EQ(get.body, "{\"status\":\"ok\",\"hooks\":2,\"files\":[\"" +
                          server_->hooks_path +
                          "\"],\"running\":0,\"queued\":0}\n");

  // HEAD is sent through a raw client and read as the answer to a HEAD request. Its body must then
  // be empty.
  Client head(port());
  ASSERT_TRUE(head.Send("HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<HttpResponse> head_answer = head.Read(/*head=*/true);
  ASSERT_TRUE(head_answer);
  EXPECT_EQ(head_answer->status, 200);
  EXPECT_EQ(head_answer->body, "");

  struct {
    std::string method;
    std::string target;
    int want_status;
    std::string want_allow;
  } cases[] = {
      {"POST", "/healthz", 405, "GET, HEAD"},
      {"DELETE", "/healthz", 405, "GET, HEAD"},
      // Only the exact path: the rest is the router's as before (its 404
      // goes to no log).
      {"GET", "/healthz/", 404, ""},
      {"GET", "/healthz?x=1", 200, ""},
      {"GET", "/", 200, ""},
  };
  // Only the methods GET and HEAD are allowed on the health path. Other methods get 405 with an
  // Allow header, while paths that merely resemble it go to the router.
  for (const auto& c : cases) {
    HttpResponse r = Request(port(), c.method, c.target);
    EXPECT_EQ(r.status, c.want_status) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("Allow"), c.want_allow) << c.method << " " << c.target;
  }
  // The root's access line is written; by then the probes' would be too.
  ASSERT_TRUE(server_->process->WaitForOutput("| GET /\n"));
  const std::string log = server_->process->Stderr();
  for (const char* line :
       {"GET /healthz", "HEAD /healthz", "POST /healthz", "GET /healthz?x=1"}) {
    // A query string still reaches the health answer (200 above), and it stays out of the log like
    // the bare path.
    EXPECT_FALSE(Logged(log, line)) << line << "\n" << log;
  }
}

TEST(HealthUnavailableE2E, AnswersUnavailableWithoutHooks) {
  // -verbose keeps a server without hooks running.
  std::unique_ptr<Server> server =
      StartServer("not a hooks file", {"-health-path", "/up"});
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  HttpResponse r = Request(server->port, "GET", "/up");
  // With no hooks loaded, health answers 503 but keeps the same JSON shape.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // The file that did not load is not served, so it is not listed.
  EXPECT_EQ(r.body,
            "{\"status\":\"unavailable\",\"hooks\":0,\"files\":[],"
            "\"running\":0,\"queued\":0}\n");
}

// Unlike HealthE2E, -debug writes health probes to the access log.
TEST(HealthDebugE2E, ProbesReachTheAccessLogWithDebug) {
  std::unique_ptr<Server> server =
      StartServer(R"([{"id": "a", "execute-command": "/bin/true"}])",
                  {"-debug", "-health-path", "/healthz"});
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  EXPECT_EQ(Request(server->port, "GET", "/healthz").status, 200);
  // The probe's access line must appear in the log.
  EXPECT_TRUE(server->process->WaitForOutput("| GET /healthz\n"))
      << server->process->Stderr();
}

TEST(ObservabilityStartupE2E, RefusesPathsThatCouldHideHooksAndBusyAddresses) {
  // The same port serves as the main listener's port and, in one case, as the metrics address, so
  // the two collide.
  int port = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-health-path", "/"}, "error: -health-path \"/\" would hide the root"},
      {{"-health-path", "/hooks/health"},
       "error: -health-path \"/hooks/health\" lies under the hooks path "
       "/hooks/"},
      {{"-urlprefix", "api", "-health-path", "/api/up"},
       "error: -health-path \"/api/up\" lies under the hooks path /api/"},
      // With an empty prefix every path but / is a hook's.
      {{"-urlprefix", "", "-health-path", "/healthz"},
       "error: -health-path \"/healthz\" lies under the hooks path /"},
      {{"-health-path", "healthz"},
       "error: -health-path \"healthz\" must begin with /"},
      {{"-health-path", "/a//b"},
       "error: -health-path \"/a//b\" must be a clean path"},
      // The main listener's own address is taken by the time the metrics
      // listener opens.
      {{"-metrics-listen", address}, "error listening on metrics address: "},
      {{"-metrics-listen", "127.0.0.1"},
       "error listening on metrics address: "},
  };
  // Each case runs the binary to its end. It must exit with status 1 and print the expected error
  // text.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-ip", "127.0.0.1", "-port",
                                     std::to_string(port), "-verbose"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunToEnd(args);
    EXPECT_EQ(r.status, 1) << c.want << "\n" << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.want << "\n" << r.err;
  }
}

// Must equal the value in the "guarded" hook's trigger rule, which is written out literally in
// MetricsHooks.
constexpr char kSecret[] = "s3cret";

// Hooks for every outcome; `extra` is appended inside the list.
std::string MetricsHooks(bool with_bad, const std::string& extra = "") {
  // The hooks cover every outcome. "ok" succeeds, "guarded" matches or mismatches its header,
  // "signed" fails its signature check, and "slow" outlives its 0.3 s time-out.
  std::string hooks = R"([
  {"id": "ok", "execute-command": "/bin/true",
   "include-command-output-in-response": true},
  {"id": "guarded", "execute-command": "/bin/true",
   "include-command-output-in-response": true,
   "trigger-rule-mismatch-http-response-code": 403,
   "trigger-rule": {"match": {"type": "value", "value": "s3cret",
                    "parameter": {"source": "header", "name": "X-Token"}}}},
  {"id": "signed", "execute-command": "/bin/true",
   "trigger-rule": {"match": {"type": "payload-hmac-sha1", "secret": "s",
                    "parameter": {"source": "header", "name": "X-Signature"}}}},
  {"id": "slow", "execute-command": "/bin/sleep", "command-timeout": 0.3,
   "include-command-output-in-response": true,
   "pass-arguments-to-command": [{"source": "string", "name": "30"}]})";
  // "bad" makes the count five. It is left out after the reload in
  // CountsReloadsAndFollowsTheLoadedHooks.
  if (with_bad) {
    hooks += R"(,
  {"id": "bad", "execute-command": "/bin/false",
   "include-command-output-in-response": true})";
  }
  // extra goes after the last hook, so it must begin with a comma.
  return hooks + extra + "\n]";
}

// Each test starts its own server with a separate metrics port, so counts begin at zero in every
// test.
class MetricsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    metrics_port_ = FreePort();
    server_ = StartServer(
        MetricsHooks(true),
        {"-metrics-listen", "127.0.0.1:" + std::to_string(metrics_port_),
         "-health-path", "/healthz", "-kill-grace", "100ms"});
    ASSERT_TRUE(server_->process->Running()) << server_->process->Stderr();
  }

  // Every format problem is recorded as a non-fatal failure, and the scrape is still returned for
  // the value checks.
  Scrape ScrapeNow() {
    HttpResponse r = Request(metrics_port_, "GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"),
              "text/plain; version=0.0.4; charset=utf-8");
    Scrape s = ParseScrape(r.body);
    for (const std::string& problem : s.problems) {
      ADD_FAILURE() << problem << "\n" << r.body;
    }
    return s;
  }

  // Scrapes until `done` holds for the scrape or ten seconds have passed;
  // the last scrape.
  template <typename Done>
  Scrape ScrapeUntil(Done done) {
    // Polls every 50 ms for up to ten seconds. The first scrape is tested before any sleep, and if
    // done never holds, the caller's checks see the last scrape and fail.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Scrape s = ScrapeNow();
    while (!done(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(50));
      s = ScrapeNow();
    }
    return s;
  }

  std::unique_ptr<Server> server_;
  int metrics_port_ = 0;
};

TEST_F(MetricsE2E, CountsRequestsRulesAndRunsByHook) {
  // Taken before any request, so the reported start time can be checked against it with 30 s of
  // slack.
  const double before = static_cast<double>(std::time(nullptr));
  struct {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } requests[] = {
      {"/hooks/ok", {}, 200},
      {"/hooks/bad", {}, 500},
      {"/hooks/guarded", {{"X-Token", kSecret}}, 200},
      {"/hooks/guarded", {{"X-Token", "wrong"}}, 403},
      {"/hooks/signed", {{"X-Signature", "sha1=00"}}, 500},
      {"/hooks/slow", {}, 500},
      {"/hooks/no-such-hook\"x", {}, 404},
      {"/", {}, 200},
      {"/healthz", {}, 200},
  };
  // All requests go to the main port. Only the scrapes use the metrics port.
  for (const auto& c : requests) {
    EXPECT_EQ(Request(server_->port, "GET", c.target, c.headers).status, c.want)
        << c.target;
  }
  // A run's slot is given back just after its answer.
  Scrape s = ScrapeUntil(
      [](const Scrape& s) { return s.Get("kestrum_runs_running") == 0; });
  struct {
    std::string series;
    double want;
  } cases[] = {
      {"kestrum_http_requests_total{hook=\"ok\",code=\"200\"}", 1},
      {"kestrum_http_requests_total{hook=\"bad\",code=\"500\"}", 1},
      {"kestrum_http_requests_total{hook=\"guarded\",code=\"200\"}", 1},
      {"kestrum_http_requests_total{hook=\"guarded\",code=\"403\"}", 1},
      {"kestrum_http_requests_total{hook=\"signed\",code=\"500\"}", 1},
      {"kestrum_http_requests_total{hook=\"slow\",code=\"500\"}", 1},
      // The unknown hook and "/"; the health probe is not counted.
      {"kestrum_http_requests_total{hook=\"\",code=\"404\"}", 1},
      {"kestrum_http_requests_total{hook=\"\",code=\"200\"}", 1},
      {"kestrum_rule_evaluations_total{hook=\"guarded\",outcome=\"satisfied\"}",
       1},
      {"kestrum_rule_evaluations_total{hook=\"guarded\",outcome=\"not_"
       "satisfied\"}",
       1},
      {"kestrum_rule_evaluations_total{hook=\"guarded\",outcome=\"error\"}", 0},
      {"kestrum_rule_evaluations_total{hook=\"signed\",outcome=\"error\"}", 1},
      {"kestrum_rule_evaluations_total{hook=\"signed\",outcome=\"satisfied\"}",
       0},
      // A hook without a rule evaluates none.
      {"kestrum_rule_evaluations_total{hook=\"ok\",outcome=\"satisfied\"}", 0},
      {"kestrum_runs_started_total{hook=\"ok\"}", 1},
      {"kestrum_runs_started_total{hook=\"guarded\"}", 1},
      {"kestrum_runs_started_total{hook=\"signed\"}", 0},
      {"kestrum_runs_finished_total{hook=\"ok\",outcome=\"succeeded\"}", 1},
      {"kestrum_runs_finished_total{hook=\"ok\",outcome=\"failed\"}", 0},
      {"kestrum_runs_finished_total{hook=\"bad\",outcome=\"failed\"}", 1},
      {"kestrum_runs_finished_total{hook=\"bad\",outcome=\"succeeded\"}", 0},
      {"kestrum_runs_finished_total{hook=\"slow\",outcome=\"timed_out\"}", 1},
      {"kestrum_runs_finished_total{hook=\"slow\",outcome=\"failed\"}", 0},
      // The slow run lasted its time-out at least.
      {"kestrum_run_duration_seconds_bucket{hook=\"slow\",le=\"0.1\"}", 0},
      {"kestrum_run_duration_seconds_bucket{hook=\"slow\",le=\"+Inf\"}", 1},
      {"kestrum_run_duration_seconds_count{hook=\"slow\"}", 1},
      {"kestrum_run_duration_seconds_count{hook=\"ok\"}", 1},
      {"kestrum_run_duration_seconds_count{hook=\"signed\"}", 0},
      {"kestrum_runs_running", 0},
      {"kestrum_runs_queued", 0},
      {"kestrum_hooks_loaded", 5},
      {"kestrum_reloads_total{result=\"success\"}", 0},
      {"kestrum_reloads_total{result=\"failure\"}", 0},
      {"kestrum_build_info{version=\"2.8.0\"}", 1},
  };
  // Get returns -1 when a series is absent, so every series expected as 0 must also be present in
  // the scrape.
  for (const auto& c : cases) EXPECT_EQ(s.Get(c.series), c.want) << c.series;
  // The sum of the slow run's durations is at least its 0.3 s time-out.
  EXPECT_GE(s.Get("kestrum_run_duration_seconds_sum{hook=\"slow\"}"), 0.3);
  const double started = s.Get("kestrum_process_start_time_seconds");
  EXPECT_GE(started, before - 30);
  // The start time lies between 30 s before the test and one second after now.
  EXPECT_LE(started, static_cast<double>(std::time(nullptr)) + 1);
  // Labels come only from loaded hooks: the unknown path left no trace.
  for (const auto& [series, sample] : s.samples) {
    // No series may carry the unknown path, whether escaped or not.
    EXPECT_EQ(series.find("no-such-hook"), std::string::npos) << series;
  }

  // Scrapes stay out of the log, and the listener serves nothing else.
  EXPECT_EQ(server_->process->Stderr().find("GET /metrics"), std::string::npos);
  HttpResponse other = Request(metrics_port_, "GET", "/hooks/ok");
  EXPECT_EQ(other.status, 404);
  HttpResponse post = Request(metrics_port_, "POST", "/metrics");
  // The metrics listener allows only GET and HEAD on /metrics.
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
}

TEST_F(MetricsE2E, CountsReloadsAndFollowsTheLoadedHooks) {
  // The request makes the "bad" series exist with a count of 1 before any reload.
  EXPECT_EQ(Request(server_->port, "GET", "/hooks/bad").status, 500);
  // The temporary stream is closed at the end of the statement, so the broken text is on disk
  // before the signal.
  std::ofstream(server_->hooks_path) << "[{\"id\": broken";
  // SIGUSR1 asks for a reload, which fails on the broken file.
  server_->process->Signal(SIGUSR1);
  Scrape s = ScrapeUntil([](const Scrape& s) {
    return s.Get("kestrum_reloads_total{result=\"failure\"}") >= 1;
  });
  EXPECT_EQ(s.Get("kestrum_reloads_total{result=\"failure\"}"), 1);
  EXPECT_EQ(s.Get("kestrum_reloads_total{result=\"success\"}"), 0);
  // The old hooks stay, and so do their series.
  EXPECT_EQ(s.Get("kestrum_hooks_loaded"), 5);
  EXPECT_EQ(s.Get("kestrum_http_requests_total{hook=\"bad\",code=\"500\"}"), 1);

  // "bad" goes, "extra" comes.
  std::ofstream(server_->hooks_path) << MetricsHooks(false, R"(,
  {"id": "extra", "execute-command": "/bin/true"})");
  // The second reload loads a valid file, this time with "extra" and without "bad".
  server_->process->Signal(SIGUSR1);
  s = ScrapeUntil([](const Scrape& s) {
    return s.Get("kestrum_reloads_total{result=\"success\"}") >= 1;
  });
  EXPECT_EQ(s.Get("kestrum_reloads_total{result=\"success\"}"), 1);
  EXPECT_EQ(s.Get("kestrum_reloads_total{result=\"failure\"}"), 1);
  // Still five hooks: "bad" went and "extra" came.
  EXPECT_EQ(s.Get("kestrum_hooks_loaded"), 5);
  // A newly loaded hook has its series from the start, at 0.
  EXPECT_EQ(s.Get("kestrum_runs_started_total{hook=\"extra\"}"), 0);
  for (const auto& [series, sample] : s.samples) {
    // count guards at() on the const map, and a series with no hook label compares as "".
    EXPECT_NE(sample.labels.count("hook") ? sample.labels.at("hook") : "",
              "bad")
        << series;
  }
  // A request to the removed hook counts under "".
  EXPECT_EQ(Request(server_->port, "GET", "/hooks/bad").status, 404);
  // The new hook answers right after the successful reload.
  EXPECT_EQ(Request(server_->port, "GET", "/hooks/extra").status, 200);
  s = ScrapeNow();
  // The count is exactly 1 because this server is fresh for this test and saw no other unknown
  // path.
  EXPECT_EQ(s.Get("kestrum_http_requests_total{hook=\"\",code=\"404\"}"), 1);
  EXPECT_EQ(s.Get("kestrum_http_requests_total{hook=\"extra\",code=\"200\"}"),
            1);
}

}  // namespace
}  // namespace kestrum::e2e
