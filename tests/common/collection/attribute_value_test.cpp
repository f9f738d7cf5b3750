/*
 * Checks that attribute values built with each constructor turn into tagged JSON objects, each
 * holding one type key, and come back equal after a text round trip. Also checks that malformed
 * tagged objects are refused with std::invalid_argument.
 */
#include <gtest/gtest.h>

#include "tolvane/common/collection/attribute_value.hpp"

using namespace tolvane::cloud;

TEST(AttributeValue, WireFormRoundTrip) {
  const AttributeMap item = {
      {"s", AttributeValue::S("text")},
      {"n", AttributeValue::N("-5")},
      {"b", AttributeValue::B(std::string("\0\x01\xff", 3))},
      {"t", AttributeValue::BOOL(true)},
      {"z", AttributeValue::Null()},
      {"m", AttributeValue::M({{"min", AttributeValue::N("0.000000")}})},
      {"l", AttributeValue::L({AttributeValue::S("a"), AttributeValue::L({})})},
  };
  const nlohmann::json wire = to_json(item);
  EXPECT_EQ(wire["s"], nlohmann::json({{"S", "text"}}));
  EXPECT_EQ(wire["n"], nlohmann::json({{"N", "-5"}}));
  // The three bytes 00 01 ff fill exactly one base64 group, so they become four characters with no
  // padding.
  EXPECT_EQ(wire["b"], nlohmann::json({{"B", "AAH/"}}));
  EXPECT_EQ(wire["z"], nlohmann::json({{"NULL", true}}));
  EXPECT_EQ(wire["l"]["L"][1], nlohmann::json({{"L", nlohmann::json::array()}}));
  // The wire form is dumped to text and parsed again, so the map must survive a real serialisation
  // and not only a copy of the json value.
  EXPECT_EQ(attribute_map_from_json(nlohmann::json::parse(wire.dump())), item);
}

TEST(AttributeValue, RejectsMalformedWireForms) {
  // Each text breaks one rule: an unknown tag, an S holding a number, no tag, two tags, a B whose
  // text is not valid base64 (three characters), and a bare string instead of an object.
  for (const char* text : {R"({"X": "1"})", R"({"S": 1})", R"({})", R"({"S":"a","N":"1"})",
                           R"({"B": "abc"})", R"("S")"}) {
    EXPECT_THROW(AttributeValue::from_json(nlohmann::json::parse(text)), std::invalid_argument)
        << text;
  }
}
