// Tests of the template engine: every construct, the messages of parse and
// execution errors, and the bounds.
#include "lang/template.h"

#include <gtest/gtest.h>

#include <string>

#include "lang/template_exec.h"
#include "lang/template_funcs.h"
#include "lang/template_parse.h"

namespace kestrum::lang {
namespace {

using V = TemplateValue;

// The data most cases run with.
TemplateValue Data() {
  // The nested map is built first and moved in, so the chain .nested.inner.x resolves to "deep"
  // and shows field lookup through two map levels.
  V::Map nested;
  nested["inner"] = V::MakeMap({{"x", V::String("deep")}});
  // The map has twelve top-level keys, which is why the case "{{ . | len }}" expects "12". The key
  // "map" is filled in the order b, a, c, yet it prints as map[a:1 b:2 c:3], so the printer sorts
  // keys rather than keeping insertion order.
  return V::MakeMap({
      {"list", V::MakeList({V::Int(1), V::Int(2), V::Int(3)})},
      {"strs", V::MakeList({V::String("x"), V::String("y")})},
      {"empty", V::MakeList({})},
      {"emptymap", V::MakeMap({})},
      {"map",
       V::MakeMap({{"b", V::Int(2)}, {"a", V::Int(1)}, {"c", V::Int(3)}})},
      {"str", V::String("hello")},
      {"nested", V::MakeMap(std::move(nested))},
      {"zero", V::Int(0)},
      {"nil", V()},
      {"f", V::Float(1.5)},
      {"t", V::Bool(true)},
      {"mixed", V::MakeList({V(), V::String("s"), V::Float(2.5)})},
  });
}

// The default argument calls Data() afresh on each call, so no case can see another case's data.
base::Result<std::string> RunTemplate(std::string_view text,
                                      const TemplateValue& data = Data()) {
  // Every case is parsed under the name "hooks" with an empty function map, so only built-ins
  // resolve. That name is the "hooks" seen in every expected error message.
  base::Result<Template> t = Template::Parse("hooks", text, {});
  // A parse error is returned as it stands, and execution is skipped. Parse and execution failures
  // therefore reach the caller through the same Result.
  if (!t.ok()) return t.error();
  return t->Execute(data);
}

// The output, or "ERROR: message".
std::string Output(std::string_view text, const TemplateValue& data = Data()) {
  base::Result<std::string> r = RunTemplate(text, data);
  // The "ERROR: " prefix folds a failure into the output string, so one string comparison checks
  // both good output and error text.
  return r.ok() ? *r : "ERROR: " + r.error().message();
}

// One input and its expected result. In ParseErrors, `want` may be a bare message that gets a
// location prefix added later.
struct Case {
  std::string input;
  std::string want;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Streaming the input into the failure message names the failing entry, since every entry in a
    // table shares this one line.
    EXPECT_EQ(Output(c.input), c.want) << c.input;
  }
}

// Covers literals in every number base and quoting style, how each value kind prints, and how
// missing values print as "<no value>" rather than failing.
TEST(TemplateTest, TextAndPrinting) {
  RunCases({
      {"plain text, } and { alone", "plain text, } and { alone"},
      {"", ""},
      {R"({{"a\tb\x41\u00e9\101\\\""}})", "a\tbA\u00e9A\\\""},
      {"{{`raw\\n{{ }}`}}", "raw\\n{{ }}"},
      {"{{1}} {{-3}} {{+4}} {{0x1F}} {{0o17}} {{017}} {{0b101}}",
       "1 -3 4 31 15 15 5"},
      {"{{1.5}} {{1e3}} {{.5}} {{-2.25}} {{1e21}}", "1.5 1000 0.5 -2.25 1e+21"},
      {"{{-9223372036854775808}}", "-9223372036854775808"},
      {"{{true}} {{false}}", "true false"},
      {"{{.str}} {{.list}} {{.map}} {{.f}} {{.t}} {{.empty}} {{.emptymap}}",
       "hello [1 2 3] map[a:1 b:2 c:3] 1.5 true [] map[]"},
      {"{{.mixed}}", "[<nil> s 2.5]"},
      {"{{.missing}} {{.nil}} {{.nested.inner.x}} {{.missing.deeper}}",
       "<no value> <no value> deep <no value>"},
      {"{{$.str}} {{$.nested.inner}}", "hello map[x:deep]"},
      {"{{ . | len }}", "12"},
  });
  // With an empty value as data, ".", "$" and a field chain under an absent value all print "<no
  // value>" instead of raising an error.
  EXPECT_EQ(Output("{{.}} {{$}} {{.x.y}}", TemplateValue()),
            "<no value> <no value> <no value>");
}

// A trim marker needs whitespace after "-". "{{-3}}" is the number -3, while "{{- -3}}" trims and
// prints -3, and a newline counts as that whitespace in "{{-\n3}}". Trimming removes every space,
// tab and newline on that side.
TEST(TemplateTest, TrimMarkersAndComments) {
  RunCases({
      {"a  \n {{- 1 -}} \n\t b", "a1b"},
      {"a\n\t{{- 1}} b", "a1 b"},
      {"a {{1 -}}\n\n b", "a 1b"},
      {"a {{3 -}} b", "a 3b"},
      {"x {{-3}}", "x -3"},
      {"x {{- -3}}", "x-3"},
      {"x {{-\n3}}", "x3"},
      {"a {{1}} {{- 2 -}} {{3}} b", "a 123 b"},
      {"a{{/* c */}}b", "ab"},
      {"a {{- /* c */ -}} b", "ab"},
      {"a {{- /* c */}} b", "a b"},
      {"a{{/* line1\nline2 {{ }} */}}b", "ab"},
      {"{{/**/}}", ""},
      {"x {{- /* only */ -}}", "x"},
  });
}

// "=" assigns to an existing variable, and the change survives the block it happens in. ":="
// inside a block declares a new variable that ends with the block. A piped value becomes the last
// argument, so "{{1 | print 2 | print 3}}" runs print 2 1, giving "2 1". It then runs print 3 "2
// 1", giving "32 1", because print adds no space next to a string.
TEST(TemplateTest, VariablesAndPipelines) {
  // The second case checks that $x = "b" inside the if changes the outer $x, while $y := 3 stays
  // local to the if.
  RunCases({
      {"{{$x := 1}}{{$x}}{{$x = 2}}{{$x}}", "12"},
      {R"({{$x := "a"}}{{if true}}{{$x = "b"}}{{$y := 3}}{{end}}{{$x}})", "b"},
      {"{{$x := 1}}{{$x := print $x 2}}{{$x}}", "1 2"},
      {"{{with $x := 5}}{{$x}}{{.}}{{end}}", "55"},
      {"{{if $x := .str}}{{$x}}{{else}}{{$x}}!{{end}}", "hello"},
      {"{{if $x := .zero}}{{$x}}{{else if $y := 7}}{{$x}}{{$y}}{{end}}", "07"},
      {R"({{"abc" | len}})", "3"},
      {R"({{"x" | printf "%s-%s" "y"}})", "y-x"},
      {"{{1 | print 2 | print 3}}", "32 1"},
      {R"({{(len "abcd")}} {{print (print (print 1))}})", "4 1"},
      {"{{(.nested).inner.x}} {{(index .nested \"inner\").x}}", "deep deep"},
      {"{{$m := .nested}}{{$m.inner.x}}", "deep"},
      {"{{print ($v := 4)}}{{$v}}", "44"},
      {"{{print len \"ab\" | len}}",
       "ERROR: template: hooks:1:8: executing \"hooks\" at <len>: wrong "
       "number of args for len: want 1 got 0"},
  });
}

// The table covers every value kind. Zero numbers, the empty string, empty lists and maps, nil and
// absent fields are false. "0" as a string and -1 are true.
TEST(TemplateTest, IfAndTruth) {
  struct {
    std::string value;
    bool want;
  } cases[] = {
      {"0", false},      {"1", true},      {"0.0", false},
      {"0.1", true},     {"\"\"", false},  {"\"0\"", true},
      {".nil", false},   {"true", true},   {"false", false},
      {".empty", false}, {".list", true},  {".emptymap", false},
      {".map", true},    {".zero", false}, {".missing", false},
      {"-1", true},
  };
  for (const auto& c : cases) {
    // Each value is put in the same if/else template, so only the truth of the value decides
    // between "T" and "F".
    EXPECT_EQ(Output("{{if " + c.value + "}}T{{else}}F{{end}}"),
              c.want ? "T" : "F")
        << c.value;
  }
  RunCases({
      {"{{if 1}}a{{end}}", "a"},
      {"{{if 0}}a{{end}}", ""},
      {"{{if 0}}a{{else if \"\"}}b{{else if .list}}c{{else}}d{{end}}", "c"},
      {"{{if 0}}a{{else if 0}}b{{else}}d{{end}}", "d"},
      {"{{if 1}}{{if 0}}x{{else}}y{{end}}{{end}}", "y"},
  });
}

// Maps are ranged in key order, as the result a1b2c3 shows. Ranging over an integer N yields 0 to
// N-1, and zero or a negative count takes the else branch. break and continue act on the innermost
// range only, and continue still works from inside a with. "range $i, $v = ..." assigns the outer
// variables, which keep the last pair afterwards (1 and y).
TEST(TemplateTest, RangeAndWith) {
  RunCases({
      {"{{range .list}}{{.}},{{end}}", "1,2,3,"},
      {"{{range $i, $v := .strs}}{{$i}}={{$v}} {{end}}", "0=x 1=y "},
      {"{{range $k, $v := .map}}{{$k}}{{$v}}{{end}}", "a1b2c3"},
      {"{{range $v := .map}}{{$v}}{{end}}", "123"},
      {"{{range .map}}{{.}}{{end}}", "123"},
      {"{{range 3}}{{.}}{{end}}", "012"},
      {"{{range $i := 3}}{{$i}}{{end}}", "012"},
      {"{{range -2}}x{{else}}none{{end}}", "none"},
      {"{{range .empty}}x{{else}}empty{{end}}", "empty"},
      {"{{range .emptymap}}x{{else}}empty{{end}}", "empty"},
      {"{{range 0}}x{{else}}none{{end}}", "none"},
      {"{{range .nil}}x{{else}}nil{{end}}", "nil"},
      {"{{range .list}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}", "1"},
      {"{{range .list}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", "13"},
      {"{{range 2}}{{range 3}}{{if eq . "
       "1}}{{break}}{{end}}{{.}}{{end}};{{end}}",
       "0;0;"},
      {"{{range 2}}{{with 1}}{{continue}}{{end}}x{{end}}", ""},
      {"{{$n := 0}}{{range .list}}{{$n = .}}{{end}}{{$n}}", "3"},
      {"{{$i := 9}}{{$v := 9}}{{range $i, $v = .strs}}{{end}}{{$i}}{{$v}}",
       "1y"},
      {"{{range 2}}{{$x := .}}{{$x}}{{end}}", "01"},
      {"{{range $i, $v := .list}}{{if $i}},{{end}}{{$v}}{{end}}", "1,2,3"},
      {"{{with .str}}{{.}}{{end}}", "hello"},
      {"{{with .empty}}x{{else}}y{{end}}", "y"},
      {"{{with .missing}}x{{else with .str}}{{.}}{{end}}", "hello"},
      {"{{with 0}}a{{else with \"\"}}b{{else}}c{{end}}", "c"},
      {"{{with .nested}}{{with .inner}}{{.x}}{{$.str}}{{end}}{{end}}",
       "deephello"},
  });
}

// and/or return the deciding argument itself, not a bool. eq with several arguments is true if the
// first equals any of the rest. len counts bytes, so "héllo" is 6. index on a string yields the
// byte value, 98 for "b".
TEST(TemplateTest, Functions) {
  RunCases({
      {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" 3}} {{or 0 \"\"}}|", "0 2 3 |"},
      // The arguments after the deciding one are never evaluated.
      {"{{and 0 (index 1 1)}} {{or 1 (index 1 1)}}", "0 1"},
      {"{{0 | and 1}} {{1 | and 1}} {{0 | or 0}}", "0 1 0"},
      {"{{not 0}} {{not 1}} {{not .list}} {{not nil}}",
       "true false false true"},
      {"{{eq 1 1}} {{eq 1 2 3 1}} {{eq \"a\" \"b\"}} {{eq .nil nil}} "
       "{{eq .nil 1}} {{eq 1.5 1.5}} {{eq true true}} {{eq 2 1 2 \"x\"}}",
       "true true false true false true true true"},
      {"{{ne 1 2}} {{ne \"a\" \"a\"}} {{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} "
       "{{ge 1.5 2.5}} {{lt -1 0}} {{gt 2 1}} {{ge 2 2}} {{le 3 2}}",
       "true false true true true false true true true false"},
      {"{{len \"h\u00e9llo\"}} {{len .list}} {{len .map}} {{len .empty}}",
       "6 3 3 0"},
      {"{{index .list 1}} {{index .map \"b\"}} {{index \"abc\" 1}} "
       "{{index .nested \"inner\" \"x\"}} {{index .map \"zz\"}} {{index "
       ".list}}",
       "2 2 98 deep <no value> [1 2 3]"},
      {"{{slice \"hello\" 1 3}} {{slice \"hello\" 2}} {{slice \"hello\" 5}}|"
       "{{slice .list 1}} {{slice .list 0 2 3}} {{slice .list}} {{slice .list "
       "3}}",
       "el llo |[2 3] [1 2] [1 2 3] []"},
      {"{{print 1 2 \"a\" \"b\" 3}}|{{print}}|{{print nil 1}}",
       "1 2ab3||<nil> 1"},
      {"{{println 1 \"a\"}}|{{println}}", "1 a\n|\n"},
      {R"({{printf "%s|%d|%v|%q|%x|%f|%t|%%|%5.2f|%x" "s" 42 .list "q\"" "hi" 1.5 true 3.14159 255}})",
       R"(s|42|[1 2 3]|"q\""|6869|1.500000|true|%| 3.14|ff)"},
      {R"({{printf "%d" "x"}} {{printf "%d"}} {{printf "%d" nil}} {{printf "%v" nil}} {{printf "a" 1}})",
       "%!d(string=x) %!d(MISSING) %!d(<nil>) <nil> a%!(EXTRA int=1)"},
      {R"({{printf "%v %d" .map .strs}})",
       "map[a:1 b:2 c:3] [%!d(string=x) %!d(string=y)]"},
      {R"({{html "<a href='x'>&\"</a>"}})",
       "&lt;a href=&#39;x&#39;&gt;&amp;&#34;&lt;/a&gt;"},
      {R"({{urlquery "a b&c=d/é~-_."}})", "a+b%26c%3Dd%2F%C3%A9~-_."},
      {R"({{js "a'b\"c\\d<e>f&g=h\ni\tj"}})",
       R"(a\u0027b\"c\\d\u003Ce\u003Ef\u0026g\u003Dh\ni\u0009j)"},
      {"{{js 1 2}}|{{html}}|{{urlquery 1 \"a b\"}}|{{js nil}}",
       "1 2||1a+b|\\u003Cnil\\u003E"},
  });
}

// Parse errors carry a line but no column.
TEST(TemplateTest, ParseErrors) {
  const Case cases[] = {
      {"{{", "unclosed action"},
      {"{{ 1 ", "unclosed action"},
      {"{{ 1 }", "unrecognized character in action: U+007D '}'"},
      {"a\n{{if 1}}", "template: hooks:2: unexpected EOF"},
      {"{{range .}}x{{else}}", "unexpected EOF"},
      {"{{end}}", "unexpected {{end}}"},
      {"{{else}}", "unexpected {{else}}"},
      {"{{nope 1}}", "function \"nope\" not defined"},
      {"{{define \"x\"}}{{end}}", "function \"define\" not defined"},
      {"{{$x}}", "undefined variable \"$x\""},
      {"{{$x = 1}}", "undefined variable \"$x\""},
      {"{{if true}}{{$x := 1}}{{end}}{{$x}}", "undefined variable \"$x\""},
      {"{{if true}}{{$x := 1}}{{else}}{{$x}}{{end}}",
       "undefined variable \"$x\""},
      {"{{range $v := .}}{{end}}{{$v}}", "undefined variable \"$v\""},
      {"{{range $v := .}}{{else}}{{$v}}{{end}}", "undefined variable \"$v\""},
      {"{{$x := $x}}", "undefined variable \"$x\""},
      {"{{}}", "missing value for command"},
      {"{{ }}", "missing value for command"},
      {"{{if}}{{end}}", "missing value for if"},
      {"{{range}}{{end}}", "missing value for range"},
      {"{{print ()}}", "missing value for parenthesized pipeline"},
      {"{{/* x", "unclosed comment"},
      {"{{/* x */ }}", "comment ends before closing delimiter"},
      {"{{\"abc}}", "unterminated quoted string"},
      {"{{\"a\nb\"}}", "unterminated quoted string"},
      {"{{`abc}}", "unterminated raw quoted string"},
      {"{{break}}", "{{break}} outside {{range}}"},
      {"{{if 1}}{{continue}}{{end}}", "{{continue}} outside {{range}}"},
      {"{{range .}}{{else}}{{break}}{{end}}", "{{break}} outside {{range}}"},
      {"{{range .}}{{break 1}}{{end}}", "unexpected \"1\" in break"},
      {"{{1x}}", "bad number syntax: \"1x\""},
      {"{{09}}", "bad number syntax: \"09\""},
      {"{{0x}}", "bad number syntax: \"0x\""},
      {"{{-}}", "bad number syntax: \"-\""},
      {"{{1e}}", "bad number syntax: \"1e\""},
      {"{{99999999999999999999}}", "number out of range: 99999999999999999999"},
      {"{{9223372036854775808}}", "number out of range: 9223372036854775808"},
      {"{{1e999}}", "number out of range: 1e999"},
      {"{{(1}}", "unclosed left paren"},
      {"{{1)}}", "unexpected right paren"},
      {"{{1 | 2}}", "non executable command in pipeline stage 2"},
      {"{{1 | (print)}}", "non executable command in pipeline stage 2"},
      {"{{1 |}}", "missing command after |"},
      {"{{| 1}}", "unexpected \"|\" in command"},
      {"{{print\"x\"}}", "unexpected \"\\\"x\\\"\" in operand"},
      {"{{range $a, $b, $c := .}}{{end}}", "too many declarations in range"},
      {"{{range $a, 1}}{{end}}", "range can only initialize variables"},
      {"{{if $a, $b := .}}{{end}}", "too many declarations in if"},
      {"{{if 1}}{{else}}{{else}}{{end}}", "expected {{end}}; found {{else}}"},
      {"{{range .}}{{else if 1}}{{end}}", "{{else if}} in {{range}}"},
      {"{{if 1}}{{else with 1}}{{end}}", "{{else with}} in {{if}}"},
      {"{{end 1}}", "unexpected \"1\" in end"},
      {"{{\"\\q\"}}", "bad escape in quoted string \"\\q\""},
      {"{{\"\\ud800\"}}", "bad escape in quoted string \"\\ud800\""},
      {"{{&}}", "unrecognized character in action: U+0026 '&'"},
      {"{{\"x\".y}}", "unexpected . after term \"\\\"x\\\"\""},
      {"{{$x := 1}}{{$x :}}", "expected :="},
      {"line1\nline2\n{{nope}}",
       "template: hooks:3: function \"nope\" not defined"},
      {"{{if 1}}\n\n{{end}}{{end}}", "template: hooks:3: unexpected {{end}}"},
  };
  // Entries without the "template: " prefix get "template: hooks:1: " added, so only cases on
  // other lines spell out the full message.
  for (const Case& c : cases) {
    // Every input must fail, so this path never executes a template that parsed.
    base::Result<std::string> r = RunTemplate(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    std::string want = c.want.starts_with("template: ")
                           ? c.want
                           : "template: hooks:1: " + c.want;
    EXPECT_EQ(r.error().message(), want) << c.input;
  }
}

// Execution errors carry line:column of the command that failed. Column 2 is the first character
// after "{{". The failing action is quoted and cut to 20 characters plus "...".
TEST(TemplateTest, ExecutionErrors) {
  const Case cases[] = {
      {R"({{index "abc" 5}})",
       R"(1:2: executing "hooks" at <index "abc" 5>: error calling index: index out of range: 5)"},
      {"\n  {{len 3}}",
       R"(2:4: executing "hooks" at <len 3>: error calling len: len of type int)"},
      {"{{nil}}", R"(1:2: executing "hooks" at <nil>: nil is not a command)"},
      {"{{1 2}}",
       R"(1:2: executing "hooks" at <1 2>: can't give argument to non-function 1)"},
      {"{{1 | .str}}",
       R"(1:6: executing "hooks" at <.str>: can't give argument to non-function .str)"},
      {R"({{eq 1 "a"}})",
       R"(1:2: executing "hooks" at <eq 1 "a">: error calling eq: incompatible types for comparison)"},
      {"{{eq 1 1.0}}",
       R"(1:2: executing "hooks" at <eq 1 1.0>: error calling eq: incompatible types for comparison)"},
      {"{{lt true false}}",
       R"(1:2: executing "hooks" at <lt true false>: error calling lt: invalid type for comparison)"},
      {"{{gt nil 1}}",
       R"(1:2: executing "hooks" at <gt nil 1>: error calling gt: invalid type for comparison)"},
      {"{{lt 1 1.5}}",
       R"(1:2: executing "hooks" at <lt 1 1.5>: error calling lt: incompatible types for comparison)"},
      {"{{eq 1}}",
       R"(1:2: executing "hooks" at <eq 1>: error calling eq: missing argument for comparison)"},
      {"{{eq .list .list}}",
       R"(1:2: executing "hooks" at <eq .list .list>: error calling eq: non-comparable type list)"},
      {"{{not}}",
       R"(1:2: executing "hooks" at <not>: wrong number of args for not: want 1 got 0)"},
      {"{{1 | not 2}}",
       R"(1:6: executing "hooks" at <not 2>: wrong number of args for not: want 1 got 2)"},
      {"{{index}}",
       R"(1:2: executing "hooks" at <index>: wrong number of args for index: want at least 1 got 0)"},
      {"{{and}}",
       R"(1:2: executing "hooks" at <and>: wrong number of args for and: want at least 1 got 0)"},
      {"{{printf}}",
       R"(1:2: executing "hooks" at <printf>: wrong number of args for printf: want at least 1 got 0)"},
      {"{{.str.x}}",
       R"(1:2: executing "hooks" at <.str.x>: can't evaluate field x in type string)"},
      {"{{$s := .list}}{{$s.x}}",
       R"(1:17: executing "hooks" at <$s.x>: can't evaluate field x in type list)"},
      {"{{range 1.5}}{{end}}",
       R"(1:8: executing "hooks" at <1.5>: range can't iterate over 1.5)"},
      {"{{range .str}}{{end}}",
       R"(1:8: executing "hooks" at <.str>: range can't iterate over hello)"},
      {"{{range $i, $v := 3}}{{end}}",
       R"(1:8: executing "hooks" at <$i, $v := 3>: can't use 3 to iterate over more than one variable)"},
      {"{{printf 1}}",
       R"(1:2: executing "hooks" at <printf 1>: error calling printf: format must be a string, not int)"},
      {R"({{slice "abc" 2 1}})",
       R"(1:2: executing "hooks" at <slice "abc" 2 1>: error calling slice: invalid slice index: 2 > 1)"},
      {R"({{slice "abc" 0 4}})",
       R"(1:2: executing "hooks" at <slice "abc" 0 4>: error calling slice: index out of range: 4)"},
      {R"({{slice "abc" 1 2 3}})",
       R"(1:2: executing "hooks" at <slice "abc" 1 2 3>: error calling slice: cannot 3-index slice a string)"},
      {"{{slice .list 0 1 2 3}}",
       R"(1:2: executing "hooks" at <slice .list 0 1 2 3>: error calling slice: too many slice indexes: 4)"},
      {"{{slice 1}}",
       R"(1:2: executing "hooks" at <slice 1>: error calling slice: can't slice item of type int)"},
      {"{{index .map 1}}",
       R"(1:2: executing "hooks" at <index .map 1>: error calling index: cannot index map with int; keys are strings)"},
      {"{{index nil 1}}",
       R"(1:2: executing "hooks" at <index nil 1>: error calling index: index of untyped nil)"},
      {"{{index 5 1}}",
       R"(1:2: executing "hooks" at <index 5 1>: error calling index: can't index item of type int)"},
      {R"({{index .list "a"}})",
       R"(1:2: executing "hooks" at <index .list "a">: error calling index: cannot index list with string)"},
      {"{{index .list -1}}",
       R"(1:2: executing "hooks" at <index .list -1>: error calling index: index out of range: -1)"},
      {"{{index .empty 0}}",
       R"(1:2: executing "hooks" at <index .empty 0>: error calling index: index out of range: 0)"},
      {"{{len nil}}",
       R"(1:2: executing "hooks" at <len nil>: error calling len: len of type nil)"},
      // Long actions are cut to 20 characters.
      {R"({{index "abcdefghijklmnopqrstuvwxyz" 99}})",
       R"(1:2: executing "hooks" at <index "abcdefghijklm...>: error calling index: index out of range: 99)"},
      // Errors inside parentheses point at the innermost command.
      {"{{print (print (len 1))}}",
       R"(1:16: executing "hooks" at <len 1>: error calling len: len of type int)"},
      {"{{if 1}}\n{{range 3}}{{if eq . 2}}{{index . 1}}{{end}}{{end}}{{end}}",
       R"(2:26: executing "hooks" at <index . 1>: error calling index: can't index item of type int)"},
  };
  // The expected text here omits only "template: hooks:", which this loop prepends to each case.
  for (const Case& c : cases) {
    base::Result<std::string> r = RunTemplate(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().message(), "template: hooks:" + c.want) << c.input;
  }
}

// Caller functions are declared with a minimum argument count, an optional variadic flag and a
// callback returning a Result.
TEST(TemplateTest, CallersFunctions) {
  TemplateFuncMap funcs;
  // With min_args 1 and no variadic flag, twice takes exactly one argument; the last check below
  // expects "want 1 got 2".
  funcs["twice"] = TemplateFunction{
      .min_args = 1,
      .call =
          [](std::span<const TemplateValue> a) -> base::Result<TemplateValue> {
        // An error returned by the callback is wrapped as "error calling twice: ..." with the
        // action's location.
        if (a[0].kind() != TemplateValue::Kind::kInt) {
          return base::Error::New("not an int");
        }
        return TemplateValue::Int(a[0].integer() * 2);
      }};
  // A caller's function hides the built-in one of the same name.
  funcs["len"] = TemplateFunction{
      .min_args = 0,
      .variadic = true,
      .call =
          [](std::span<const TemplateValue>) -> base::Result<TemplateValue> {
        return TemplateValue::String("mine");
      }};
  base::Result<Template> t =
      Template::Parse("t", "{{twice 4}} {{3 | twice}} {{len 1 2 3}}", funcs);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->name(), "t");
  // Execute with no data. The template never reads dot, so the empty data does not matter.
  base::Result<std::string> out = t->Execute();
  ASSERT_TRUE(out.ok()) << out.error().message();
  // "3 | twice" passes 3 as the last argument, giving 6.
  EXPECT_EQ(*out, "8 6 mine");

  t = Template::Parse("t", "{{twice \"x\"}}", funcs);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Execute().error().message(),
            "template: t:1:2: executing \"t\" at <twice \"x\">: error calling "
            "twice: not an int");
  t = Template::Parse("t", "{{twice 1 2}}", funcs);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Execute().error().message(),
            "template: t:1:2: executing \"t\" at <twice 1 2>: wrong number of "
            "args for twice: want 1 got 2");
}

// A Template can be copied and run many times. Variables start fresh on each run, so no run sees
// another run's $n.
TEST(TemplateTest, ExecuteIsRepeatable) {
  base::Result<Template> t =
      Template::Parse("t", "{{$n := 0}}{{range .}}{{$n = .}}{{end}}{{$n}}", {});
  ASSERT_TRUE(t.ok());
  Template copy = *t;
  EXPECT_EQ(*t->Execute(V::MakeList({V::Int(4), V::Int(5)})), "5");
  EXPECT_EQ(*copy.Execute(V::MakeList({V::Int(7)})), "7");
  // With no data, the range has nothing to visit, so $n stays at its initial 0.
  EXPECT_EQ(*t->Execute(), "0");
}

// Returns n copies of s back to back. Zero or a negative n gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// if, range, with and parentheses all share one depth count with a limit of 1000 levels. 999 ifs
// plus two parens make 1001 levels and are refused. The check happens while parsing, so the
// message has a line and no column.
TEST(TemplateTest, NestingBound) {
  const std::string refused =
      "template: hooks:1: nesting deeper than 1000 levels";
  struct {
    std::string input;
    bool ok;
  } cases[] = {
      {Repeat("{{if 1}}", 1000) + "x" + Repeat("{{end}}", 1000), true},
      {Repeat("{{if 1}}", 1001) + "x" + Repeat("{{end}}", 1001), false},
      {Repeat("{{range 1}}", 1001) + Repeat("{{end}}", 1001), false},
      {Repeat("{{with 1}}", 1001) + Repeat("{{end}}", 1001), false},
      {"{{print " + Repeat("(print ", 1000) + "1" + Repeat(")", 1000) + "}}",
       true},
      {"{{print " + Repeat("(print ", 1001) + "1" + Repeat(")", 1001) + "}}",
       false},
      {Repeat("{{if 1}}", 999) + "{{" + Repeat("(", 2) + "1))}}" +
           Repeat("{{end}}", 999),
       false},
      // Far past the bound: refused, not a stack overflow.
      {Repeat("{{if 1}}", 200000), false},
      {"{{" + Repeat("(", 200000), false},
  };
  for (const auto& c : cases) {
    base::Result<std::string> r = RunTemplate(c.input);
    // Only the first 40 characters go into failure messages, because the inputs run to hundreds of
    // kilobytes.
    std::string head = c.input.substr(0, 40);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << head << ": " << r.error().message();
      // The accepted inputs print either the "x" inside the ifs or the 1 from the innermost print.
      EXPECT_TRUE(*r == "x" || *r == "1") << head;
    } else {
      ASSERT_FALSE(r.ok()) << head;
      EXPECT_EQ(r.error().message(), refused) << head;
    }
  }
  // A long else-if chain is not nesting.
  std::string chain = "{{if 0}}";
  // Each else-if replaces the previous branch instead of nesting inside it, so 5000 of them stay
  // well under the depth limit.
  for (int i = 0; i < 5000; ++i) chain += "{{else if 0}}";
  chain += "{{else}}last{{end}}";
  EXPECT_EQ(Output(chain), "last");
}

TEST(TemplateTest, RangeCountBound) {
  // The count is checked before the range starts, at 10000000. The error points at the range's
  // pipeline, column 8.
  EXPECT_EQ(Output("{{range 10000001}}{{end}}"),
            "ERROR: template: hooks:1:8: executing \"hooks\" at <10000001>: "
            "range can't iterate over 10000001: more than 10000000 iterations");
  // A count of exactly 10000000 is accepted, and break stops it after the first iteration.
  EXPECT_EQ(Output("{{range 10000000}}{{.}}{{break}}{{end}}"), "0");
}

// 16384 × 4096 is exactly 67108864 bytes, so the second run fills the limit completely and
// succeeds. 16384 × 5000 is 81920000, so the first run fails at the $s action whose write passes
// the limit.
TEST(TemplateTest, OutputBound) {
  // 5000 copies of 16 KiB pass 64 MiB.
  base::Result<std::string> r = RunTemplate(
      "{{$s := printf \"%16384s\" \"\"}}{{range 5000}}{{$s}}{{end}}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "template: hooks:1:45: executing \"hooks\" at <$s>: output larger "
            "than 67108864 bytes");
  r = RunTemplate(
      "{{$s := printf \"%16384s\" \"\"}}{{range 4096}}{{$s}}{{end}}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->size(), kMaxTemplateOutput);
}

// The smaller bounds, lowered so that the tests stay fast.
TEST(TemplateTest, FunctionBytesAndStepBounds) {
  // Runs the parser and executor directly so the limits can be set far below their defaults. The
  // predicate accepts the same names the built-ins provide.
  auto run = [](std::string_view text, tmpl::ExecLimits limits) {
    auto tree = tmpl::ParseTree("hooks", text, [](std::string_view name) {
      return tmpl::IsLazyBuiltin(name) || tmpl::Builtins().contains(name);
    });
    EXPECT_TRUE(tree.ok());
    base::Result<std::string> r = tmpl::ExecuteTree(**tree, {}, {}, limits);
    return r.ok() ? *r : r.error().message();
  };
  // Doubling a string in a variable never reaches the output, yet counts.
  std::string doubling =
      "{{$s := \"ab\"}}{{range 30}}{{$s = print $s $s}}{{end}}{{len $s}}";
  // $s doubles from 2 bytes on each pass, and the total of all print results passes 1000 within a
  // few passes. That total is counted even though $s is never written out.
  EXPECT_EQ(run(doubling, {.function_bytes = 1000}),
            "template: hooks:1:33: executing \"hooks\" at <print $s $s>: "
            "function results larger than 1000 bytes in total");
  // Five results of 10 bytes total exactly 50, which the limit allows, so the limit is inclusive.
  EXPECT_EQ(run("{{range 5}}{{$s := print \"0123456789\"}}{{end}}",
                {.function_bytes = 50}),
            "");

  // Nested ranges that would run for hours stop at the step bound.
  EXPECT_EQ(run("{{range 10000000}}{{range 10000000}}{{end}}{{end}}",
                {.steps = 1000}),
            "template: hooks:1:26: executing \"hooks\" at <range 10000000>: "
            "execution takes more than 1000 steps");
  // Three iterations that each print dot take 11 steps: 11 passes and 10 fails. The failure text
  // is checked only up to its location.
  EXPECT_EQ(run("{{range 3}}{{.}}{{end}}", {.steps = 11}), "012");
  EXPECT_EQ(run("{{range 3}}{{.}}{{end}}", {.steps = 10}).substr(0, 20),
            "template: hooks:1:13");
}

// The test value has a space, "=" and a quote to show getenv returns it unchanged. An unset name,
// an empty name or a name with an embedded NUL all give an empty string. The data is empty, so
// "{{.}}" prints "<no value>", and only getenv is added: "env" is still undefined.
TEST(TemplateTest, HooksTemplateGetenv) {
  ASSERT_EQ(setenv("KESTRUM_TMPL_TEST", "v a=l\"ue", 1), 0);
  // The unset name is removed first, so the "[]" case does not depend on the environment the test
  // runs in.
  ASSERT_EQ(unsetenv("KESTRUM_TMPL_UNSET"), 0);
  struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"[{{getenv \"KESTRUM_TMPL_TEST\"}}]", "[v a=l\"ue]"},
      {"[{{getenv \"KESTRUM_TMPL_UNSET\"}}]", "[]"},
      {"[{{getenv \"\"}}]", "[]"},
      {"[{{getenv \"KESTRUM_TMPL_TEST\\x00\"}}]", "[]"},
      {"{{\"KESTRUM_TMPL_TEST\" | getenv | js}}", "v a\\u003Dl\\\"ue"},
      {"{{.}}", "<no value>"},
      {"{{getenv 1}}",
       "template: hooks:1:2: executing \"hooks\" at <getenv 1>: error calling "
       "getenv: the variable name must be a string, not int"},
      {"{{getenv}}",
       "template: hooks:1:2: executing \"hooks\" at <getenv>: wrong number of "
       "args for getenv: want 1 got 0"},
      {"{{getenv \"A\" \"B\"}}",
       "template: hooks:1:2: executing \"hooks\" at <getenv \"A\" \"B\">: "
       "wrong number of args for getenv: want 1 got 2"},
      {"{{getenv", "template: hooks:1: unclosed action"},
      {"{{env \"HOME\"}}", "template: hooks:1: function \"env\" not defined"},
  };
  for (const auto& c : cases) {
    // A failure is compared by its message alone, so the same want column holds outputs and
    // errors.
    base::Result<std::string> r = ExpandHooksTemplate(c.input);
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want) << c.input;
  }
  // Removing the test variable keeps it out of any later test in the same process.
  unsetenv("KESTRUM_TMPL_TEST");
}

}  // namespace
}  // namespace kestrum::lang
