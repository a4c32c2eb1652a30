// The compact JSON rendering of DynamicValue and ValueMap.
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "base/json_string.h"
#include "base/strings.h"
#include "request/json.h"

namespace kestrum::request {
namespace {

// HTML-safe: the rendering may be placed in a page as it is.
void AppendString(std::string& out, std::string_view s) {
  base::AppendJSONString(
      out, s, {.escape_del_and_c1 = false, .html_safe = true});
}

// Renders without recursion: an explicit stack of open lists and maps keeps
// deep values from exhausting the thread's stack.
class Renderer {
 public:
  explicit Renderer(std::string& out) : out_(out) {}

  // Writes what the frames pushed by Value() or Map() still owe.
  void Drain() {
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.list != nullptr) {
        if (top.index == top.list->size()) {
          out_.push_back(']');
          stack_.pop_back();
          continue;
        }
        if (top.index > 0) out_.push_back(',');
        const DynamicValue& next = (*top.list)[top.index++];
        Value(next);  // may push, invalidating `top`
      } else {
        if (top.it == top.end) {
          out_.push_back('}');
          stack_.pop_back();
          continue;
        }
        if (top.it != top.begin) out_.push_back(',');
        const auto& entry = *top.it++;
        AppendString(out_, entry.first);
        out_.push_back(':');
        Value(entry.second);  // may push, invalidating `top`
      }
    }
  }

  // Writes a scalar whole, or opens a list or map and pushes its frame.
  void Value(const DynamicValue& v) {
    switch (v.kind()) {
      case DynamicValue::Kind::kNull:
        out_ += "null";
        return;
      case DynamicValue::Kind::kBool:
        out_ += v.boolean() ? "true" : "false";
        return;
      case DynamicValue::Kind::kNumber:
        out_ += v.text();
        return;
      case DynamicValue::Kind::kString:
        AppendString(out_, v.text());
        return;
      case DynamicValue::Kind::kList:
        out_.push_back('[');
        stack_.push_back(Frame{&v.list(), 0, {}, {}, {}});
        return;
      case DynamicValue::Kind::kMap:
        Map(v.map());
        return;
    }
  }

  void Map(const ValueMap& map) {
    if (!map.is_set()) {
      out_ += "null";
      return;
    }
    out_.push_back('{');
    stack_.push_back(Frame{nullptr, 0, map.begin(), map.begin(), map.end()});
  }

 private:
  struct Frame {
    const DynamicList* list;  // null for a map
    size_t index;
    ValueMap::const_iterator begin, it, end;
  };

  std::string& out_;
  std::vector<Frame> stack_;
};

}  // namespace

std::string RenderJSON(const DynamicValue& value) {
  std::string out;
  Renderer renderer(out);
  renderer.Value(value);
  renderer.Drain();
  return out;
}

std::string RenderJSON(const ValueMap& map) {
  std::string out;
  Renderer renderer(out);
  renderer.Map(map);
  renderer.Drain();
  return out;
}

}  // namespace kestrum::request
