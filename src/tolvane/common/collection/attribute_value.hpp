#pragma once
// A DynamoDB attribute value (S, N, B, BOOL, M, L, NULL) and its wire form, the JSON of the
// DynamoDB API. Used by the collection metadata's cloud item and by the cloud client layer.
// A plain value type.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvane::cloud {

class AttributeValue;
using AttributeMap = std::map<std::string, AttributeValue>;
using AttributeList = std::vector<AttributeValue>;

class AttributeValue {
 public:
  enum class Type { S, N, B, BOOL, M, L, NUL };

  AttributeValue() = default;  // NULL

  static AttributeValue S(std::string text);
  static AttributeValue N(std::string number_text);  // the number as decimal text
  static AttributeValue B(std::string bytes);        // raw bytes (base64 on the wire)
  static AttributeValue BOOL(bool value);
  static AttributeValue M(AttributeMap map);
  static AttributeValue L(AttributeList list);
  static AttributeValue Null();

  Type type() const { return type_; }
  // The text of S, N and B values (B: the raw bytes).
  const std::string& text() const { return text_; }
  bool boolean() const { return bool_; }
  const AttributeMap& map() const { return map_; }
  const AttributeList& list() const { return list_; }

  // Wire form, e.g. {"S": "x"}, {"N": "1.5"}, {"M": {...}}.
  nlohmann::json to_json() const;
  // Throws std::invalid_argument for JSON that is not an attribute value.
  static AttributeValue from_json(const nlohmann::json& j);

  bool operator==(const AttributeValue& o) const;

 private:
  Type type_ = Type::NUL;
  std::string text_;
  bool bool_ = false;
  AttributeMap map_;
  AttributeList list_;
};

nlohmann::json to_json(const AttributeMap& map);
AttributeMap attribute_map_from_json(const nlohmann::json& j);

}  // namespace tolvane::cloud
