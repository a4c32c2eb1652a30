// The form and XML payload decoders against their reference versions
// (decode_reference.h): same maps, same errors, same first fault, over a
// table of hand-picked inputs and a bounded set of mutations of the bench
// and fuzz inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "request/decode_reference.h"
#include "request/json.h"
#include "request/request.h"
#include "request/xml.h"

namespace kestrum::request {
namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, which the
// size check in Seeds reports for the bench body.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The bench body and every stored fuzz input of `corpus`.
std::vector<std::string> Seeds(const std::string& bench_file,
                               const std::string& corpus) {
  // The source tree: two folders above this file.
  const std::filesystem::path root =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  // The bench body goes first, so the size check below reads it through `seeds.front()`.
  std::vector<std::string> seeds = {ReadFile(root / "bench/data" / bench_file)};
  // A missing corpus or regressions folder is skipped, so the tests still run with only the bench
  // body.
  for (const std::string dir : {"fuzz/corpus/", "fuzz/regressions/"}) {
    std::filesystem::path folder = root / (dir + corpus);
    if (!std::filesystem::is_directory(folder)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.is_regular_file()) seeds.push_back(ReadFile(entry.path()));
    }
  }
  // Only the bench body is checked; corpus folders may be absent or hold short inputs.
  EXPECT_GT(seeds.front().size(), 1000u) << "bench data missing";
  return seeds;
}

// Deterministic mutations: bytes that matter to the decoders put in, bytes
// taken out, spans doubled, bytes changed, and cuts at any point.
class Mutator {
 public:
  // `alphabet` must not be empty: an insert picks a byte with `Next() % alphabet_.size()`.
  explicit Mutator(std::string alphabet) : alphabet_(std::move(alphabet)) {}

  // Makes 1 to 4 edits, each at a position from 0 to `s.size()` inclusive. For example, if `Next()
  // % 4` is 2, three edits follow, and each can see the string the previous edit left.
  std::string Mutate(std::string s) {
    int edits = 1 + static_cast<int>(Next() % 4);
    for (int i = 0; i < edits; ++i) {
      // `at` may equal the size, so an insert can append. The erase, doubling and change cases
      // skip that position, and a cut there leaves the string whole.
      size_t at = s.empty() ? 0 : Next() % (s.size() + 1);
      switch (Next() % 5) {
        case 0:
          s.insert(at, 1, alphabet_[Next() % alphabet_.size()]);
          break;
        case 1:
          // Erases 1 to 8 bytes; `std::string::erase` stops at the end if fewer remain.
          if (at < s.size()) s.erase(at, 1 + Next() % 8);
          break;
        case 2:
          // Doubles a span of up to 64 bytes in place; `substr` shortens the span when it runs
          // past the end.
          if (at < s.size()) s.insert(at, s.substr(at, 1 + Next() % 64));
          break;
        case 3:
          // Any byte value can appear here, including ones outside the alphabet.
          if (at < s.size()) s[at] = static_cast<char>(Next() & 0xFF);
          break;
        case 4:
          // Cuts the rest of the string, so truncated inputs are exercised at every depth.
          s.resize(at);
          break;
      }
    }
    return s;
  }

 private:
  // A xorshift step. A nonzero state never becomes zero, and the fixed seed makes every run of the
  // test see the same mutations. One Mutator is used across all seeds of a test, so the sequence
  // carries on from seed to seed.
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

  std::string alphabet_;
  uint32_t state_ = 2463534242u;
};

// A rendering of a query map that shows every value of every name.
std::string Show(const MultiMap& map) {
  // Brackets around names and `=`/`;` around each value keep the order and count of values
  // visible, so an empty value still shows as `=;`.
  std::string out;
  for (const auto& [name, values] : map) {
    out += "[" + name + "]";
    for (const std::string& v : values) out += "=" + v + ";";
  }
  return out;
}

void ExpectSameForm(const std::string& input) {
  // Both errors start unset; each decoder records its first fault there.
  base::Error want_first, got_first;
  MultiMap want = reference::ParseQueryString(input, &want_first);
  MultiMap got = ParseQueryString(input, &got_first);
  EXPECT_EQ(Show(got), Show(want)) << input;
  EXPECT_EQ(got_first.message(), want_first.message()) << input;
  // A fault already recorded is never replaced.
  base::Error kept = base::Error::New("earlier");
  ParseQueryString(input, &kept);
  EXPECT_EQ(kept.message(), "earlier");

  // The payload starts with an existing entry, so both decoders are compared on adding to a
  // payload, not only on filling an empty one.
  ValueMap previous = ValueMap::MakeSet();
  previous.Insert("previous", DynamicValue::Bool(true));
  ValueMap want_payload = previous;
  base::Error want_error = reference::ParseFormPayload(input, want_payload);
  // The decoder under test works on a `Request`, while the reference takes the body and map
  // directly.
  Request r;
  r.Body = input;
  r.Payload = previous;
  base::Error got_error = r.ParseFormPayload();
  EXPECT_EQ(got_error.message(), want_error.message()) << input;
  // The JSON rendering gives a readable difference; `==` then compares the maps themselves.
  EXPECT_EQ(RenderJSON(r.Payload), RenderJSON(want_payload)) << input;
  EXPECT_TRUE(r.Payload == want_payload) << input;
}

void ExpectSameXML(const std::string& input) {
  base::Result<ValueMap> want = reference::XMLToMap(input);
  Arena arena;
  // Runs the decoder once with no arena (heap memory) and once with an arena. Both results must
  // match the same reference result.
  for (Arena* in : {static_cast<Arena*>(nullptr), &arena}) {
    const char* where = in == nullptr ? "heap" : "arena";
    base::Result<ValueMap> got = XMLToMap(input, in);
    // ASSERT ends this call on a mismatch, so a failed result is never dereferenced below.
    ASSERT_EQ(got.ok(), want.ok()) << where << " " << input;
    if (want.ok()) {
      EXPECT_EQ(RenderJSON(*got), RenderJSON(*want)) << where << " " << input;
      EXPECT_TRUE(*got == *want) << where << " " << input;
    } else {
      EXPECT_EQ(got.error().message(), want.error().message())
          << where << " " << input;
    }
  }
}

TEST(DecodeDifferentialTest, FormTable) {
  // The string built with an explicit length of 7 keeps its embedded NUL byte, which a plain
  // literal would end at.
  const std::string cases[] = {
      "", "&", ";", "&&;;", "=", "==", "=v", "k=", "k", "a=1&a=2", "a=1;a=2&a",
      "a[]=1&a[]=2", "a[b]=c", "+=+", "a+b=c+d", "%zz", "%", "%4", "a=%",
      "a=%4", "%zz=1&b=%yy", "a=1&%g0=2&y=%", "b=1&a=%z", "a=1&", "a=1;",
      "&a=1", "a=%41%c3%A9%00%ff", "k%3Dd=e%26f%2b", "%26=%3B&%3B=%26",
      "a=1&a=%zz", "a=%zz&a=1", "a=1&a=2&a=%", "u=\xC3\xA9\xF0\x9F\x98\x80",
      "bad=\xFF\xFE", std::string("c=\x01\x1f\x7f\0x", 7), "a=b=c&d==",
      "x=%2", "x=%%41", "x=%4%41", "a;b&c", std::string(300, '&') + "z=1",
      "a=" + std::string(5000, '%') };
  for (const std::string& input : cases) ExpectSameForm(input);
}

TEST(DecodeDifferentialTest, FormMutations) {
  // Bytes that matter to query decoding: separators, `%` with hex digits, `+`, brackets, and some
  // control and non-ASCII bytes.
  Mutator mutator("&;=%+[]09afAFzZ \x01\x7f\xC3\xA9\xFF");
  for (const std::string& seed : Seeds("push_event.form", "query")) {
    ExpectSameForm(seed);
    // The 25 KB body gets fewer rounds than the short corpus inputs.
    int rounds = seed.size() > 4096 ? 60 : 400;
    // Stops mutating once any failure is recorded, so one fault is not reported hundreds of times.
    for (int i = 0; i < rounds && !HasFailure(); ++i) {
      ExpectSameForm(mutator.Mutate(seed));
    }
  }
}

TEST(DecodeDifferentialTest, XMLTable) {
  const std::string cases[] = {
      "", " \n", "only text", "<r/>", "<r></r>", "<r>1</r>",
      "<r a='1' b=\"2\"/>", "<r a='1'>t</r>", "<r>t<a/>u</r>",
      "<r><a/>t<b/>u</r>", "<r>t<!-- c -->u</r>", "<r><?p x?>t</r>",
      "<r><a>1</a><a>2</a><a>3</a><b/></r>", "<r><a x='1'/><a>2</a></r>",
      "<r><![CDATA[ <x> ]]>tail</r>", "<r>a<![CDATA[b]]>c</r>",
      "<p:r xmlns:p='u' p:a='1' a='2'><p:c>1</p:c><c>2</c></p:r>",
      "<:r :a='1'/>", "<r: a:='1'/>", "<r>&amp;&lt;&gt;&quot;&apos;&#65;&#x42;</r>",
      "<r>&bad;</r>", "<r a='&bad;'/>", "<r>a & b</r>", "<r>\x01</r>",
      "<r>\xFF</r>", "<r>&#1;</r>", "<r><a></r>", "<r><a>", "<r a='1' a='2'/>",
      "<r>1</r><<junk", "<r>1</r><r>2</r>", "<r/>\xFF<",
      "<?xml version='1.0'?><r/>", "<?xml version='1.1'?><r/>",
      "<?xml version='1.0' encoding='latin1'?><r/>",
      "\n  <?xml version='1.0'?>\n<r>1</r>", "stray\n\ntext<r>\n</x>",
      "\xEF\xBB\xBF<r>1</r>", "<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;</r>",
      "<!DOCTYPE r SYSTEM 'r.dtd'><r a='&amp;' b='&u;'>&lt;&v;</r>",
      "<!DOCTYPE r [<!ATTLIST r d CDATA 'def'>]><r/>",
      "<r>\t\r\n \b x \b\n</r>", "<r>  </r>", "<r><a/>  </r>",
      "<r>\xC3\xA9\xF0\x9F\x98\x80</r>",
      std::string(999, '<') + "",
      [] {
        // 1000 nested elements, each closed.
        std::string s;
        for (int i = 0; i < 1000; ++i) s += "<a>";
        for (int i = 0; i < 1000; ++i) s += "</a>";
        return s;
      }(),
      [] {
        // One level deeper than the case above, with 1001 nested elements.
        std::string s;
        for (int i = 0; i < 1001; ++i) s += "<a>";
        for (int i = 0; i < 1001; ++i) s += "</a>";
        return s;
      }(),
      [] {
        std::string s;
        // 999 elements with attributes and text, none of them closed.
        for (int i = 0; i < 999; ++i) s += "<a x='" + std::to_string(i) + "'>t";
        return s;
      }(),
  };
  for (const std::string& input : cases) ExpectSameXML(input);
}

TEST(DecodeDifferentialTest, XMLMutations) {
  // XML markup bytes, plus newline, tab and some control and non-ASCII bytes.
  Mutator mutator("<>/='\"&;:!?[]- \n\tax\x01\xC3\xA9\xFF");
  for (const std::string& seed : Seeds("push_event.xml", "xml")) {
    ExpectSameXML(seed);
    int rounds = seed.size() > 4096 ? 60 : 400;
    for (int i = 0; i < rounds && !HasFailure(); ++i) {
      ExpectSameXML(mutator.Mutate(seed));
    }
  }
}

}  // namespace
}  // namespace kestrum::request
