// Tests of command lines, environment entries, files and JSON parameters.
#include "hook/extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/log_capture.h"
#include "base/strings.h"
#include "hook/argument.h"
#include "request/json.h"

namespace kestrum::hook {
namespace {

using base::ErrorKind;
using request::DynamicValue;
using request::ValueMap;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using base::LogCapture;

// A JSON typo in a test records a non-fatal failure and yields an empty map, so the remaining
// checks still run.
ValueMap Obj(std::string_view json) {
  auto m = request::DecodeJSONObject(json);
  if (!m.ok()) {
    ADD_FAILURE() << "bad test JSON " << json << ": " << m.error().message();
    return ValueMap();
  }
  return std::move(*m);
}

// RawRequest supplies the method and remote address; the "request"/"method" argument below reads
// "POST" from it, and payload "n": 12.0 is later printed back as "12.0".
request::Request MakeRequest() {
  request::Request r;
  r.Headers = ValueMap::MakeSet();
  r.Headers.Insert("X-Token", DynamicValue::String("tok"));
  r.Query = ValueMap::MakeSet();
  r.Query.Insert("q", DynamicValue::String("query value"));
  r.Payload = Obj(R"({"a": "va", "c": "vc", "repo": {"name": "kestrum"},
                      "file-data": "contents", "n": 12.0})");
  r.RawRequest = std::make_shared<const request::RawRequestData>(
      request::RawRequestData{"POST", "127.0.0.1:4000"});
  return r;
}

// Messages reduces errors to their texts so whole lists can be compared, order included.
std::vector<std::string> Messages(const std::vector<base::Error>& errors) {
  std::vector<std::string> out;
  for (const base::Error& e : errors) out.push_back(e.message());
  return out;
}

// Failed entries become empty strings in their own slots, so positions after them do not shift.
// The "nope" source fails like a missing value, while "request"/"method" succeeds. A nested object
// such as "repo" is passed as compact JSON text.
TEST(ExtractCommandArgumentsTest, Table) {
  request::Request r = MakeRequest();
  struct {
    const char* label;
    std::vector<Argument> args;
    std::vector<std::string> want;
    std::vector<std::string> want_errors;
  } cases[] = {
      {"no arguments", {}, {"./deploy.sh"}, {}},
      {"second of three missing",
       {{"payload", "a", "", false},
        {"payload", "missing", "", false},
        {"payload", "c", "", false}},
       {"./deploy.sh", "va", "", "vc"},
       {"couldn't retrieve argument for {Source:payload Name:missing "
        "EnvName: Base64Decode:false}"}},
      {"every failing entry keeps its place",
       {{"nope", "x", "E", true},
        {"request", "method", "", false},
        {"header", "x-missing", "", false}},
       {"./deploy.sh", "", "POST", ""},
       {"couldn't retrieve argument for {Source:nope Name:x EnvName:E "
        "Base64Decode:true}",
        "couldn't retrieve argument for {Source:header Name:x-missing "
        "EnvName: Base64Decode:false}"}},
      {"sources",
       {{"string", "literal", "", false},
        {"header", "x-token", "", false},
        {"url", "q", "", false},
        {"payload", "n", "", false},
        {"payload", "repo", "", false}},
       {"./deploy.sh", "literal", "tok", "query value", "12.0",
        R"({"name":"kestrum"})"},
       {}},
  };
  // Every case sets "./deploy.sh" as the command, so each expected list starts with it in position
  // 0.
  for (const auto& c : cases) {
    Hook hook;
    hook.ExecuteCommand = "./deploy.sh";
    hook.PassArgumentsToCommand = c.args;
    auto [args, errors] = ExtractCommandArguments(hook, r);
    EXPECT_EQ(args, c.want) << c.label;
    EXPECT_EQ(Messages(errors), c.want_errors) << c.label;
    // Any failed Get is recorded through ArgumentError, so every error here has kind kArgument
    // whatever the cause of the failure.
    for (const base::Error& e : errors) {
      EXPECT_EQ(e.kind(), ErrorKind::kArgument) << c.label;
    }
  }
}

// Unlike the file fallback, the environment fallback keeps Name as written ("repo.name" becomes
// "HOOK_repo.name", "X-Token" keeps its case). The value is appended after the first '=' with no
// escaping, line ends included.
TEST(ExtractCommandArgumentsForEnvTest, Table) {
  request::Request r = MakeRequest();
  struct {
    const char* label;
    std::vector<Argument> args;
    std::vector<std::string> want;
    std::vector<std::string> want_errors;
  } cases[] = {
      {"name kept as configured",
       {{"payload", "repo.name", "", false}},
       {"HOOK_repo.name=kestrum"},
       {}},
      {"envname",
       {{"payload", "repo.name", "MY_VAR", false}},
       {"MY_VAR=kestrum"},
       {}},
      {"missing value adds nothing",
       {{"payload", "a", "", false},
        {"query", "missing", "MISSING", false},
        {"header", "X-Token", "", false}},
       {"HOOK_a=va", "HOOK_X-Token=tok"},
       {"couldn't retrieve argument for {Source:query Name:missing "
        "EnvName:MISSING Base64Decode:false}"}},
      {"value with = and line end",
       {{"string", "a=b\nc", "V", false}},
       {"V=a=b\nc"},
       {}},
  };
  // A missing value adds no entry at all (no empty placeholder), so the later entries move up one
  // place.
  for (const auto& c : cases) {
    Hook hook;
    hook.PassEnvironmentToCommand = c.args;
    auto [env, errors] = ExtractCommandArgumentsForEnv(hook, r);
    EXPECT_EQ(env, c.want) << c.label;
    EXPECT_EQ(Messages(errors), c.want_errors) << c.label;
  }
}

// When Get fails, FileEnvName is never reached, so the first pass neither stores a name nor logs
// anything.
TEST(ExtractCommandArgumentsForFileTest, FallbackNameLoggedOnFirstUseOnly) {
  LogCapture log;
  request::Request with_value = MakeRequest();
  request::Request without_value;
  Hook hook;
  hook.PassFileToCommand = {{"payload", "file-data", "", false},
                            {"payload", "a", "MY_FILE", false}};
  const std::string kFallback =
      "no ENVVAR name specified, falling back to [HOOK_FILE-DATA]";

  // A failed lookup neither derives nor logs.
  auto [none, missing] = ExtractCommandArgumentsForFile(hook, without_value);
  EXPECT_THAT(none, IsEmpty());
  EXPECT_EQ(Messages(missing),
            (std::vector<std::string>{
                "couldn't retrieve argument for {Source:payload "
                "Name:file-data EnvName: Base64Decode:false}",
                "couldn't retrieve argument for {Source:payload Name:a "
                "EnvName:MY_FILE Base64Decode:false}"}));
  EXPECT_THAT(log.Lines(), IsEmpty());

  // Copies of a loaded hook share what is stored.
  const Hook copy = hook;
  // Three calls on the original hook store the fallback name once; only the first of them logs it.
  for (int call = 0; call < 3; ++call) {
    auto [files, errors] = ExtractCommandArgumentsForFile(hook, with_value);
    EXPECT_THAT(errors, IsEmpty());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].EnvName, "HOOK_FILE-DATA");
    EXPECT_EQ(files[0].Data, "contents");
    EXPECT_FALSE(files[0].File.has_value());
    EXPECT_EQ(files[1].EnvName, "MY_FILE");
    EXPECT_EQ(files[1].Data, "va");
  }
  // The copy shares the stored name, so this call adds no log line, which the single-element check
  // below confirms.
  auto [copy_files, copy_errors] =
      ExtractCommandArgumentsForFile(copy, with_value);
  ASSERT_EQ(copy_files.size(), 2u);
  EXPECT_EQ(copy_files[0].EnvName, "HOOK_FILE-DATA");
  EXPECT_THAT(log.Lines(), ElementsAre(kFallback));

  // The definition now holds the name, and printing shows it.
  EXPECT_EQ(EffectiveEnvName(hook.PassFileToCommand[0]), "HOOK_FILE-DATA");
  EXPECT_EQ(hook.PassFileToCommand[0].EnvName, "");
  auto [later, later_errors] =
      ExtractCommandArgumentsForFile(hook, without_value);
  EXPECT_THAT(later, IsEmpty());
  EXPECT_THAT(Messages(later_errors),
              ElementsAre("couldn't retrieve argument for {Source:payload "
                          "Name:file-data EnvName:HOOK_FILE-DATA "
                          "Base64Decode:false}",
                          "couldn't retrieve argument for {Source:payload "
                          "Name:a EnvName:MY_FILE Base64Decode:false}"));

  // A freshly loaded definition starts over.
  Hook reloaded;
  reloaded.PassFileToCommand = {{"payload", "file-data", "", false}};
  auto [reloaded_files, reloaded_errors] =
      ExtractCommandArgumentsForFile(reloaded, with_value);
  ASSERT_EQ(reloaded_files.size(), 1u);
  EXPECT_EQ(reloaded_files[0].EnvName, "HOOK_FILE-DATA");
  EXPECT_THAT(log.Lines(), ElementsAre(kFallback, kFallback));
}

// The non-ASCII rows assume the C.UTF-8 locale is available; without it, ToUpperUnicode changes
// only ASCII letters. The mapping is code point by code point: "ß" has no single-letter upper case
// and stays, final "ς" becomes "Σ", and the invalid byte \377 is copied as it is.
TEST(ExtractCommandArgumentsForFileTest, FallbackNameUpperCase) {
  LogCapture log;
  request::Request r;
  struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"file-data", "HOOK_FILE-DATA"},
      {"repo.name_1", "HOOK_REPO.NAME_1"},
      {"", "HOOK_"},
      {"straße", "HOOK_STRAßE"},  // no single-letter upper case
      {"éàÿ", "HOOK_ÉÀŸ"},
      {"ωσς", "HOOK_ΩΣΣ"},
      {"жёлтый", "HOOK_ЖЁЛТЫЙ"},
      {"ǆ", "HOOK_Ǆ"},
      {"ıſ", "HOOK_IS"},
      {"日本-1", "HOOK_日本-1"},
      {"a\377b", "HOOK_A\377B"},
  };
  for (const auto& c : cases) {
    Hook hook;
    // With source "string", Get returns Name itself, so the same text is both the file data and
    // the basis of the variable name, even when it is empty ("" gives "HOOK_").
    hook.PassFileToCommand = {{"string", c.name, "", false}};
    auto [files, errors] = ExtractCommandArgumentsForFile(hook, r);
    ASSERT_EQ(files.size(), 1u) << c.name;
    EXPECT_EQ(files[0].EnvName, c.want) << c.name;
    EXPECT_EQ(files[0].Data, c.name) << c.name;
  }
  // Each case uses a fresh Hook, so each one logs its own fallback line: one line per case.
  EXPECT_EQ(log.Lines().size(), std::size(cases));
}

// Decode faults never become errors in the returned list; they are logged, and Data keeps only the
// bytes of the complete quanta before the fault.
TEST(ExtractCommandArgumentsForFileTest, Base64) {
  request::Request r;
  struct {
    std::string input;
    std::string want;
    std::string want_log;  // empty: nothing logged
  } cases[] = {
      {"", "", ""},
      {"QUJD", "ABC", ""},
      {"QUJDRA==", "ABCD", ""},
      {"QUJDREU=", "ABCDE", ""},
      {"QUJD\r\nREU=\n", "ABCDE", ""},
      {"QU\nJDRA=\r\n=", "ABCD", ""},
      {"AP8A", std::string("\0\xff\0", 3), ""},
      {"+/+/", "\xfb\xff\xbf", ""},
      {"QUJD!UJD", "ABC", "illegal base64 data at input byte 4"},
      {"QUJDR!JD", "ABC", "illegal base64 data at input byte 5"},
      {"QU\nJD!", "ABC", "illegal base64 data at input byte 5"},
      {"QUJD RA==", "ABC", "illegal base64 data at input byte 4"},
      {"QUJD-_==", "ABC", "illegal base64 data at input byte 4"},
      {"QUJDRA", "ABC", "illegal base64 data at input byte 4"},
      {"QUJDRA=", "ABC", "illegal base64 data at input byte 7"},
      {"QUJDRA=x", "ABC", "illegal base64 data at input byte 7"},
      {"QUJDR===", "ABC", "illegal base64 data at input byte 5"},
      {"Q===", "", "illegal base64 data at input byte 1"},
      {"====", "", "illegal base64 data at input byte 0"},
      {"QUJDRA==QUJD", "ABCD", "illegal base64 data at input byte 8"},
      {"QUJDREU=\nx", "ABCDE", "illegal base64 data at input byte 9"},
      {"not base64 at all", "", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    // A new capture per case keeps each case's log lines apart from the others'.
    LogCapture log;
    Hook hook;
    hook.PassFileToCommand = {{"string", c.input, "F", true}};
    auto [files, errors] = ExtractCommandArgumentsForFile(hook, r);
    EXPECT_THAT(errors, IsEmpty()) << base::Quote(c.input);
    ASSERT_EQ(files.size(), 1u) << base::Quote(c.input);
    EXPECT_EQ(files[0].EnvName, "F");
    EXPECT_EQ(files[0].Data, c.want) << base::Quote(c.input);
    std::vector<std::string> want_log;
    if (!c.want_log.empty()) {
      want_log.push_back("error decoding string [" + c.want_log + "]");
    }
    // An empty want_log means the decode succeeded and nothing may be logged.
    EXPECT_EQ(log.Lines(), want_log) << base::Quote(c.input);
  }

  // Without the flag the bytes are used as they are.
  Hook plain;
  plain.PassFileToCommand = {{"string", "QUJD", "F", false}};
  auto [files, errors] = ExtractCommandArgumentsForFile(plain, r);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Data, "QUJD");
}

// Eight threads each make 50 calls on one shared hook. All of them race to derive the four
// fallback names, which FileEnvName guards with each argument's mutex.
TEST(ExtractCommandArgumentsForFileTest, ConcurrentFirstUse) {
  LogCapture log;
  const request::Request with_value = MakeRequest();
  const request::Request without_value;
  Hook loaded;
  loaded.PassFileToCommand = {{"payload", "a", "", false},
                              {"payload", "c", "", false},
                              {"payload", "file-data", "", true},
                              {"string", "x.y", "", false}};
  // Calls go through a const reference: FileEnvName changes only the shared state behind the
  // argument, never the Hook itself.
  const Hook& hook = loaded;

  constexpr int kThreads = 8;
  constexpr int kCalls = 50;
  std::vector<std::thread> threads;
  // Each thread counts mismatches in its own slot, so the threads do not share a counter.
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Misses print the stored names while others store them.
        bool full = (i + t) % 2 == 0;
        auto [files, errors] = ExtractCommandArgumentsForFile(
            hook, full ? with_value : without_value);
        if (full) {
          // The names show the fallback rule: upper case, hyphen and dot kept ("x.y" gives
          // "HOOK_X.Y"). The Base64 flag on "file-data" does not affect its name.
          if (files.size() != 4 || files[0].EnvName != "HOOK_A" ||
              files[1].EnvName != "HOOK_C" ||
              files[2].EnvName != "HOOK_FILE-DATA" ||
              files[3].EnvName != "HOOK_X.Y") {
            ++bad[t];
          }
        } else if (errors.size() != 3 || files.size() != 1) {
          ++bad[t];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(bad, ::testing::Each(0));

  // Only fallback messages are counted; any other log line is ignored.
  std::vector<std::string> fallbacks;
  for (const std::string& m : log.Lines()) {
    if (m.starts_with("no ENVVAR")) fallbacks.push_back(m);
  }
  // Exactly one line per argument, in whatever order the threads reached them, so a double
  // derivation would show up as a repeated entry.
  EXPECT_THAT(fallbacks,
              UnorderedElementsAre(
                  "no ENVVAR name specified, falling back to [HOOK_A]",
                  "no ENVVAR name specified, falling back to [HOOK_C]",
                  "no ENVVAR name specified, falling back to [HOOK_FILE-DATA]",
                  "no ENVVAR name specified, falling back to [HOOK_X.Y]"));
}

// ParseJSONParameters canonicalises the configured "x-data" to "X-Data", the key actually stored,
// and replaces that header's string with the decoded map.
TEST(ParseJSONParametersTest, HeaderBecomesAddressable) {
  request::Request r = MakeRequest();
  r.Headers.Insert("X-Data",
                   DynamicValue::String(R"({"id": 42, "n": {"m": [1, "<"]}})"));
  Hook hook;
  hook.JSONStringParameters = {{"header", "x-data", "", false}};
  EXPECT_THAT(ParseJSONParameters(hook, r), IsEmpty());

  struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"x-data.id", "42"},
      {"X-DATA.N.M.1", "<"},
      {"x-data", R"({"id":42,"n":{"m":[1,"\u003c"]}})"},
  };
  for (const auto& c : cases) {
    auto got = Get(Argument{"header", c.name, "", false}, r);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The cases show what decoding accepts: "null" is accepted, text after the first object is
// ignored, and leading whitespace is skipped. Nested "outer.inner" is replaced inside its parent
// map.
TEST(ParseJSONParametersTest, Conversions) {
  constexpr std::string_view kPayload = R"({
    "data": "{\"id\": \"d1\"}", "nil": "null",
    "outer": {"inner": "{\"k\": [true]}"},
    "trailing": "{\"t\": 1} and then some text",
    "a.b": "{\"x\": 1}", "spaced": " \n{\"s\": 2}"
  })";
  struct {
    Argument arg;
    const char* want_path;  // read back as this payload path...
    const char* want;       // ...gives this
  } cases[] = {
      {{"payload", "data", "", false}, "data.id", "d1"},
      {{"payload", "nil", "", false}, "nil", "null"},
      {{"payload", "outer.inner", "", false}, "outer.inner.k.0", "true"},
      {{"payload", "outer.inner", "", false},
       "outer",
       R"({"inner":{"k":[true]}})"},
      {{"payload", "trailing", "", false}, "trailing", R"({"t":1})"},
      {{"payload", "spaced", "", false}, "spaced.s", "2"},
      // Found whole by Get, but no replacement path reaches it: unchanged.
      {{"payload", "a.b", "", false}, "a.b", R"({"x": 1})"},
  };
  for (const auto& c : cases) {
    request::Request r;
    r.Payload = Obj(kPayload);
    Hook hook;
    hook.JSONStringParameters = {c.arg};
    EXPECT_THAT(ParseJSONParameters(hook, r), IsEmpty()) << c.arg.Name;
    // Reads back through the payload path, so each check sees the map as it is after the
    // replacement.
    auto got = ExtractParameterAsString(c.want_path, r.Payload);
    ASSERT_TRUE(got.ok()) << c.want_path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.arg.Name;
  }

  // null becomes an unset map: it renders as null and has no members.
  request::Request r;
  r.Payload = Obj(kPayload);
  Hook hook;
  hook.JSONStringParameters = {{"payload", "nil", "", false}};
  EXPECT_THAT(ParseJSONParameters(hook, r), IsEmpty());
  const DynamicValue* nil = r.Payload.Find("nil");
  ASSERT_NE(nil, nullptr);
  ASSERT_EQ(nil->kind(), DynamicValue::Kind::kMap);
  EXPECT_FALSE(nil->map().is_set());
  auto member = GetParameter("nil.x", r.Payload);
  ASSERT_FALSE(member.ok());
  EXPECT_TRUE(base::IsParameterNodeError(member.error()));
}

TEST(ParseJSONParametersTest, QueryAndURLSources) {
  request::Request r;
  r.Query = ValueMap::MakeSet();
  r.Query.Insert("q", DynamicValue::String(R"({"a": "1"})"));
  r.Query.Insert("u", DynamicValue::String(R"({"b": "2"})"));
  Hook hook;
  hook.JSONStringParameters = {{"query", "q", "", false},
                               {"url", "u", "", false}};
  EXPECT_THAT(ParseJSONParameters(hook, r), IsEmpty());
  EXPECT_EQ(request::RenderJSON(r.Query), R"({"q":{"a":"1"},"u":{"b":"2"}})");
}

// Only JSON objects are accepted: an array, a number or bare text gives kParse, and blank input
// gives "EOF". A value that decodes but whose source is not header, payload, query or url gives
// kSource. A value that cannot be retrieved, including source "Payload" in the wrong case, gives
// kArgument.
TEST(ParseJSONParametersTest, Failures) {
  auto make = [] {
    request::Request r = MakeRequest();
    r.Payload.Insert("list", DynamicValue::String("[1, 2]"));
    r.Payload.Insert("text", DynamicValue::String("hello"));
    r.Payload.Insert("blank", DynamicValue::String(" "));
    r.Payload.Insert("number", DynamicValue::String("12"));
    return r;
  };
  struct {
    Argument arg;
    ErrorKind want_kind;
    std::string want_message;  // empty: any decoder message
  } cases[] = {
      {{"payload", "list", "", false}, ErrorKind::kParse, ""},
      {{"payload", "text", "", false}, ErrorKind::kParse, ""},
      {{"payload", "number", "", false}, ErrorKind::kParse, ""},
      {{"payload", "blank", "", false}, ErrorKind::kParse, "EOF"},
      {{"string", "", "", false}, ErrorKind::kParse, "EOF"},
      {{"string", "not json", "", false}, ErrorKind::kParse, ""},
      {{"string", R"({"a":1})", "", false},
       ErrorKind::kSource,
       R"(invalid source for argument {Source:string Name:{"a":1} EnvName: Base64Decode:false})"},
      {{"entire-payload", "", "E", true},
       ErrorKind::kSource,
       "invalid source for argument {Source:entire-payload Name: EnvName:E "
       "Base64Decode:true}"},
      {{"request", "method", "", false}, ErrorKind::kParse, ""},
      {{"payload", "missing", "", false},
       ErrorKind::kArgument,
       "couldn't retrieve argument for {Source:payload Name:missing EnvName: "
       "Base64Decode:false}"},
      {{"Payload", "text", "", false},
       ErrorKind::kArgument,
       "couldn't retrieve argument for {Source:Payload Name:text EnvName: "
       "Base64Decode:false}"},
  };
  for (const auto& c : cases) {
    request::Request r = make();
    // A second request built the same way is the untouched reference: any failed entry must leave
    // headers, query and payload exactly as they were.
    const request::Request before = make();
    Hook hook;
    hook.JSONStringParameters = {c.arg};
    std::vector<base::Error> errors = ParseJSONParameters(hook, r);
    // "%+v" prints the Argument in the same {Source:... Name:...} form the error messages use.
    std::string label = base::Format("%+v", c.arg);
    ASSERT_EQ(errors.size(), 1u) << label;
    EXPECT_EQ(errors[0].kind(), c.want_kind) << label;
    if (!c.want_message.empty()) {
      EXPECT_EQ(errors[0].message(), c.want_message) << label;
    } else {
      EXPECT_FALSE(errors[0].message().empty()) << label;
    }
    EXPECT_EQ(r.Payload, before.Payload) << label;
    EXPECT_EQ(r.Headers, before.Headers) << label;
    EXPECT_EQ(r.Query, before.Query) << label;
  }
}

// One bad entry does not stop the loop. The errors come in entry order ("gone" Argument, "two"
// Parse, "{}" Source), and the good entries before and after them are still replaced.
TEST(ParseJSONParametersTest, GoesOnAfterFailures) {
  request::Request r = MakeRequest();
  r.Payload.Insert("one", DynamicValue::String(R"({"v": 1})"));
  r.Payload.Insert("two", DynamicValue::String("[2]"));
  r.Payload.Insert("three", DynamicValue::String(R"({"v": 3})"));
  Hook hook;
  hook.JSONStringParameters = {{"payload", "one", "", false},
                               {"payload", "gone", "", false},
                               {"payload", "two", "", false},
                               {"string", "{}", "", false},
                               {"payload", "three", "", false}};
  std::vector<base::Error> errors = ParseJSONParameters(hook, r);
  std::vector<ErrorKind> kinds;
  for (const base::Error& e : errors) kinds.push_back(e.kind());
  EXPECT_THAT(kinds, ElementsAre(ErrorKind::kArgument, ErrorKind::kParse,
                                 ErrorKind::kSource));
  // Both "one" and "three" must now be maps, showing that decoding went on past all three
  // failures.
  for (const char* path : {"one.v", "three.v"}) {
    auto got = ExtractParameterAsString(path, r.Payload);
    EXPECT_TRUE(got.ok()) << path;
  }
}

}  // namespace
}  // namespace kestrum::hook
