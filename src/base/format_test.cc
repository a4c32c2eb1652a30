// Tests of the printf-style formatter.
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kestrum::base {
namespace {

// A record that prints itself, like the argument records of the hooks.
struct Point {
  static constexpr std::string_view kTypeName = "hook.Point";
  int x;
  int y;
  void FormatTo(std::string& out, const FormatSpec& fspec) const {
    if (fspec.plus) {
      // AppendTo hands a record the spec unchanged, before it strips '+' and '#' under %v, so
      // fspec.plus is still set here for %+v and the record can choose the {Field:value} form.
      AppendFormat(out, "{X:%d Y:%d}", x, y);
    } else {
      // The nested AppendFormat appends to the caller's `out`, so a record printed mid-format
      // lands in place: "at %+v." gives "at {X:1 Y:2}.".
      AppendFormat(out, "{%d %d}", x, y);
    }
  }
};

// A record without a type name.
struct Anonymous {
  // Without a kTypeName, %T of this record prints "record". FormatTo ignores the spec, so width
  // and flags have no effect on its output.
  void FormatTo(std::string& out, const FormatSpec&) const { out += "anon"; }
};

// `got` is computed when the case list is built, so every call under test runs before any
// comparison. `what` labels the failure.
struct Case {
  const char* what;
  std::string got;
  std::string want;
};

// EXPECT_EQ keeps going after a mismatch, so one run reports every failing case in the table, not
// just the first.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(FormatTest, TextVerbs) {
  // The second item holds a space, so %v's "[a b c]" cannot show where items split, while %q's
  // ["a" "b c"] can.
  const std::vector<std::string> list = {"a", "b c"};
  const std::vector<std::string> empty;
  Check({
      {"%s", Format("%s", "hi"), "hi"},
      {"%v", Format("%v", std::string("hi")), "hi"},
      {"%5s", Format("%5s|", "ab"), "   ab|"},
      {"%-5s", Format("%-5s|", "ab"), "ab   |"},
      {"%05s", Format("%05s", "ab"), "000ab"},
      {"width counts runes", Format("%4s|", "hé"), "  hé|"},
      {"precision counts runes", Format("%.2s", "héllo"), "hé"},
      {"%q", Format("%q", "a\"b\\c\n"), R"("a\"b\\c\n")"},
      {"%q controls", Format("%q", "\a\b\f\r\t\v"), R"("\a\b\f\r\t\v")"},
      {"%q bytes", Format("%q", std::string("\x00\x1f\x7f", 3)),
       R"("\x00\x1f\x7f")"},
      {"%q invalid UTF-8", Format("%q", "a\xff\xc3"), R"("a\xff\xc3")"},
      {"%q printable Unicode", Format("%q", "héllo 中 😀"), "\"héllo 中 😀\""},
      {"%q soft hyphen", Format("%q", "\u00ad"), R"("\u00ad")"},
      {"%q no-break space", Format("%q", "\u00a0"), R"("\u00a0")"},
      {"%q line separator", Format("%q", "\u2028"), R"("\u2028")"},
      {"%q unassigned plane", Format("%q", "\U0010ffff"), R"("\U0010ffff")"},
      {"%q of U+FFFD itself", Format("%q", "\ufffd"), "\"\ufffd\""},
      {"%+q", Format("%+q", "é"), R"("\u00e9")"},
      {"%#q", Format("%#q", "a\"b"), "`a\"b`"},
      {"%#q needs quotes", Format("%#q", "a`b"), R"("a`b")"},
      {"%#v", Format("%#v", "x\ty"), R"("x\ty")"},
      {"%x", Format("%x", "hi"), "6869"},
      {"%X", Format("%X", "\xff"), "FF"},
      {"% x", Format("% x", "hi"), "68 69"},
      {"%# x", Format("%# x", "hi"), "0x68 0x69"},
      {"%v list", Format("%v", list), "[a b c]"},
      {"%s list", Format("%s", list), "[a b c]"},
      {"%q list", Format("%q", list), R"(["a" "b c"])"},
      {"%#v list", Format("%#v", list), R"([]string{"a", "b c"})"},
      {"empty list", Format("%v %q", empty, empty), "[] []"},
      {"Quote", Quote("say \"hi\"\n\xfe"), R"("say \"hi\"\n\xfe")"},
  });
}

// Zero padding leaves room for a sign: %03d of -5 gets 3-1=2 digits "05", then '-'. %+v drops the
// '+', which under %v asks for field names. %#v of an unsigned prints hex with 0x and of a signed
// plain decimal. uint8_t is unsigned char, not char, so it takes the integer constructor.
TEST(FormatTest, IntegerVerbs) {
  // Its magnitude does not fit in int64; the printer negates through uint64 (~u + 1) to print it
  // whole.
  const int64_t min = std::numeric_limits<int64_t>::min();
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  Check({
      {"%d", Format("%d", 42), "42"},
      {"%v", Format("%v", -7), "-7"},
      {"%03d of 0", Format("%03d", 0), "000"},
      {"%03d of -5", Format("%03d", -5), "-05"},
      {"%03d too wide", Format("%03d", 12345), "12345"},
      {"%3d", Format("%3d|", 5), "  5|"},
      {"%-3d", Format("%-3d|", 5), "5  |"},
      {"%-03d pads right with spaces", Format("%-03d|", 5), "5  |"},
      {"%+d", Format("%+d %+d", 5, -5), "+5 -5"},
      {"% d", Format("% d", 5), " 5"},
      {"%+v has no sign", Format("%+v", 5), "5"},
      {"%.3d", Format("%.3d", 7), "007"},
      {"%.0d of 0", Format("[%.0d]", 0), "[]"},
      {"%x", Format("%x %X", 255, 255), "ff FF"},
      {"%#x", Format("%#x", 255), "0xff"},
      {"%x negative", Format("%x", -255), "-ff"},
      {"%o %#o %O", Format("%o %#o %O", 8, 8, 8), "10 010 0o10"},
      {"%b", Format("%b", 5), "101"},
      {"%c", Format("%c%c", 72, 0x4E2D), "H中"},
      {"%q rune", Format("%q %q", int{'x'}, int{'\n'}), R"('x' '\n')"},
      {"%U", Format("%U %#U", 0x1F600, 65), "U+1F600 U+0041 'A'"},
      {"int64 min", Format("%d", min), "-9223372036854775808"},
      {"uint64 max", Format("%d", max), "18446744073709551615"},
      {"unsigned char is a number", Format("%d", uint8_t{200}), "200"},
      {"%#v unsigned", Format("%#v %#v", 5u, 5), "0x5 5"},
      {"%s of int", Format("%s", 5), "%!s(int=5)"},
  });
}

// %v prints the shortest text that reads back, hence 0.30000000000000004. %.1f rounds the stored
// binary value: 0.25 is exact and ties to even, giving 0.2, while 0.35 is stored just below,
// giving 0.3. In %06.2f of -1.5 the zero goes after the sign: "-1.50" is 5 wide, so one '0' gives
// "-01.50".
TEST(FormatTest, FloatAndBoolVerbs) {
  const double inf = std::numeric_limits<double>::infinity();
  Check({
      {"%v 1.5", Format("%v", 1.5), "1.5"},
      {"%v 1e21", Format("%v", 1e21), "1e+21"},
      {"%v 1e20", Format("%v", 1e20), "100000000000000000000"},
      {"%v 0.0001", Format("%v", 0.0001), "0.0001"},
      {"%v 1e-05", Format("%v", 0.00001), "1e-05"},
      {"%v shortest", Format("%v", 0.1 + 0.2), "0.30000000000000004"},
      {"%v -0", Format("%v", -0.0), "-0"},
      {"%v specials", Format("%v %v %v", std::nan(""), inf, -inf),
       "NaN +Inf -Inf"},
      {"%f", Format("%f", 1.5), "1.500000"},
      {"%.1f tie to even", Format("%.1f", 0.25), "0.2"},
      {"%.1f below tie", Format("%.1f", 0.35), "0.3"},
      {"%.0f", Format("%.0f %.0f %.0f", 2.5, 3.5, -0.5), "2 4 -0"},
      {"%6.2f", Format("%6.2f|", 3.14159), "  3.14|"},
      {"%06.2f", Format("%06.2f", -1.5), "-01.50"},
      {"%+.1f", Format("%+.1f", 2.0), "+2.0"},
      {"%05v of Inf pads with spaces", Format("%05v", inf), " +Inf"},
      {"%e", Format("%e", 1234.5678), "1.234568e+03"},
      {"%.3g", Format("%.3g", 1234.5678), "1.23e+03"},
      {"%d of float", Format("%d", 1.5), "%!d(float64=1.5)"},
      {"%t", Format("%t %v", true, false), "true false"},
      {"%d of bool", Format("%d", true), "%!d(bool=true)"},
  });
}

// A default-constructed Error is ok(), so %v and %s print "<nil>". Other verbs print "%!d(<nil>)"
// with no "type=" part, since TypeName returns "<nil>".
TEST(FormatTest, ErrorsAndRecords) {
  const Error boom = Error::New("boom");
  const Error none;
  const Point p{1, 2};
  Check({
      {"%v error", Format("%v", boom), "boom"},
      {"%s %+v error", Format("%s %+v", boom, boom), "boom boom"},
      {"%q error", Format("%q", boom), R"("boom")"},
      {"%v no error", Format("%v %s %+v", none, none, none),
       "<nil> <nil> <nil>"},
      {"%d no error", Format("%d", none), "%!d(<nil>)"},
      {"%d error", Format("%d", boom), "%!d(error=boom)"},
      {"%v record", Format("%v", p), "{1 2}"},
      {"%+v record", Format("%+v", p), "{X:1 Y:2}"},
      {"record in text", Format("at %+v.", p), "at {X:1 Y:2}."},
  });
}

// %T reads only the argument's kind, never its contents, so an empty list still prints "[]string".
TEST(FormatTest, TypeNames) {
  const std::vector<std::string> list;
  Check({
      {"text", Format("%T", "x"), "string"},
      {"int", Format("%T", 5), "int"},
      {"uint", Format("%T", 5u), "uint"},
      {"bool", Format("%T", true), "bool"},
      {"double", Format("%T", 1.5), "float64"},
      {"error", Format("%T", Error::New("e")), "error"},
      {"no error", Format("%T", Error()), "<nil>"},
      {"list", Format("%T", list), "[]string"},
      {"record", Format("%T", Point{0, 0}), "hook.Point"},
      {"anonymous record", Format("%T", Anonymous{}), "record"},
  });
}

// A nil error among extras prints bare "<nil>" with no "type=". A width over kMaxNumber
// (1,000,000) is refused: the test expects NOVERB and the argument then counts as extra. A
// non-integer * width gives BADWIDTH, and the next argument still feeds %d.
TEST(FormatTest, ArgumentErrors) {
  Check({
      {"%%", Format("100%%"), "100%"},
      {"%% takes no argument", Format("%d%%", 50), "50%"},
      {"missing", Format("%s %d", "a"), "a %!d(MISSING)"},
      {"missing keeps verb", Format("%q"), "%!q(MISSING)"},
      {"extra", Format("x", "y"), "x%!(EXTRA string=y)"},
      {"extras", Format("", "a", 1, Error()),
       "%!(EXTRA string=a, int=1, <nil>)"},
      {"bad verb", Format("%z", 5), "%!z(int=5)"},
      {"no verb", Format("a%"), "a%!(NOVERB)"},
      {"no verb after flags", Format("%-"), "%!(NOVERB)"},
      {"* width", Format("%*d|%-*d|", 4, 7, 3, 8), "   7|8  |"},
      {"* precision", Format("%.*f", 2, 3.14159), "3.14"},
      {"bad * width", Format("%*d", "x", 1), "%!(BADWIDTH)1"},
      {"index", Format("%[2]s %[1]s", "a", "b"), "b a"},
      {"index reuse", Format("%[1]s %[1]s", "x"), "x x"},
      {"bad index", Format("%[3]s", "a"), "%!s(BADINDEX)"},
      {"huge width", Format("%99999999999d", 1), "%!(NOVERB)%!(EXTRA int=1)"},
  });
}

// With no arguments AppendFormat takes the nullptr path. Both calls keep what `out` already holds.
TEST(FormatTest, AppendFormatAppends) {
  std::string out = "id=";
  AppendFormat(out, "%03d", 7);
  AppendFormat(out, "!");
  EXPECT_EQ(out, "id=007!");
}

// A space goes only between two neighbours that are both non-texts. An error counts as a non-text,
// so "e 5" is spaced but "failed: e" is not. Sprint() still builds an array through its trailing
// FormatArg(""), passing count 0.
TEST(SprintTest, JoinsLikePrint) {
  Check({
      {"texts touch", Sprint("a", "b"), "ab"},
      {"numbers spaced", Sprint(1, 2), "1 2"},
      {"mixed", Sprint("a", 1, 2, "b", true), "a1 2btrue"},
      {"text then error", Sprint("failed: ", Error::New("e")), "failed: e"},
      {"error then number", Sprint(Error::New("e"), 5), "e 5"},
      {"no error", Sprint(Error(), Error()), "<nil> <nil>"},
      {"nothing", Sprint(), ""},
  });
}

// Sprintln always adds its own "\n", even after an argument that ends in one.
TEST(SprintTest, JoinsLikePrintln) {
  Check({
      {"spaces and line end", Sprintln("a", 1, "b"), "a 1 b\n"},
      {"line end kept", Sprintln("done\n"), "done\n\n"},
      {"nothing", Sprintln(), "\n"},
  });
}

// A lone 0x9B, or a valid UTF-8 C1 control, is escaped because terminals may take it as CSI.
// "\xc2\n" is a sequence cut short, which stays as it is while the line feed is escaped. In the
// last case the escaped line feed keeps the forged "[kestrum]" on the first line.
TEST(EscapeControlsTest, Table) {
  struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"plain text", "plain text"},
      {"\n", R"(\x0a)"},
      {"\r\n", R"(\x0d\x0a)"},
      {"a\tb", R"(a\x09b)"},
      {"\x1b[31mred", R"(\x1b[31mred)"},
      {std::string("\x00\x01\x1f", 3), R"(\x00\x01\x1f)"},
      {"\x7f", R"(\x7f)"},
      {"x\u009b2J", R"(x\u009b2J)"},  // C1 CSI in UTF-8
      {"\u0080\u009f", R"(\u0080\u009f)"},
      {"\u00a0é中😀", "\u00a0é中😀"},  // printable beyond the C1 range
      {R"(back\slash \x41)", R"(back\slash \x41)"},
      {"\x9b[2J", R"(\x9b[2J)"},  // a lone C1 byte: CSI to 8-bit terminals
      {"\xff\xfe\xc3", "\xff\xfe\xc3"},  // other invalid bytes stay
      {"\xc2\n", "\xc2\\x0a"},  // a cut sequence stays, the control goes
      {"[kestrum] x\n[kestrum] 2026/12/15 10:00:00 forged",
       R"([kestrum] x\x0a[kestrum] 2026/12/15 10:00:00 forged)"},
  };
  for (const auto& c : cases) {
    // Quote as the failure message makes control characters in the input visible.
    EXPECT_EQ(EscapeControls(c.input), c.want) << Quote(c.input);
    // Escaping twice changes nothing more: no escape holds a control.
    EXPECT_EQ(EscapeControls(c.want), c.want) << Quote(c.input);
    // The "kept|" prefix checks that AppendEscapedControls only appends and leaves earlier text
    // alone.
    std::string out = "kept|";
    AppendEscapedControls(out, c.input);
    EXPECT_EQ(out, "kept|" + c.want) << Quote(c.input);
  }
}

// Only argument output is escaped; the format's own tab and line feed stay. The width is met
// before escaping: "\n" counts as 1 rune, so %-4s adds 3 spaces, and it then grows to \x0a. %#q
// may keep a raw tab inside back quotes, which the log escape then turns into \x09. %q's output
// already has only backslash escapes, so escaping changes nothing.
TEST(FormatEscapedTest, EscapesWhatArgumentsPrintNotTheFormat) {
  // %s prints these controls raw before the log escape turns them into \x0a and \x1b; %q escapes
  // them itself as \n and \x1b.
  const std::vector<std::string> list = {"A=1\n", "B=\x1b"};
  const Error err = Error::New("bad\nvalue");
  const std::string line = "a\nb";
  Check({
      {"format kept", FormatEscaped("[%s]\t%s\n", "id\r", "x\ty"),
       "[id\\x0d]\tx\\x09y\n"},
      {"%v %q", FormatEscaped("%v %q", line, line), R"(a\x0ab "a\nb")"},
      {"%q as quoted", FormatEscaped("%q %+q", "é\x1b\u009b", "é"),
       R"("é\x1b\u009b" "\u00e9")"},
      {"%q as plain Format", FormatEscaped("%q", "\\\r"), Format("%q", "\\\r")},
      // Back quotes keep a tab as it is; the log does not.
      {"%#q", FormatEscaped("%#q", "a\tb"), R"(`a\x09b`)"},
      {"error", FormatEscaped("%v|%+v|%s", err, err, err),
       R"(bad\x0avalue|bad\x0avalue|bad\x0avalue)"},
      {"list", FormatEscaped("%s %q", list, list),
       R"([A=1\x0a B=\x1b] ["A=1\n" "B=\x1b"])"},
      {"padding", FormatEscaped("%-4s|", "\n"), R"(\x0a   |)"},
      {"record", FormatEscaped("%v", Anonymous{}), "anon"},
      {"bad verb", FormatEscaped("%d", "\n"), R"(%!d(string=\x0a))"},
      {"extra", FormatEscaped("x", "\n"), R"(x%!(EXTRA string=\x0a))"},
      {"raw", FormatEscaped("%s|%s", RawText("1\n2"), "1\n2"), "1\n2|1\\x0a2"},
      {"raw type", FormatEscaped("%T", RawText("x")), "string"},
      {"Sprint", SprintEscaped("a\n", 1, RawText("b\n")), "a\\x0a1b\n"},
      {"Sprintln", SprintlnEscaped("a\n", RawText("b\n")), "a\\x0a b\n\n"},
      {"plain Format untouched", Format("%s", "a\nb"), "a\nb"},
  });
  // The escape covers only what this call appends, so the existing "<" is not examined.
  std::string out = "<";
  AppendFormatEscaped(out, "%s>", "\x1b");
  EXPECT_EQ(out, R"(<\x1b>)");
}

}  // namespace
}  // namespace kestrum::base
