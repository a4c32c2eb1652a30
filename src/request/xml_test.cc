// Tests of the XML-to-map conversion.
#include "request/xml.h"

#include <gtest/gtest.h>

#include <string>

#include "request/json.h"

namespace kestrum::request {
namespace {

// Converts `body` and renders the map, or returns "error: <message>".
std::string Convert(std::string_view body) {
  base::Result<ValueMap> m = XMLToMap(body);
  if (!m.ok()) return "error: " + m.error().message();
  EXPECT_TRUE(m->is_set()) << body;
  return RenderJSON(*m);
}

struct Case {
  std::string input;
  std::string want;  // rendered map, or "error: <message>"
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(Convert(c.input), c.want) << c.input;
  }
}

TEST(XMLToMapTest, ElementValues) {
  RunCases({
      {"<r a='1'><i>x</i><i>y</i><e/></r>",
       R"({"r":{"-a":"1","e":"","i":["x","y"]}})"},
      {"<r>\n  5 \n</r>", R"({"r":"5"})"},
      {"<r/>", R"({"r":""})"},
      {"<r> \t\r\n </r>", R"({"r":""})"},
      // Text before the first child fills the plain slot, which then wins.
      {"<r>t<c>1</c></r>", R"({"r":"t"})"},
      // A child first: the text goes under #text beside it.
      {"<r><c>1</c>t</r>", R"({"r":{"#text":"t","c":"1"}})"},
      {"<r a='1'>t</r>", R"({"r":{"#text":"t","-a":"1"}})"},
      // A later chunk replaces an earlier one in the same place.
      {"<r a='1'>t<c/>u</r>", R"({"r":{"#text":"u","-a":"1","c":""}})"},
      {"<r>t<c/>u<d/>v</r>", R"({"r":"t"})"},
      // Comments and processing instructions end a chunk; CDATA is one.
      {"<r>a<!-- c -->b</r>", R"({"r":"b"})"},
      {"<r>a<?pi x?>b</r>", R"({"r":"b"})"},
      {"<r>a<![CDATA[ <x>&amp; ]]></r>", R"({"r":"\u003cx\u003e\u0026amp;"})"},
      {"<r>a<![CDATA[x]]>b</r>", R"({"r":"b"})"},
      {"<r>a<![CDATA[x]]>  </r>", R"({"r":"x"})"},
      // References do not split a chunk.
      {"<r> a&amp;b &#65;&#x42;\nc </r>", R"({"r":"a\u0026b AB\nc"})"},
      // Repeated siblings form a list in document order, even apart.
      {"<r><i>1</i><j/><i>2</i><i>3</i></r>",
       R"({"r":{"i":["1","2","3"],"j":""}})"},
      {"<r><i><k>1</k></i><i>2</i></r>", R"({"r":{"i":[{"k":"1"},"2"]}})"},
      {"<r><i><i>1</i></i></r>", R"({"r":{"i":{"i":"1"}}})"},
      // Values are never converted.
      {"<r n='1.0'><b>true</b><m>10</m></r>",
       R"({"r":{"-n":"1.0","b":"true","m":"10"}})"},
      // Attribute values keep their spaces and decode references.
      {"<r a=' x &lt; y &quot;q&quot; '/>",
       R"({"r":{"-a":" x \u003c y \"q\" "}})"},
      {"<r>\xC3\xA9\xE2\x80\xA8</r>", "{\"r\":\"\xC3\xA9\\u2028\"}"},
  });
}

TEST(XMLToMapTest, Names) {
  RunCases({
      {"<p:r xmlns:p='u'><p:c>1</p:c></p:r>", R"({"r":{"-p":"u","c":"1"}})"},
      {"<r xmlns='u' xmlns:q='v'><q:c q:a='1'/></r>",
       R"({"r":{"-q":"v","-xmlns":"u","c":{"-a":"1"}}})"},
      // The later of two attributes with the same local name wins.
      {"<r a:x='1' b:x='2'/>", R"({"r":{"-x":"2"}})"},
      {"<r b:x='2' a:x='1'/>", R"({"r":{"-x":"1"}})"},
      // Prefixed and plain siblings share the local name.
      {"<r><a:i>1</a:i><i>2</i></r>", R"({"r":{"i":["1","2"]}})"},
      // Only a non-empty prefix before a non-empty rest is dropped.
      {"<a:b:c/>", R"({"b:c":""})"},
      {"<:r/>", R"({":r":""})"},
      {"<r:/>", R"({"r:":""})"},
  });
}

TEST(XMLToMapTest, Prolog) {
  RunCases({
      {"<?xml version=\"1.0\"?><r>1</r>", R"({"r":"1"})"},
      {"<?xml version='1.0' encoding='utf-8' standalone='yes'?><r>1</r>",
       R"({"r":"1"})"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->\n<?pi?>\n"
       "<!DOCTYPE r [<!ELEMENT r (#PCDATA)> <!-- ']>' -->]>\n<r>1</r>",
       R"({"r":"1"})"},
      // White space and stray text before the root are skipped.
      {"\n  <?xml version='1.0'?>\n<r>1</r>", R"({"r":"1"})"},
      {"stray text <r>1</r>", R"({"r":"1"})"},
      {"\xEF\xBB\xBF<?xml version='1.0'?><r>1</r>", R"({"r":"1"})"},
      {"<!-- a -->stray & text<!-- b --><r>1</r>", R"({"r":"1"})"},
      {"<!DOCTYPE r [<!-- ']>' --><?p ]>?>]> stray <r>1</r>", R"({"r":"1"})"},
      // Defaults declared in a DTD are not attributes of the document.
      {"<!DOCTYPE r [<!ATTLIST r d CDATA 'def'>]><r/>", R"({"r":""})"},
      {"<!DOCTYPE r SYSTEM 'r.dtd'><r a='&amp;'>&lt;</r>",
       R"({"r":{"#text":"\u003c","-a":"\u0026"}})"},
  });
}

TEST(XMLToMapTest, StopsAtTheRootsEnd) {
  RunCases({
      {"<r>1</r><<junk & &bad; </x>", R"({"r":"1"})"},
      {"<r/>\xFF<", R"({"r":""})"},
      {"<r>1</r><r>2</r>", R"({"r":"1"})"},
      {"<r>1</r>", R"({"r":"1"})"},
  });
}

TEST(XMLToMapTest, Errors) {
  RunCases({
      {"", "error: EOF"},
      {" \n\t ", "error: EOF"},
      {"<?xml version='1.0'?><!-- c -->", "error: EOF"},
      {"only text", "error: EOF"},
      {"<r>\n<a>\n</r>", "error: XML syntax error on line 3: mismatched tag"},
      {"<r><a>", "error: XML syntax error on line 1: unexpected EOF"},
      {"<r a='1' a='2'/>",
       "error: XML syntax error on line 1: duplicate attribute"},
      {"<r>\x01</r>",
       "error: XML syntax error on line 1: not well-formed (invalid token)"},
      {"<r>\xFF</r>",
       "error: XML syntax error on line 1: not well-formed (invalid token)"},
      {"<r>&#1;</r>",
       "error: XML syntax error on line 1: reference to invalid character "
       "number"},
      {"<r>a & b</r>",
       "error: XML syntax error on line 1: not well-formed (invalid token)"},
      // Line numbers still count the lines of skipped stray text.
      {"stray\n\ntext<r>\n</x>",
       "error: XML syntax error on line 4: mismatched tag"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>",
       "error: XML syntax error on line 1: unsupported encoding "
       "\"ISO-8859-1\"; only UTF-8 is supported"},
      {"\n<?xml version='1.0' encoding='UTF-16'?><r/>",
       "error: XML syntax error on line 1: unsupported encoding \"UTF-16\"; "
       "only UTF-8 is supported"},
      {"<?xml version=\"1.1\"?><r/>",
       "error: XML syntax error on line 1: unsupported version \"1.1\"; only "
       "version 1.0 is supported"},
      // Entity references other than the predefined ones and character
      // references fail, and so does declaring an entity.
      {"<r>&x;</r>", "error: XML syntax error on line 1: undefined entity"},
      {"<r a='&x;'/>", "error: XML syntax error on line 1: undefined entity"},
      {"<!DOCTYPE r [\n<!ENTITY x \"y\">]><r>a</r>",
       "error: XML syntax error on line 2: entity declarations are not "
       "supported (entity \"x\")"},
      {"<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>",
       "error: XML syntax error on line 1: entity declarations are not "
       "supported (entity \"x\")"},
      {"<!DOCTYPE r [<!ENTITY % p \"<!ENTITY y 'z'>\"> %p;]><r/>",
       "error: XML syntax error on line 1: entity declarations are not "
       "supported (entity \"p\")"},
      // An unread external subset does not excuse undefined entities.
      {"<!DOCTYPE r SYSTEM 'r.dtd'>\n<r>&x;</r>",
       "error: XML syntax error on line 2: undefined entity &x;"},
      {"<!DOCTYPE r SYSTEM 'r.dtd'>\n<r><c a='1 &x; 2'/></r>",
       "error: XML syntax error on line 2: undefined entity &x;"},
  });
}

TEST(XMLToMapTest, BillionLaughsIsRefused) {
  std::string body =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n"
      "<!ENTITY lol \"lol\">\n";
  for (int i = 1; i < 10; ++i) {
    body += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) {
      body += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
    }
    body += "\">\n";
  }
  body += "]>\n<lolz>&lol9;</lolz>";
  EXPECT_EQ(Convert(body),
            "error: XML syntax error on line 3: entity declarations are not "
            "supported (entity \"lol\")");
}

TEST(XMLToMapTest, NestingDepth) {
  auto nested = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "<a>";
    s += "x";
    for (size_t i = 0; i < depth; ++i) s += "</a>";
    return s;
  };
  // The deepest accepted document converts, renders and is destroyed.
  {
    base::Result<ValueMap> m = XMLToMap(nested(kMaxXMLDepth));
    ASSERT_TRUE(m.ok()) << m.error().message();
    std::string want;
    for (size_t i = 0; i < kMaxXMLDepth - 1; ++i) want += "{\"a\":";
    want += "{\"a\":\"x\"}";
    want += std::string(kMaxXMLDepth - 1, '}');
    EXPECT_EQ(RenderJSON(*m), want);
  }
  EXPECT_EQ(Convert(nested(kMaxXMLDepth + 1)),
            "error: XML syntax error on line 1: exceeded maximum nesting depth "
            "of 1000");
  std::string open_only;
  for (int i = 0; i < 100000; ++i) open_only += "<a>";
  EXPECT_EQ(Convert(open_only),
            "error: XML syntax error on line 1: exceeded maximum nesting depth "
            "of 1000");
}

}  // namespace
}  // namespace kestrum::request
