// Tests of argument sources, dotted parameter paths and lookup errors.
#include "hook/argument.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "base/format.h"
#include "request/json.h"

namespace kestrum::hook {
namespace {

using base::ErrorKind;
using request::DynamicValue;
using request::ValueMap;

// The map a JSON object text decodes to; a test fault when it does not.
ValueMap Obj(std::string_view json) {
  // A decode failure is reported, but the test continues with an unset map so later expectations
  // fail on their own.
  auto m = request::DecodeJSONObject(json);
  if (!m.ok()) {
    ADD_FAILURE() << "bad test JSON " << json << ": " << m.error().message();
    return ValueMap();
  }
  return std::move(*m);
}

// Each pair becomes a string value in a set map, unlike a default-constructed, unset ValueMap.
ValueMap Strings(
    std::initializer_list<std::pair<const char*, const char*>> kv) {
  ValueMap m = ValueMap::MakeSet();
  for (const auto& [k, v] : kv) m.Insert(k, DynamicValue::String(v));
  return m;
}

// Keys come in pairs that collide on dots ("a.b" whole and "b" nested under "a"), alongside
// scalars that cannot be walked into, a number wider than 64 bits, and empty and nested lists, so
// each branch of Walk is reached.
constexpr std::string_view kPayload = R"({
  "commits": [{"id": "c0", "n": 1}, {"id": "c1"}],
  "a.b": "whole", "a": {"b": "nested"},
  "x": {"y.z": "inner whole", "y": {"z": "inner nested"}},
  "nil": null, "t": true, "f": false, "num": 1.50, "big": 123456789012345678901234567890,
  "s": "str", "obj": {"b": "a<b", "a": [1, "x", null]},
  "empty": [], "emptyobj": {}, "lists": [[10, 11], [12]]
})";

request::Request MakeRequest() {
  request::Request r;
  r.Headers = Strings(
      {{"X-Hub-Signature", "sha1=abc"}, {"Content-Type", "text/plain"}});
  // Stored under its canonical name, so any spelling that Get canonicalises to "X-Data" finds it.
  r.Headers.Insert("X-Data", DynamicValue::Map(Obj(R"({"field": "fv"})")));
  r.Query = Strings({{"q", "1"}, {"Mixed", "m"}});
  r.Payload = Obj(kPayload);
  // The length is given so the string keeps the bytes after the NUL; the body is later compared as
  // nine raw bytes.
  r.Body = std::string("raw\0body\xff", 9);
  // Supplies the method and remote address that the "request" source reads.
  r.RawRequest = std::make_shared<const request::RawRequestData>(
      request::RawRequestData{"POST", "[::1]:5555"});
  return r;
}

// Each row runs Get on the same request; an empty want_error means success is expected.
TEST(GetTest, Sources) {
  request::Request r = MakeRequest();
  struct {
    const char* source;
    std::string name;
    std::string want;
    std::string want_error;  // message; empty when the lookup succeeds
  } cases[] = {
      {"header", "x-hub-signature", "sha1=abc", ""},
      {"header", "X-HUB-SIGNATURE", "sha1=abc", ""},
      {"header", "X-Hub-Signature", "sha1=abc", ""},
      // The whole dotted name is brought into canonical form.
      {"header", "x-data.Field", "fv", ""},
      {"header", "X-DATA.FIELD", "fv", ""},
      {"header", "x-data", R"({"field":"fv"})", ""},
      {"header", "x-missing", "", "parameter node not found: X-Missing"},
      {"query", "q", "1", ""},
      {"url", "q", "1", ""},
      {"query", "mixed", "", "parameter node not found: mixed"},
      {"payload", "commits.1.id", "c1", ""},
      {"payload", "commits.5", "", "parameter node not found: 5"},
      {"string", "hello", "hello", ""},
      {"string", "", "", ""},
      {"string", "a.b", "a.b", ""},
      {"request", "METHOD", "POST", ""},
      {"request", "method", "POST", ""},
      {"request", "Remote-Addr", "[::1]:5555", ""},
      {"request", "path", "", "unsupported request key: \"path\""},
      {"request", "Path\"\n", "", "unsupported request key: \"Path\\\"\\n\""},
      {"request", "", "", "unsupported request key: \"\""},
      {"entire-headers", "ignored",
       R"({"Content-Type":"text/plain","X-Data":{"field":"fv"},"X-Hub-Signature":"sha1=abc"})",
       ""},
      {"entire-query", "", R"({"Mixed":"m","q":"1"})", ""},
      {"raw-request-body", "", std::string("raw\0body\xff", 9), ""},
      {"Header", "x-hub-signature", "", "no source for value retrieval"},
      {"PAYLOAD", "s", "", "no source for value retrieval"},
      {"", "s", "", "no source for value retrieval"},
      {"header ", "x-hub-signature", "", "no source for value retrieval"},
  };
  for (const auto& c : cases) {
    // The fields are Source, Name, EnvName and Base64Decode, in the order the error messages print
    // them.
    Argument arg{c.source, c.name, "", false};
    auto got = Get(arg, r);
    // %q quotes the name so that empty names and control characters show in failure output.
    std::string label = base::Format("%s %q", c.source, c.name);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << label;
    } else {
      ASSERT_FALSE(got.ok()) << label << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want_error) << label;
    }
  }
}

// Only Headers and Query are set maps; Payload and Body keep their defaults, which shows how the
// entire sources render unset and set-but-empty containers.
TEST(GetTest, EntireSourcesOfAnEmptyRequest) {
  request::Request r;
  r.Headers = ValueMap::MakeSet();
  r.Query = ValueMap::MakeSet();
  struct {
    const char* source;
    std::string want;
  } cases[] = {
      {"entire-payload", "null"},
      {"entire-query", "{}"},
      {"entire-headers", "{}"},
      {"raw-request-body", ""},
  };
  for (const auto& c : cases) {
    auto got = Get(Argument{c.source, "", "", false}, r);
    ASSERT_TRUE(got.ok()) << c.source << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.source;
  }
  // A payload lookup in the unset map is an absent value, not a fault.
  auto got = Get(Argument{"payload", "a", "", false}, r);
  // The unset payload goes through the map form of GetParameter, hence a node error rather than
  // "no parameters".
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::IsParameterNodeError(got.error()));
}

// RawRequest stays null here.
TEST(GetTest, RequestSourceWithoutRawRequest) {
  request::Request r;
  // "path" is unsupported, yet it still gives "request is nil" because the null check comes before
  // the key match.
  for (const char* name : {"method", "remote-addr", "path"}) {
    auto got = Get(Argument{"request", name, "", false}, r);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().message(), "request is nil") << name;
    EXPECT_FALSE(base::IsParameterNodeError(got.error())) << name;
  }
}

// The header value is replaced by a map, so the dotted rest of the name walks into it.
TEST(GetTest, ReadsConvertedValues) {
  request::Request r = MakeRequest();
  // As after a JSON conversion: the header value is now a map.
  r.Headers.Insert("X-Hub-Signature",
                   DynamicValue::Map(Obj(R"({"id": 7, "z": [true]})")));
  struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"x-hub-signature.id", "7"},
      {"x-hub-signature.z.0", "true"},
      {"x-hub-signature", R"({"id":7,"z":[true]})"},
  };
  for (const auto& c : cases) {
    auto got = Get(Argument{"header", c.name, "", false}, r);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Every path here resolves. Index text with leading zeros is read numerically, so
// "commits.0001.id" picks element 1, "c1".
TEST(ExtractParameterAsStringTest, Paths) {
  ValueMap payload = Obj(kPayload);
  struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"commits.0.id", "c0"},
      {"commits.00.id", "c0"},
      {"commits.0001.id", "c1"},
      {"commits.0.n", "1"},
      {"commits.1", R"({"id":"c1"})"},
      // A key holding a dot is found whole, and wins over the nested path.
      {"a.b", "whole"},
      {"a", R"({"b":"nested"})"},
      {"x.y.z", "inner whole"},
      {"x.y", R"({"z":"inner nested"})"},
      {"nil", "<nil>"},
      {"t", "true"},
      {"f", "false"},
      {"num", "1.50"},
      {"big", "123456789012345678901234567890"},
      {"s", "str"},
      {"obj", R"({"a":[1,"x",null],"b":"a\u003cb"})"},
      {"obj.a.2", "<nil>"},
      {"empty", "[]"},
      {"emptyobj", "{}"},
      {"lists.0.1", "11"},
      {"lists.1", "[12]"},
  };
  // Lists and maps come back as compact JSON with sorted keys and "<" escaped, as the "obj" row
  // shows.
  for (const auto& c : cases) {
    auto got = ExtractParameterAsString(c.path, payload);
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

// want_key is what Walk had left when it stopped. For "a.b.c" the whole key misses, "a" is found,
// "b.c" misses inside it, "b" is found as the string "nested", and a string cannot hold "c", so
// the key is "c".
TEST(ExtractParameterAsStringTest, ParameterNodeErrors) {
  ValueMap payload = Obj(kPayload);
  struct {
    const char* path;
    const char* want_key;  // the unresolved rest at the failing level
  } cases[] = {
      {"missing", "missing"},
      {"missing.deep", "missing.deep"},
      {"", ""},
      {"commits.2", "2"},
      {"commits.5.id", "5.id"},
      {"commits.-1.id", "-1.id"},
      {"commits.+1.id", "+1.id"},
      {"commits.-1", "-1"},
      {"commits.+1", "+1"},
      {"commits.1.5", "5"},
      {"lists.1.5", "5"},
      {"commits.", ""},
      {"commits..id", ".id"},
      {"commits. 1", " 1"},
      {"commits.0x1", "0x1"},
      {"commits.18446744073709551616", "18446744073709551616"},
      {"commits.18446744073709551616.id", "18446744073709551616.id"},
      {"commits.18446744073709551615.id", "18446744073709551615.id"},
      {"commits.99999999999999999999999999.id",
       "99999999999999999999999999.id"},
      {"commits.id", "id"},
      {"a.c", "c"},
      {"a.b.c", "c"},
      {"s.x", "x"},
      {"num.0", "0"},
      {"t.x", "x"},
      {"empty.0", "0"},
      {"emptyobj.x", "x"},
      {"x.y.z.w", "w"},
  };
  // The two 2^64 rows sit on either side of overflow: ...615 parses but exceeds the two commits,
  // while ...616 is refused during parsing; both keep ".id" in the key.
  for (const auto& c : cases) {
    auto got = ExtractParameterAsString(c.path, payload);
    ASSERT_FALSE(got.ok()) << c.path << " gave " << *got;
    EXPECT_TRUE(base::IsParameterNodeError(got.error())) << c.path;
    EXPECT_EQ(got.error().fields().key, c.want_key) << c.path;
    EXPECT_EQ(got.error().message(),
              std::string("parameter node not found: ") + c.want_key)
        << c.path;
  }
}

// A null container gives "no parameters", a message distinct from node errors.
TEST(GetParameterTest, NullAndUnsetContainers) {
  ValueMap payload = Obj(kPayload);
  // "nil." is first tried whole, then split at its dot; the head is null before the empty rest is
  // looked at.
  for (const char* path : {"nil.x", "nil.0", "nil."}) {
    auto got = GetParameter(path, payload);
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_EQ(got.error().message(), "no parameters") << path;
    EXPECT_FALSE(base::IsParameterNodeError(got.error())) << path;
  }

  auto from_null = GetParameter("a", DynamicValue::Null());
  ASSERT_FALSE(from_null.ok());
  EXPECT_EQ(from_null.error().message(), "no parameters");

  // An unset map holds no keys, so the lookup fails with the key "a" rather than reaching the null
  // case.
  auto from_unset = GetParameter("a", ValueMap());
  ASSERT_FALSE(from_unset.ok());
  EXPECT_TRUE(base::IsParameterNodeError(from_unset.error()));
  EXPECT_EQ(from_unset.error().fields().key, "a");
}

// The result is checked by address: it points into the list, not at a copy.
TEST(GetParameterTest, PointsIntoTheValue) {
  DynamicValue list = DynamicValue::List(
      {DynamicValue::String("zero"), DynamicValue::Map(Obj(R"({"k": "v"})"))});
  auto elem = GetParameter("1", list);
  ASSERT_TRUE(elem.ok()) << elem.error().message();
  EXPECT_EQ(*elem, &list.list()[1]);
  auto inner = ExtractParameterAsString("1.k", list);
  ASSERT_TRUE(inner.ok()) << inner.error().message();
  EXPECT_EQ(*inner, "v");
  // Index 2 is past a two-element list; the key is just "2".
  auto past = GetParameter("2", list);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().fields().key, "2");
  // A scalar at the top has nothing to walk into.
  auto scalar = GetParameter("x", DynamicValue::String("s"));
  ASSERT_FALSE(scalar.ok());
  EXPECT_TRUE(base::IsParameterNodeError(scalar.error()));
}

// Each row replaces with the string "NEW" and compares the compact JSON afterwards.
TEST(ReplaceParameterTest, Cases) {
  constexpr std::string_view kBefore = R"({
    "data": "{\"id\":1}", "a.b": "whole", "a": {"b": "nested"}, "k.j": 1,
    "list": [{"x": "old"}, 2], "nil": null, "s": "str", "empty": [],
    "outer": {"inner": "text"}
  })";
  const DynamicValue kNew = DynamicValue::String("NEW");
  struct {
    const char* path;
    bool want;
    const char* want_payload;  // compact JSON afterwards; null: unchanged
  } cases[] = {
      {"data", true,
       R"({"a":{"b":"nested"},"a.b":"whole","data":"NEW","empty":[],"k.j":1,"list":[{"x":"old"},2],"nil":null,"outer":{"inner":"text"},"s":"str"})"},
      {"list.0.x", true,
       R"({"a":{"b":"nested"},"a.b":"whole","data":"{\"id\":1}","empty":[],"k.j":1,"list":[{"x":"NEW"},2],"nil":null,"outer":{"inner":"text"},"s":"str"})"},
      {"outer.inner", true,
       R"({"a":{"b":"nested"},"a.b":"whole","data":"{\"id\":1}","empty":[],"k.j":1,"list":[{"x":"old"},2],"nil":null,"outer":{"inner":"NEW"},"s":"str"})"},
      // No whole-key lookup: a.b names the nested value.
      {"a.b", true,
       R"({"a":{"b":"NEW"},"a.b":"whole","data":"{\"id\":1}","empty":[],"k.j":1,"list":[{"x":"old"},2],"nil":null,"outer":{"inner":"text"},"s":"str"})"},
      {"k.j", false, nullptr},
      {"missing", false, nullptr},
      {"outer.missing", false, nullptr},
      {"list.0", false, nullptr},
      {"list.1", false, nullptr},
      {"list.00.x", true,
       R"({"a":{"b":"nested"},"a.b":"whole","data":"{\"id\":1}","empty":[],"k.j":1,"list":[{"x":"NEW"},2],"nil":null,"outer":{"inner":"text"},"s":"str"})"},
      {"list.2.x", false, nullptr},
      {"list.-1.x", false, nullptr},
      {"list.18446744073709551616.x", false, nullptr},
      {"list.1.x", false, nullptr},
      {"empty.0.x", false, nullptr},
      {"nil.x", false, nullptr},
      {"s.x", false, nullptr},
      {"", false, nullptr},
  };
  // The failing rows cover a key holding a dot ("k.j"), a list element itself ("list.0"), an
  // element that is a number ("list.1.x"), out-of-range, signed and overflowing indexes, and null,
  // string and empty-list containers.
  for (const auto& c : cases) {
    // A fresh payload per row keeps replacements from accumulating; "before" is the rendering that
    // each failing row must still match.
    ValueMap payload = Obj(kBefore);
    const std::string before = request::RenderJSON(payload);
    // kNew is copied into the by-value parameter on each call, so it stays usable for every row.
    EXPECT_EQ(ReplaceParameter(c.path, payload, kNew), c.want) << c.path;
    EXPECT_EQ(request::RenderJSON(payload),
              c.want_payload ? c.want_payload : before)
        << c.path;
  }
}

// Containers with nothing in them return false and are left as they were.
TEST(ReplaceParameterTest, ContainersWithoutEntries) {
  ValueMap unset;
  EXPECT_FALSE(ReplaceParameter("a", unset, DynamicValue::String("x")));
  // The failed call must not turn the unset map into a set one.
  EXPECT_FALSE(unset.is_set());

  DynamicValue null;
  EXPECT_FALSE(ReplaceParameter("a", null, DynamicValue::String("x")));
  // A null top value stays null.
  EXPECT_TRUE(null.is_null());

  DynamicValue list =
      DynamicValue::List({DynamicValue::Map(Obj(R"({"x": 1})"))});
  // A list at the top is walked by index, and then the map inside it is written.
  EXPECT_TRUE(ReplaceParameter("0.x", list, DynamicValue::Bool(true)));
  EXPECT_EQ(request::RenderJSON(list), R"([{"x":true}])");
}

TEST(ErrorsTest, MessagesAndKinds) {
  // full fills every field, while bare leaves EnvName empty and Base64Decode false, so both show
  // how the fields print.
  Argument full{"payload", "a.b", "VAR", true};
  Argument bare{"header", "x", "", false};
  struct {
    const char* label;
    base::Error err;
    ErrorKind want_kind;
    const char* want_message;
  } cases[] = {
      {"argument", ArgumentError(full), ErrorKind::kArgument,
       "couldn't retrieve argument for {Source:payload Name:a.b EnvName:VAR "
       "Base64Decode:true}"},
      {"argument bare", ArgumentError(bare), ErrorKind::kArgument,
       "couldn't retrieve argument for {Source:header Name:x EnvName: "
       "Base64Decode:false}"},
      {"source", SourceError(bare), ErrorKind::kSource,
       "invalid source for argument {Source:header Name:x EnvName: "
       "Base64Decode:false}"},
      {"parse", ParseError(base::Error::New("EOF")), ErrorKind::kParse, "EOF"},
      {"node", ParameterNodeError("a.b"), ErrorKind::kParameterNode,
       "parameter node not found: a.b"},
  };
  // ok() is false for every built error.
  for (const auto& c : cases) {
    ASSERT_FALSE(c.err.ok()) << c.label;
    EXPECT_EQ(c.err.kind(), c.want_kind) << c.label;
    EXPECT_EQ(c.err.message(), c.want_message) << c.label;
    // Only errors of kind kParameterNode count as node errors.
    EXPECT_EQ(base::IsParameterNodeError(c.err),
              c.want_kind == ErrorKind::kParameterNode)
        << c.label;
  }
  // The key field holds the dotted key whole, unsplit.
  EXPECT_EQ(ParameterNodeError("a.b").fields().key, "a.b");
}

}  // namespace
}  // namespace kestrum::hook
