// Tests of the fast JSON decoder against the careful one.
#include "request/json_fast.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "request/json.h"

namespace kestrum::request {
namespace {

std::string Describe(const base::Result<DynamicValue>& r) {
  return r.ok() ? "value " + RenderJSON(*r) : "error " + r.error().message();
}

// Whatever the fast decoder takes decodes to the careful decoder's value,
// and to the same value again when it builds in an arena.
void ExpectFastSameAsCareful(const std::string& text,
                             const std::string& label) {
  std::optional<DynamicValue> fast = DecodeJSONFast(text);
  Arena arena;
  std::optional<DynamicValue> in_arena = DecodeJSONFast(text, &arena);
  EXPECT_EQ(in_arena.has_value(), fast.has_value()) << label;
  if (!fast) return;
  base::Result<DynamicValue> careful = DecodeJSONCareful(text);
  EXPECT_TRUE(careful.ok() && *fast == *careful)
      << label << ": fast path gives " << RenderJSON(*fast)
      << ", the careful one " << Describe(careful);
  if (in_arena) {
    EXPECT_TRUE(*in_arena == *fast) << label << ": in an arena "
                                    << RenderJSON(*in_arena);
    EXPECT_EQ(RenderJSON(*in_arena), RenderJSON(*fast)) << label;
  }
}

// DecodeJSON gives the careful decoder's value or message for `text`, and
// the fast decoder agrees where it takes the input.
void ExpectSameAsCareful(const std::string& text, const std::string& label) {
  base::Result<DynamicValue> careful = DecodeJSONCareful(text);
  base::Result<DynamicValue> decoded = DecodeJSON(text);
  if (careful.ok() && decoded.ok()) {
    EXPECT_TRUE(*decoded == *careful)
        << label << ": " << Describe(decoded) << " vs " << Describe(careful);
  } else if (!careful.ok() && !decoded.ok()) {
    EXPECT_EQ(decoded.error().message(), careful.error().message()) << label;
  } else {
    ADD_FAILURE() << label << ": " << Describe(decoded) << " vs "
                  << Describe(careful);
  }
  ExpectFastSameAsCareful(text, label);
}

std::string Nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// An object of `n` members with keys in falling order, each key twice: the
// first value 0, the second its position.
std::string ManyKeys(int n) {
  std::string s = "{";
  for (int i = n - 1; i >= 0; --i) {
    std::string key = "\"k" + std::to_string(1000 + i) + "\":";
    s += key + "0," + key + std::to_string(i) + (i > 0 ? "," : "");
  }
  return s + "}";
}

TEST(DecodeJSONFastTest, AgreesWithCarefulDecoder) {
  const std::string digits(100, '7');
  struct {
    std::string input;
    bool fast;  // whether the fast path takes it
  } cases[] = {
      // Surrogate pairs are decoded; lone halves are repaired by the
      // careful path.
      {R"(["\ud83d\ude00","\uD83D\uDE00","\udbff\udfff"])", true},
      {R"("\ud800")", false},
      {R"("\udc00x")", false},
      {R"("\ud800\u0041")", false},
      {R"("\ud800\ud800\udc00")", false},
      {R"("\ud83d\ude0")", false},
      {R"("\ud83d\")", false},
      // Escapes.
      {R"("\"\\\/\b\f\n\r\t")", true},
      {R"(["\u0000\u001f\u00e9\uffff", "a\u0041b"])", true},
      {R"({"k\u0000":"\u0041","k":1})", true},
      {R"("\\ud800")", true},
      {R"("\q")", false},
      {R"("\u12g4")", false},
      {R"("\u12")", false},
      {"\"\\", false},
      // Numbers keep their text at any size.
      {"[1e400,-2.5E-99999,-0,0.1e-7,1E+3,10.0,0]", true},
      {"[" + digits + ",-" + digits + "." + digits + "e-" + digits + "]", true},
      {"01", true},
      {"-12.5e+3x", true},
      // A second fraction or exponent: the careful decoder ends the number
      // there, also after the outermost value.
      {"11e0.fd", false},
      {"1.5.5", false},
      {"1e5e5", false},
      {"[1e5.5, 7]", false},
      {R"({"a":1e2.5,"b":9})", false},
      {"[01]", false},
      {"1.", false},
      {"-", false},
      {"1e", false},
      {"1e+", false},
      {"[-]", false},
      {"[1.e3]", false},
      {"[.5]", false},
      {"[+1]", false},
      // Multi-byte sequences must be well-formed, also in keys.
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\x7F\"", true},
      {"{\"\xC3\xA9\":\"\xF4\x8F\xBF\xBF\"}", true},
      {"\"a\xFFz\"", false},
      {"\"\xE2\x82\"", false},
      {"\"\xE2\x82", false},
      {"\"\xED\xA0\x80\"", false},
      {"\"\xC0\xAF\"", false},
      {"\"\xF4\x90\x80\x80\"", false},
      {"{\"k\xFF\":1}", false},
      {"[1,\xFF]", false},
      {"\xEF\xBB\xBF{}", false},
      // Only the first value is read.
      {R"({"a":1} this is not JSON {{{)", true},
      {"[1]]]", true},
      {"10abc", true},
      {"null x", true},
      {"true false", true},
      {"falsey", true},
      {"\"s\"\xFF", true},
      {std::string("{}\0\x1a", 4), true},
      // Structure.
      {" \n\t\r{ \"a\" : [ 1 , { } , [ ] ] , \"b\" : { \"c\" : null } } ",
       true},
      {"tru", false},
      {"nul", false},
      {"[truex]", false},
      {"[1 2]", false},
      {"[1,]", false},
      {R"({"a" 1})", false},
      {R"({"a":1,})", false},
      {"{1:2}", false},
      {"[1,", false},
      {R"({"a":)", false},
      {R"({"a")", false},
      {"\"abc", false},
      {"", false},
      {" \t\r\n", false},
      {"\x0B[1]", false},
      {std::string("[\0]", 3), false},
      // Nesting up to the limit, empty containers included.
      {Nested(kMaxJSONDepth), true},
      {Nested(kMaxJSONDepth - 1, "{}"), true},
      {Nested(kMaxJSONDepth, "{}"), false},
      {Nested(kMaxJSONDepth + 1), false},
      {std::string(100000, '['), false},
      // A repeated key keeps its last value, whatever the order.
      {R"({"a":1,"a":2})", true},
      {R"({"b":1,"a":{"x":1},"b":3,"a":[2]})", true},
      {ManyKeys(10), true},
      {ManyKeys(40), true},
      {ManyKeys(300), true},
  };
  for (const auto& c : cases) {
    ExpectSameAsCareful(c.input, c.input.substr(0, 60));
    EXPECT_EQ(DecodeJSONFast(c.input).has_value(), c.fast)
        << c.input.substr(0, 60);
  }
  // Raw bytes below 0x20: refused inside strings and keys; outside them
  // only tab, line feed and carriage return are white space.
  for (int b = 0; b < 0x20; ++b) {
    const std::string byte(1, static_cast<char>(b));
    const bool space = b == '\t' || b == '\n' || b == '\r';
    const std::string label = "byte " + std::to_string(b);
    struct {
      std::string input;
      bool fast;
    } placed[] = {
        {"\"a" + byte + "b\"", false},
        {"[\"0123456789abcdef0123" + byte + "456789abcdef0123456789\"]", false},
        {"{\"k" + byte + "\":1}", false},
        {"[1," + byte + "2]", space},
        {byte + "{}", space},
    };
    for (const auto& p : placed) {
      ExpectSameAsCareful(p.input, label);
      EXPECT_EQ(DecodeJSONFast(p.input).has_value(), p.fast) << label;
    }
  }
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Inputs made by damaging real payloads a few bytes at a time, with bytes
// that matter to the grammar, to UTF-8 and to the string scan.
TEST(DecodeJSONFastTest, AgreesOnMutatedPayloads) {
  const std::filesystem::path source = KESTRUM_SOURCE_DIR;
  struct Seed {
    std::string text;
    int mutants;
  };
  std::vector<Seed> seeds = {
      {ReadFile(source / "bench/data/push_event.json"), 600}};
  for (const auto& file :
       std::filesystem::directory_iterator(source / "fuzz/corpus/json")) {
    seeds.push_back({ReadFile(file.path()), 500});
  }
  const char kBytes[] = {'"',    '\\',   '{',    '}',    '[',    ']',    ',',
                         ':',    ' ',    '\n',   '\t',   '0',    '1',    '-',
                         '.',    'e',    '+',    'u',    'd',    'n',    't',
                         'f',    '\0',   '\x1a', '\x1f', '\x7f', '\x80', '\xbf',
                         '\xc3', '\xe2', '\xed', '\xf0', '\xff'};
  std::mt19937 rng(1729);
  auto below = [&](size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng);
  };
  for (const Seed& seed : seeds) {
    ASSERT_FALSE(seed.text.empty());
    ExpectSameAsCareful(seed.text, "seed");
    for (int i = 0; i < seed.mutants; ++i) {
      std::string m = seed.text;
      const int edits = 1 + static_cast<int>(below(3));
      for (int e = 0; e < edits && !m.empty(); ++e) {
        const size_t at = below(m.size());
        const char byte = kBytes[below(std::size(kBytes))];
        switch (below(5)) {
          case 0:
            m[at] = byte;
            break;
          case 1:
            m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), byte);
            break;
          case 2:
            m.erase(at, 1 + below(8));
            break;
          case 3:
            m.resize(at);
            break;
          case 4:
            m.insert(below(m.size()), m.substr(at, 1 + below(32)));
            break;
        }
      }
      ExpectFastSameAsCareful(m, "mutant " + std::to_string(i));
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace kestrum::request
