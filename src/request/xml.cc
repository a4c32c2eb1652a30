// XML-to-map conversion on expat.
#include "request/xml.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace kestrum::request {
namespace {

bool IsXMLSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The end of the document type declaration that starts at `at`, or npos.
// Quoted literals, comments and processing instructions inside the internal
// subset may hold any of the bytes that otherwise end it.
size_t DoctypeEnd(std::string_view s, size_t at) {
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
std::string_view NormalizeProlog(std::string_view body, std::string* storage) {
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
std::string_view LocalName(std::string_view name) {
  size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      colon + 1 == name.size()) {
    return name;
  }
  return name.substr(colon + 1);
}

bool IsPredefinedEntity(std::string_view name) {
  return name == "amp" || name == "lt" || name == "gt" || name == "quot" ||
         name == "apos";
}

bool IsTextSpace(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\b';
}

// `s` without the white space (and backspaces) around its text.
std::string_view TrimText(std::string_view s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && IsTextSpace(s[begin])) ++begin;
  while (end > begin && IsTextSpace(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// One run of the expat parser over a body, building the map as elements
// close. The element stack is explicit, so depth costs heap, not stack; its
// slots stay in place once made and are reused by the next element at the
// same depth, so opening an element moves nothing. The children of the open
// elements wait on one stack in document order, and an element's map is
// made once, when it closes: inserting each child into a sorted map as it
// came would shift the map or index it.
class Converter {
 public:
  explicit Converter(Arena* arena) : arena_(arena) {}
  base::Result<ValueMap> Run(std::string_view body);

 private:
  struct Element {
    std::string name;
    std::string text;  // the plain-text slot
    ValueMap map;      // attributes and "#text"
    size_t children = 0;  // where its children start in children_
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
  DynamicValue Close(Element& e);
  bool HasEntries(const Element& e) const {
    return !e.map.empty() || children_.size() > e.children;
  }

  bool open() const { return depth_ > 0; }
  DynamicValue Text(std::string_view s) const {
    return arena_ != nullptr ? DynamicValue::StringIn(*arena_, s)
                             : DynamicValue::String(std::string(s));
  }
  Element& top() { return stack_[depth_ - 1]; }

  Arena* const arena_;  // where texts and arrays go; null for the heap
  XML_Parser parser_ = nullptr;
  std::string_view input_;
  std::vector<Element> stack_;  // slots [0, depth_) are the open elements
  size_t depth_ = 0;
  // The closed children of the open elements, innermost last.
  std::vector<ValueMap::Entry> children_;
  std::vector<size_t> order_;            // Close's scratch
  std::vector<ValueMap::Entry> merged_;  // Close's scratch
  std::string attr_key_;  // "-" and an attribute's local name
  std::string chunk_;  // character data since the last markup
  bool root_seen_ = false;
  bool done_ = false;
  // Set when an unread external DTD subset makes expat pass over undefined
  // entities instead of failing on them.
  bool lenient_entities_ = false;
  std::string error_;
  ValueMap result_;
};

void Converter::Fail(std::string_view what) {
  if (stopped()) return;
  error_ = base::Format(
      "XML syntax error on line %d: %s",
      static_cast<uint64_t>(XML_GetCurrentLineNumber(parser_)), what);
  XML_StopParser(parser_, XML_FALSE);
}

void Converter::FlushChunk() {
  if (chunk_.empty()) return;
  if (!open()) {
    chunk_.clear();
    return;
  }
  std::string_view text = TrimText(chunk_);
  if (!text.empty()) {
    Element& e = top();
    if (HasEntries(e)) {
      e.map.Insert("#text", Text(text));
    } else {
      e.text.assign(text);
    }
  }
  chunk_.clear();
}

// With lenient entities expat drops an undefined entity inside an attribute
// value without a word, so the raw start tag is checked here. A start tag
// holds "&" only in entity and character references.
void Converter::CheckRawEntities() {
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

void Converter::Start(const XML_Char* name, const XML_Char** atts) {
  FlushChunk();
  if (depth_ >= kMaxXMLDepth) {
    return Fail(
        base::Format("exceeded maximum nesting depth of %d", kMaxXMLDepth));
  }
  if (lenient_entities_) {
    CheckRawEntities();
    if (stopped()) return;
  }
  if (depth_ == stack_.size()) stack_.emplace_back();
  Element& e = stack_[depth_++];
  e.name.assign(LocalName(name));
  e.text.clear();
  e.map = ValueMap(arena_);
  e.children = children_.size();
  // Attributes past the specified ones are defaults from the DTD, which
  // plays no part here.
  int specified = XML_GetSpecifiedAttributeCount(parser_);
  for (int i = 0; i + 1 < specified && atts[i] != nullptr; i += 2) {
    attr_key_.assign(1, '-');
    attr_key_.append(LocalName(atts[i]));
    // Insert replaces, so the later of two equal local names wins.
    e.map.Insert(attr_key_, Text(atts[i + 1]));
  }
  root_seen_ = true;
}

void Converter::End() {
  FlushChunk();
  Element& e = stack_[--depth_];
  DynamicValue value = Close(e);
  children_.resize(e.children);
  if (!open()) {
    result_ = ValueMap::MakeSet();
    result_.Insert(std::move(e.name), std::move(value));
    done_ = true;
    // Nothing after the root is read, whatever it holds.
    XML_StopParser(parser_, XML_FALSE);
    return;
  }
  children_.emplace_back(std::move(e.name), std::move(value));
}

// The value of a closing element: its text if it got one before any
// attribute or child, else the map of attributes, "#text" and children,
// else "". Children of one name form a list in document order, after an
// attribute of the same local name if there is one.
DynamicValue Converter::Close(Element& e) {
  if (!e.text.empty()) {
    // In an arena the text is copied, and its string keeps its room for
    // the next element at this depth.
    return arena_ != nullptr ? Text(e.text)
                             : DynamicValue::String(std::move(e.text));
  }
  if (!HasEntries(e)) return DynamicValue::String(std::string());
  if (children_.size() == e.children) return DynamicValue::Map(std::move(e.map));
  // Children by name, stable, so that each name's run is in document order.
  order_.clear();
  bool sorted = true;
  for (size_t i = e.children; i < children_.size(); ++i) {
    if (i > e.children && !(children_[i - 1].first < children_[i].first)) {
      sorted = false;
    }
    order_.push_back(i);
  }
  if (!sorted) {
    std::stable_sort(order_.begin(), order_.end(), [this](size_t a, size_t b) {
      return children_[a].first < children_[b].first;
    });
  }
  // Merge the runs with the attributes (sorted, names unique).
  merged_.clear();
  auto attr = e.map.begin();
  const auto attrs_end = e.map.end();
  auto take_attr = [&] {
    merged_.emplace_back(attr->first, std::move(*e.map.Find(attr->first)));
    ++attr;
  };
  for (size_t i = 0; i < order_.size();) {
    ValueMap::Entry& head = children_[order_[i]];
    size_t run = 1;
    while (i + run < order_.size() &&
           children_[order_[i + run]].first == head.first) {
      ++run;
    }
    while (attr != attrs_end && attr->first < head.first) take_attr();
    const bool with_attr = attr != attrs_end && attr->first == head.first;
    if (run == 1 && !with_attr) {
      merged_.emplace_back(std::move(head.first), std::move(head.second));
    } else {
      DynamicList items{ArenaAllocator<DynamicValue>(arena_)};
      items.reserve(run + (with_attr ? 1 : 0));
      if (with_attr) {
        items.push_back(std::move(*e.map.Find(attr->first)));
        ++attr;
      }
      for (size_t k = 0; k < run; ++k) {
        items.push_back(std::move(children_[order_[i + k]].second));
      }
      merged_.emplace_back(std::move(head.first),
                           DynamicValue::List(std::move(items)));
    }
    i += run;
  }
  while (attr != attrs_end) take_attr();
  return DynamicValue::Map(ValueMap::MakeSet(
      merged_.data(), merged_.data() + merged_.size(), arena_));
}

void Converter::OnStart(void* data, const XML_Char* name,
                        const XML_Char** atts) {
  Converter& c = Self(data);
  if (!c.stopped()) c.Start(name, atts);
}

void Converter::OnEnd(void* data, const XML_Char*) {
  Converter& c = Self(data);
  if (!c.stopped()) c.End();
}

void Converter::OnChars(void* data, const XML_Char* s, int len) {
  Converter& c = Self(data);
  if (!c.stopped() && c.open()) c.chunk_.append(s, len);
}

// A comment, processing instruction or CDATA boundary ends a text chunk;
// CDATA content thus forms a chunk of its own.
void Converter::OnMarkup(void* data) {
  Converter& c = Self(data);
  if (!c.stopped()) c.FlushChunk();
}

void Converter::OnComment(void* data, const XML_Char*) { OnMarkup(data); }

void Converter::OnPI(void* data, const XML_Char*, const XML_Char*) {
  OnMarkup(data);
}

void Converter::OnXMLDecl(void* data, const XML_Char* version,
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

void Converter::OnEntityDecl(void* data, const XML_Char* name, int,
                             const XML_Char*, int, const XML_Char*,
                             const XML_Char*, const XML_Char*,
                             const XML_Char*) {
  Self(data).Fail(
      base::Format("entity declarations are not supported (entity %q)", name));
}

void Converter::OnSkippedEntity(void* data, const XML_Char* name, int) {
  Self(data).Fail(base::Format("undefined entity &%s;", name));
}

int Converter::OnNotStandalone(void* data) {
  Self(data).lenient_entities_ = true;
  return XML_STATUS_OK;
}

base::Result<ValueMap> Converter::Run(std::string_view body) {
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

}  // namespace

base::Result<ValueMap> XMLToMap(std::string_view body, Arena* arena) {
  Converter converter(arena);
  return converter.Run(body);
}

}  // namespace kestrum::request
