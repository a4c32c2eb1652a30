// The payload decoders for forms and XML as they were before their fast
// paths: the reference that the differential tests hold the production
// decoders to. Only tests and fuzz targets include this.
#ifndef KESTRUM_REQUEST_DECODE_REFERENCE_H_
#define KESTRUM_REQUEST_DECODE_REFERENCE_H_

#include <expat.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/result.h"
#include "base/strings.h"
#include "request/request.h"
#include "request/value.h"
#include "request/xml.h"

namespace kestrum::request::reference {

inline size_t PercentDecode(std::string_view in, bool plus_is_space,
                     std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+' && plus_is_space) {
      out->push_back(' ');
    } else if (c != '%') {
      out->push_back(c);
    } else {
      int hi = i + 1 < in.size() ? base::HexDigitValue(in[i + 1]) : -1;
      int lo = i + 2 < in.size() ? base::HexDigitValue(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) return i;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return std::string_view::npos;
}


// A map holding the first value of every name that has one.
inline ValueMap FirstValues(const MultiMap& values) {
  ValueMap map = ValueMap::MakeSet();
  for (const auto& [name, list] : values) {
    if (!list.empty()) map.Insert(name, DynamicValue::String(list.front()));
  }
  return map;
}

// Percent-decodes `s` with "+" read as a space. A "%" not followed by two
// hex digits fails, naming the escape.
inline base::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  if (size_t bad = PercentDecode(s, true, &out);
      bad != std::string_view::npos) {
    return base::Error::New(
        base::Format("invalid URL escape %q", s.substr(bad, 3)));
  }
  return out;
}


inline MultiMap ParseQueryString(std::string_view raw, base::Error* first_error) {
  MultiMap result;
  while (!raw.empty()) {
    size_t end = raw.find_first_of("&;");
    std::string_view pair = raw.substr(0, end);
    raw.remove_prefix(end == std::string_view::npos ? raw.size() : end + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    base::Result<std::string> k = Unescape(key);
    base::Result<std::string> v =
        k.ok() ? Unescape(value) : base::Result<std::string>(k.error());
    if (!v.ok()) {
      if (first_error != nullptr && first_error->ok()) *first_error = v.error();
      continue;
    }
    result[std::move(*k)].push_back(std::move(*v));
  }
  return result;
}

// Request::ParseFormPayload as it stood, on a given payload.
inline base::Error ParseFormPayload(const std::string& body, ValueMap& payload) {
  base::Error error;
  MultiMap values = ParseQueryString(body, &error);
  // All or nothing: one bad escape keeps every pair out of the payload.
  if (!error.ok()) {
    return base::Error::New(
        base::Format("error parsing form payload %+v", error));
  }
  payload = FirstValues(values);
  return {};
}

namespace xml_detail {

inline bool IsXMLSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The end of the document type declaration that starts at `at`, or npos.
// Quoted literals, comments and processing instructions inside the internal
// subset may hold any of the bytes that otherwise end it.
inline size_t DoctypeEnd(std::string_view s, size_t at) {
  int depth = 0;
  char quote = 0;
  for (size_t i = at + 2; i < s.size(); ++i) {
    char c = s[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (depth > 0 && s.compare(i, 4, "<!--") == 0) {
      size_t end = s.find("-->", i + 4);
      if (end == std::string_view::npos) return end;
      i = end + 2;
    } else if (depth > 0 && s.compare(i, 2, "<?") == 0) {
      size_t end = s.find("?>", i + 2);
      if (end == std::string_view::npos) return end;
      i = end + 1;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth > 0) --depth;
    } else if (c == '>' && depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The parser accepts an XML declaration only as the very first bytes and no
// text at all outside the root element, while documents are read here from
// their first start tag on. So before parsing, stray text in front of the
// root is blanked out and a declaration preceded by white space or such text
// is moved to the front. Line breaks stay where they were, so the line
// numbers in error messages still match the body. Returns `body` itself when
// nothing needs to change, else a view of `*storage`.
inline std::string_view NormalizeProlog(std::string_view body, std::string* storage) {
  using std::string_view;
  struct Range {
    size_t begin, end;
  };
  std::vector<Range> blanks;
  std::optional<Range> decl;
  size_t i = 0;
  while (i < body.size()) {
    if (IsXMLSpace(body[i])) {
      ++i;
    } else if (body.compare(i, 2, "<?") == 0) {
      size_t end = body.find("?>", i + 2);
      if (end == string_view::npos) break;
      bool is_decl = body.compare(i + 2, 3, "xml") == 0 &&
                     i + 5 < body.size() &&
                     (IsXMLSpace(body[i + 5]) || body[i + 5] == '?');
      if (is_decl && i > 0 && !decl) decl = Range{i, end + 2};
      i = end + 2;
    } else if (body.compare(i, 4, "<!--") == 0) {
      size_t end = body.find("-->", i + 4);
      if (end == string_view::npos) break;
      i = end + 3;
    } else if (body.compare(i, 9, "<!DOCTYPE") == 0) {
      size_t end = DoctypeEnd(body, i);
      if (end == string_view::npos) break;
      i = end;
    } else if (body[i] == '<') {
      break;  // the root's start tag, or markup for the parser to judge
    } else {
      size_t end = std::min(body.find('<', i), body.size());
      blanks.push_back(Range{i, end});
      i = end;
    }
  }
  if (blanks.empty() && !decl) return body;

  std::string rest(body);
  auto blank = [&rest](Range r, bool keep_breaks) {
    for (size_t k = r.begin; k < r.end; ++k) {
      if (!keep_breaks || (rest[k] != '\n' && rest[k] != '\r')) rest[k] = ' ';
    }
  };
  for (const Range& r : blanks) blank(r, true);
  storage->clear();
  if (decl) {
    // The declaration's own line breaks move with it to the front.
    storage->append(body.substr(decl->begin, decl->end - decl->begin));
    blank(*decl, false);
  }
  storage->append(rest);
  return *storage;
}

// The name without a namespace prefix: the part after the first colon,
// unless that would leave the prefix or the rest empty.
inline std::string LocalName(std::string_view name) {
  size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      colon + 1 == name.size()) {
    return std::string(name);
  }
  return std::string(name.substr(colon + 1));
}

inline bool IsPredefinedEntity(std::string_view name) {
  return name == "amp" || name == "lt" || name == "gt" || name == "quot" ||
         name == "apos";
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// One run of the expat parser over a body, building the map as elements
// close. The element stack is explicit, so depth costs heap, not stack.
class Converter {
 public:
  base::Result<ValueMap> Run(std::string_view body);

 private:
  struct Element {
    std::string name;
    std::string text;  // the plain-text slot
    ValueMap map;
  };

  static Converter& Self(void* data) { return *static_cast<Converter*>(data); }
  static void XMLCALL OnStart(void* data, const XML_Char* name,
                              const XML_Char** atts);
  static void XMLCALL OnEnd(void* data, const XML_Char* name);
  static void XMLCALL OnChars(void* data, const XML_Char* s, int len);
  static void XMLCALL OnMarkup(void* data);
  static void XMLCALL OnComment(void* data, const XML_Char*);
  static void XMLCALL OnPI(void* data, const XML_Char*, const XML_Char*);
  static void XMLCALL OnXMLDecl(void* data, const XML_Char* version,
                                const XML_Char* encoding, int standalone);
  static void XMLCALL OnEntityDecl(void* data, const XML_Char* name, int,
                                   const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*,
                                   const XML_Char*);
  static void XMLCALL OnSkippedEntity(void* data, const XML_Char* name, int);
  static int XMLCALL OnNotStandalone(void* data);

  bool stopped() const { return done_ || !error_.empty(); }
  void Fail(std::string_view what);
  void FlushChunk();
  void CheckRawEntities();
  void Start(const XML_Char* name, const XML_Char** atts);
  void End();

  XML_Parser parser_ = nullptr;
  std::string_view input_;
  std::vector<Element> stack_;
  std::string chunk_;  // character data since the last markup
  bool root_seen_ = false;
  bool done_ = false;
  // Set when an unread external DTD subset makes expat pass over undefined
  // entities instead of failing on them.
  bool lenient_entities_ = false;
  std::string error_;
  ValueMap result_;
};

inline void Converter::Fail(std::string_view what) {
  if (stopped()) return;
  error_ = base::Format(
      "XML syntax error on line %d: %s",
      static_cast<uint64_t>(XML_GetCurrentLineNumber(parser_)), what);
  XML_StopParser(parser_, XML_FALSE);
}

inline void Converter::FlushChunk() {
  if (stack_.empty()) {
    chunk_.clear();
    return;
  }
  std::string_view text = base::Trim(chunk_, "\t\r\b\n ");
  if (!text.empty()) {
    Element& e = stack_.back();
    if (!e.map.empty()) {
      e.map.Insert("#text", DynamicValue::String(std::string(text)));
    } else {
      e.text.assign(text);
    }
  }
  chunk_.clear();
}

// With lenient entities expat drops an undefined entity inside an attribute
// value without a word, so the raw start tag is checked here. A start tag
// holds "&" only in entity and character references.
inline void Converter::CheckRawEntities() {
  XML_Index at = XML_GetCurrentByteIndex(parser_);
  int count = XML_GetCurrentByteCount(parser_);
  if (at < 0 || count <= 0) return;
  std::string_view tag =
      input_.substr(static_cast<size_t>(at), static_cast<size_t>(count));
  for (size_t amp = tag.find('&'); amp != std::string_view::npos;
       amp = tag.find('&', amp + 1)) {
    size_t semi = tag.find(';', amp);
    std::string_view name = tag.substr(amp + 1, semi - amp - 1);
    if (name.empty() || name[0] == '#' || IsPredefinedEntity(name)) continue;
    return Fail(base::Format("undefined entity &%s;", name));
  }
}

inline void Converter::Start(const XML_Char* name, const XML_Char** atts) {
  FlushChunk();
  if (stack_.size() >= kMaxXMLDepth) {
    return Fail(
        base::Format("exceeded maximum nesting depth of %d", kMaxXMLDepth));
  }
  if (lenient_entities_) {
    CheckRawEntities();
    if (stopped()) return;
  }
  Element e{LocalName(name), {}, {}};
  // Attributes past the specified ones are defaults from the DTD, which
  // plays no part here.
  int specified = XML_GetSpecifiedAttributeCount(parser_);
  for (int i = 0; i + 1 < specified && atts[i] != nullptr; i += 2) {
    // Insert replaces, so the later of two equal local names wins.
    e.map.Insert("-" + LocalName(atts[i]), DynamicValue::String(atts[i + 1]));
  }
  stack_.push_back(std::move(e));
  root_seen_ = true;
}

inline void Converter::End() {
  FlushChunk();
  Element e = std::move(stack_.back());
  stack_.pop_back();
  DynamicValue value;
  if (!e.text.empty()) {
    value = DynamicValue::String(std::move(e.text));
  } else if (!e.map.empty()) {
    value = DynamicValue::Map(std::move(e.map));
  } else {
    value = DynamicValue::String("");
  }
  if (stack_.empty()) {
    result_ = ValueMap::MakeSet();
    result_.Insert(std::move(e.name), std::move(value));
    done_ = true;
    // Nothing after the root is read, whatever it holds.
    XML_StopParser(parser_, XML_FALSE);
    return;
  }
  ValueMap& parent = stack_.back().map;
  DynamicValue* existing = parent.Find(e.name);
  if (existing == nullptr) {
    parent.Insert(std::move(e.name), std::move(value));
  } else if (existing->kind() == DynamicValue::Kind::kList) {
    existing->list().push_back(std::move(value));
  } else {
    DynamicList items;
    items.push_back(std::move(*existing));
    items.push_back(std::move(value));
    *existing = DynamicValue::List(std::move(items));
  }
}

inline void Converter::OnStart(void* data, const XML_Char* name,
                        const XML_Char** atts) {
  Converter& c = Self(data);
  if (!c.stopped()) c.Start(name, atts);
}

inline void Converter::OnEnd(void* data, const XML_Char*) {
  Converter& c = Self(data);
  if (!c.stopped()) c.End();
}

inline void Converter::OnChars(void* data, const XML_Char* s, int len) {
  Converter& c = Self(data);
  if (!c.stopped() && !c.stack_.empty()) c.chunk_.append(s, len);
}

// A comment, processing instruction or CDATA boundary ends a text chunk;
// CDATA content thus forms a chunk of its own.
inline void Converter::OnMarkup(void* data) {
  Converter& c = Self(data);
  if (!c.stopped()) c.FlushChunk();
}

inline void Converter::OnComment(void* data, const XML_Char*) { OnMarkup(data); }

inline void Converter::OnPI(void* data, const XML_Char*, const XML_Char*) {
  OnMarkup(data);
}

inline void Converter::OnXMLDecl(void* data, const XML_Char* version,
                          const XML_Char* encoding, int) {
  Converter& c = Self(data);
  if (version != nullptr && std::string_view(version) != "1.0") {
    return c.Fail(base::Format(
        "unsupported version %q; only version 1.0 is supported", version));
  }
  // The parser reads UTF-8 only; there is no conversion from other sets.
  if (encoding != nullptr && !base::EqualFoldASCII(encoding, "UTF-8")) {
    c.Fail(base::Format("unsupported encoding %q; only UTF-8 is supported",
                        encoding));
  }
}

inline void Converter::OnEntityDecl(void* data, const XML_Char* name, int,
                             const XML_Char*, int, const XML_Char*,
                             const XML_Char*, const XML_Char*,
                             const XML_Char*) {
  Self(data).Fail(
      base::Format("entity declarations are not supported (entity %q)", name));
}

inline void Converter::OnSkippedEntity(void* data, const XML_Char* name, int) {
  Self(data).Fail(base::Format("undefined entity &%s;", name));
}

inline int Converter::OnNotStandalone(void* data) {
  Self(data).lenient_entities_ = true;
  return XML_STATUS_OK;
}

inline base::Result<ValueMap> Converter::Run(std::string_view body) {
  std::string storage;
  input_ = NormalizeProlog(body, &storage);

  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(
      XML_ParserCreate("UTF-8"));
  if (parser == nullptr) return base::Error::New("cannot create XML parser");
  parser_ = parser.get();
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser_, OnChars);
  XML_SetCommentHandler(parser_, OnComment);
  XML_SetProcessingInstructionHandler(parser_, OnPI);
  XML_SetCdataSectionHandler(parser_, OnMarkup, OnMarkup);
  XML_SetXmlDeclHandler(parser_, OnXMLDecl);
  XML_SetEntityDeclHandler(parser_, OnEntityDecl);
  XML_SetSkippedEntityHandler(parser_, OnSkippedEntity);
  XML_SetNotStandaloneHandler(parser_, OnNotStandalone);
  // External entities and the external DTD subset are never loaded.
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);

  // XML_Parse takes an int length, so large bodies go in pieces.
  constexpr size_t kPiece = size_t{1} << 24;
  XML_Status status = XML_STATUS_OK;
  size_t offset = 0;
  do {
    size_t len = std::min(kPiece, input_.size() - offset);
    bool last = offset + len == input_.size();
    status = XML_Parse(parser_, input_.data() + offset, static_cast<int>(len),
                       last ? XML_TRUE : XML_FALSE);
    offset += len;
  } while (status == XML_STATUS_OK && offset < input_.size());

  if (done_) return std::move(result_);
  if (!error_.empty()) return base::Error::New(error_);
  XML_Error code = XML_GetErrorCode(parser_);
  if (status == XML_STATUS_OK || code == XML_ERROR_NO_ELEMENTS) {
    if (!root_seen_) return base::Error::New("EOF");
    return base::Error::New(
        base::Format("XML syntax error on line %d: unexpected EOF",
                     static_cast<uint64_t>(XML_GetCurrentLineNumber(parser_))));
  }
  return base::Error::New(
      base::Format("XML syntax error on line %d: %s",
                   static_cast<uint64_t>(XML_GetCurrentLineNumber(parser_)),
                   XML_ErrorString(code)));
}

}  // namespace xml_detail

inline base::Result<ValueMap> XMLToMap(std::string_view body) {
  xml_detail::Converter converter;
  return converter.Run(body);
}

}  // namespace kestrum::request::reference

#endif  // KESTRUM_REQUEST_DECODE_REFERENCE_H_
