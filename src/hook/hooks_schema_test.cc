// docs/hooks.schema.json against the decoder's key tables: editors that use
// the schema must neither flag a key kestrum reads nor accept one it ignores.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hook/hooks_file.h"

namespace kestrum::hook {
namespace {

// Where each record's keys live in the schema.
const struct {
  // The record kind whose key list RecordKeys returns.
  HooksRecord record;
  // The record name, shown with every failure through SCOPED_TRACE.
  const char* name;
  // A JSON Pointer into the schema. Signature and Timestamp sit under the match definition's
  // properties, not under their own $defs entries.
  const char* place;
} kSchemaPlaces[] = {
    {HooksRecord::kHook, "Hook", "/$defs/hook"},
    {HooksRecord::kArgument, "Argument", "/$defs/argument"},
    {HooksRecord::kHeader, "Header", "/$defs/header"},
    {HooksRecord::kRules, "Rules", "/$defs/rule"},
    {HooksRecord::kMatchRule, "MatchRule", "/$defs/match"},
    {HooksRecord::kSignature, "Signature", "/$defs/match/properties/signature"},
    {HooksRecord::kTimestamp, "Timestamp", "/$defs/match/properties/timestamp"},
};

// Reads the schema from the source tree named by KESTRUM_SOURCE_DIR. For each record, it compares
// the schema's property names with the keys the loader reads, in both directions.
TEST(HooksSchemaTest, SchemaListsExactlyTheKeysTheLoaderReads) {
  std::ifstream in(std::string(KESTRUM_SOURCE_DIR) +
                   "/docs/hooks.schema.json");
  ASSERT_TRUE(in) << "docs/hooks.schema.json is missing";
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  rapidjson::Document schema;
  schema.Parse(text.data(), text.size());
  ASSERT_FALSE(schema.HasParseError()) << "the schema is not valid JSON";

  for (const auto& [record, name, place] : kSchemaPlaces) {
    SCOPED_TRACE(name);
    const std::vector<std::string_view> keys = RecordKeys(record);
    const rapidjson::Value* def = rapidjson::Pointer(place).Get(schema);
    ASSERT_TRUE(def != nullptr && def->IsObject()) << place;
    // Without this, a misspelt key would validate.
    ASSERT_TRUE(def->HasMember("additionalProperties") &&
                (*def)["additionalProperties"].IsFalse());
    ASSERT_TRUE(def->HasMember("properties"));
    const rapidjson::Value& properties = (*def)["properties"];

    std::set<std::string> in_schema;
    // Every property must have a non-empty description string. A missing one is reported without
    // stopping the loop.
    for (const auto& member : properties.GetObject()) {
      const std::string key = member.name.GetString();
      in_schema.insert(key);
      const rapidjson::Value& property = member.value;
      EXPECT_TRUE(property.HasMember("description") &&
                  property["description"].IsString() &&
                  property["description"].GetStringLength() > 0)
          << key << " has no description";
    }
    const std::set<std::string> read(keys.begin(), keys.end());
    // Every key the loader reads must appear among the schema's properties.
    for (const std::string& key : read) {
      EXPECT_TRUE(in_schema.count(key)) << "the loader reads \"" << key
                                        << "\", the schema lacks it";
    }
    // In the other direction, every property in the schema must be a key the loader reads.
    for (const std::string& key : in_schema) {
      EXPECT_TRUE(read.count(key)) << "the schema lists \"" << key
                                   << "\", the loader ignores it";
    }
  }
}

}  // namespace
}  // namespace kestrum::hook
