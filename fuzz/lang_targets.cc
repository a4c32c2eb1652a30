// Fuzz targets for kestrum's two languages: trigger-rule expressions and
// hooks-file templates.
#include <string>

#include "fuzz/targets.h"
#include "lang/expr.h"
#include "lang/template.h"
#include "request/json.h"

namespace kestrum::fuzz {
namespace {

request::ValueMap Decode(std::string_view json) {
  auto decoded = request::DecodeJSONObject(json);
  if (!decoded.ok()) Fail("fixed JSON does not decode");
  return std::move(*decoded);
}

}  // namespace

// Input: an expression, compiled and run against a push-event-like payload.
void FuzzExpr(std::string_view input) {
  static const request::ValueMap headers = Decode(
      R"({"X-Event":"push","Content-Type":"application/json","X-Count":"3"})");
  static const request::ValueMap query =
      Decode(R"({"token":"abc","n":"12","flag":""})");
  static const request::ValueMap payload = Decode(
      R"({"ref":"refs/heads/main","after":"0d1a26e6","size":2,)"
      R"("ratio":1.5e3,"big":12345678901234567890,"ok":true,"none":null,)"
      R"("commits":[{"id":"a1","added":["x.txt"],"author":{"name":"Ada"}},)"
      R"({"id":"b2","added":[],"author":{"name":"Bo"}}],)"
      R"("repository":{"name":"site","full_name":"ops/site","private":false}})");
  auto compiled = lang::CompileExpression(input);
  if (!compiled.ok()) return;
  lang::ExpressionEnv env{headers, query, payload};
  auto result = lang::Evaluate(**compiled, env);
  if (result.ok()) (void)lang::FormatResult(*result);
}

// Input: the text of a hooks file written as a template.
void FuzzTemplate(std::string_view input) {
  auto expanded = lang::ExpandHooksTemplate(input);
  (void)expanded;
}

}  // namespace kestrum::fuzz
