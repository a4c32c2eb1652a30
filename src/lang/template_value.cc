// Template values: construction, truth, kind names and printf-style printing.
#include "lang/template_value.h"

#include <utility>

namespace kestrum::lang {
namespace {

// Records that base::Format prints through FormatTo, for the kinds it has no
// argument type of its own for. NilArg's type name makes base::Format print
// a misused nil as %!d(<nil>).
struct NilArg {
  static constexpr std::string_view kTypeName = "<nil>";
  // Formats a fresh nil through AppendTemplateValue, so a nil argument prints the same whether it
  // comes straight through printf or from inside a list.
  void FormatTo(std::string& out, const base::FormatSpec& fspec) const {
    AppendTemplateValue(out, TemplateValue(), fspec);
  }
};
struct ListArg {
  static constexpr std::string_view kTypeName = "list";
  // Points at a value inside the caller's span, so the wrapper is usable only while those values
  // live.
  const TemplateValue* value;
  void FormatTo(std::string& out, const base::FormatSpec& fspec) const {
    AppendTemplateValue(out, *value, fspec);
  }
};
struct MapArg {
  static constexpr std::string_view kTypeName = "map";
  const TemplateValue* value;
  void FormatTo(std::string& out, const base::FormatSpec& fspec) const {
    AppendTemplateValue(out, *value, fspec);
  }
};

// One shared wrapper serves every nil argument, since a nil carries no value.
constexpr NilArg kNil;

// The base::FormatArg list for `values`. FormatArg keeps pointers, so the
// wrappers live in vectors sized up front that outlive the formatting.
class ArgList {
 public:
  // Each value adds at most one wrapper to lists_ or maps_, so reserving values.size() means
  // push_back never reallocates, and the pointers args_ holds to earlier wrappers stay valid.
  explicit ArgList(std::span<const TemplateValue> values) {
    lists_.reserve(values.size());
    maps_.reserve(values.size());
    args_.reserve(values.size());
    for (const TemplateValue& v : values) {
      switch (v.kind()) {
        case TemplateValue::Kind::kNil:
          args_.emplace_back(kNil);
          break;
        case TemplateValue::Kind::kBool:
          args_.emplace_back(v.boolean());
          break;
        case TemplateValue::Kind::kInt:
          args_.emplace_back(v.integer());
          break;
        case TemplateValue::Kind::kFloat:
          args_.emplace_back(v.floating());
          break;
        case TemplateValue::Kind::kString:
          // Views the string the value shares rather than copying it, so it lasts as long as the
          // values the span covers.
          args_.emplace_back(std::string_view(v.str()));
          break;
        case TemplateValue::Kind::kList:
          lists_.push_back(ListArg{&v});
          args_.emplace_back(lists_.back());
          break;
        case TemplateValue::Kind::kMap:
          maps_.push_back(MapArg{&v});
          args_.emplace_back(maps_.back());
          break;
      }
    }
  }
  const base::FormatArg* data() const { return args_.data(); }
  size_t size() const { return args_.size(); }

 private:
  std::vector<ListArg> lists_;
  std::vector<MapArg> maps_;
  std::vector<base::FormatArg> args_;
};

}  // namespace

// Each factory builds the variant alternative whose index equals its Kind, which kind() relies on;
// String, MakeList and MakeMap move their input into a new shared const holder.
TemplateValue TemplateValue::Bool(bool b) {
  return TemplateValue(Rep(std::in_place_type<bool>, b));
}
TemplateValue TemplateValue::Int(int64_t i) {
  return TemplateValue(Rep(std::in_place_type<int64_t>, i));
}
TemplateValue TemplateValue::Float(double d) {
  return TemplateValue(Rep(std::in_place_type<double>, d));
}
TemplateValue TemplateValue::String(std::string s) {
  return TemplateValue(Rep(std::in_place_type<StringRep>,
                           std::make_shared<const std::string>(std::move(s))));
}
TemplateValue TemplateValue::MakeList(List items) {
  return TemplateValue(Rep(std::in_place_type<ListRep>,
                           std::make_shared<const List>(std::move(items))));
}
TemplateValue TemplateValue::MakeMap(Map entries) {
  return TemplateValue(Rep(std::in_place_type<MapRep>,
                           std::make_shared<const Map>(std::move(entries))));
}

bool TemplateValue::Truth() const {
  switch (kind()) {
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return boolean();
    case Kind::kInt:
      return integer() != 0;
    case Kind::kFloat:
      // Compared as a double: 0.0 and -0.0 are false, while NaN is true because NaN != 0 holds.
      return floating() != 0;
    case Kind::kString:
      return !str().empty();
    case Kind::kList:
      return !list().empty();
    case Kind::kMap:
      return !map().empty();
  }
  // Reached only if kind() yields a value outside the enum.
  return false;
}

std::string_view TemplateValue::KindName() const {
  switch (kind()) {
    case Kind::kNil:
      return "nil";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
  }
  return "";
}

void AppendTemplateValue(std::string& out, const TemplateValue& v,
                         const base::FormatSpec& fspec) {
  switch (v.kind()) {
    case TemplateValue::Kind::kNil:
      // Only %v prints nil as text. It is padded to the width on the left, or on the right with
      // the minus flag: width 7 gives "  <nil>" or "<nil>  ".
      if (fspec.verb == 'v') {
        std::string_view text = "<nil>";
        int pad = fspec.width - static_cast<int>(text.size());
        if (pad > 0 && !fspec.minus) out.append(static_cast<size_t>(pad), ' ');
        out.append(text);
        if (pad > 0 && fspec.minus) out.append(static_cast<size_t>(pad), ' ');
      } else {
        // Any other verb marks the misuse, as %!x(<nil>) for %x.
        out.append("%!").append(1, fspec.verb).append("(<nil>)");
      }
      return;
    case TemplateValue::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const TemplateValue& item : v.list()) {
        if (!first) out.push_back(' ');
        first = false;
        // Elements get the same spec, so a width pads each element rather than the whole list: [1
        // 2] under width 3 prints as [  1   2].
        AppendTemplateValue(out, item, fspec);
      }
      out.push_back(']');
      return;
    }
    case TemplateValue::Kind::kMap: {
      out.append("map[");
      bool first = true;
      // std::map yields keys in sorted order, so the printed order is stable from run to run.
      for (const auto& [key, item] : v.map()) {
        if (!first) out.push_back(' ');
        first = false;
        // The key prints as a string under the same spec, followed by ':' and then the value.
        base::FormatArg(std::string_view(key)).AppendTo(out, fspec);
        out.push_back(':');
        AppendTemplateValue(out, item, fspec);
      }
      out.push_back(']');
      return;
    }
    default: {
      // Scalars go through a one-element ArgList, so they convert to base::FormatArg exactly as
      // printf arguments do.
      ArgList args(std::span<const TemplateValue>(&v, 1));
      args.data()[0].AppendTo(out, fspec);
      return;
    }
  }
}

std::string FormatTemplateValues(std::string_view format,
                                 std::span<const TemplateValue> args) {
  // The ArgList must live until FormatArgs returns, because the FormatArg entries point into it.
  ArgList list(args);
  return base::FormatArgs(format, list.data(), list.size());
}

std::string SprintTemplateValues(std::span<const TemplateValue> args) {
  ArgList list(args);
  return base::SprintArgs(list.data(), list.size());
}

std::string SprintlnTemplateValues(std::span<const TemplateValue> args) {
  ArgList list(args);
  return base::SprintlnArgs(list.data(), list.size());
}

}  // namespace kestrum::lang
