/*
 * Converts DynamoDB typed attribute values to and from their wire JSON, in which each value is an
 * object with exactly one type key. The factories set a type tag and fill only the matching
 * payload field, and to_json writes that field back out under its key. Binary values travel as
 * base64. Parsing recurses through maps and lists with a depth count that refuses overly deep
 * input. AttributeMap helpers apply the same rules to a whole item.
 */
#include "tolvane/common/collection/attribute_value.hpp"

#include <stdexcept>

#include <openssl/evp.h>

namespace tolvane::cloud {

namespace {

std::string base64_encode(const std::string& bytes) {
  // 5 input bytes give 4 * ((5 + 2) / 3) = 8 characters. The resize keeps the length
  // EVP_EncodeBlock reports.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64_decode(const std::string& text) {
  if (text.size() % 4 != 0) throw std::invalid_argument("AttributeValue: bad base64 length");
  // "QUI=" has length 4, so the buffer holds 3 bytes. EVP_DecodeBlock reports 3, and the single
  // trailing '=' reduces that to 2.
  std::string out(3 * text.size() / 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) throw std::invalid_argument("AttributeValue: bad base64");
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (!text.empty() && text[text.size() - 1] == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

}  // namespace

AttributeValue AttributeValue::S(std::string text) {
  AttributeValue v;
  v.type_ = Type::S;
  v.text_ = std::move(text);
  return v;
}

AttributeValue AttributeValue::N(std::string number_text) {
  AttributeValue v;
  v.type_ = Type::N;
  v.text_ = std::move(number_text);
  return v;
}

AttributeValue AttributeValue::B(std::string bytes) {
  AttributeValue v;
  v.type_ = Type::B;
  v.text_ = std::move(bytes);
  return v;
}

AttributeValue AttributeValue::BOOL(bool value) {
  AttributeValue v;
  v.type_ = Type::BOOL;
  v.bool_ = value;
  return v;
}

AttributeValue AttributeValue::M(AttributeMap map) {
  AttributeValue v;
  v.type_ = Type::M;
  v.map_ = std::move(map);
  return v;
}

AttributeValue AttributeValue::L(AttributeList list) {
  AttributeValue v;
  v.type_ = Type::L;
  v.list_ = std::move(list);
  return v;
}

AttributeValue AttributeValue::Null() { return AttributeValue(); }

nlohmann::json AttributeValue::to_json() const {
  switch (type_) {
    case Type::S:
      return {{"S", text_}};
    case Type::N:
      return {{"N", text_}};
    case Type::B:
      return {{"B", base64_encode(text_)}};
    case Type::BOOL:
      return {{"BOOL", bool_}};
    case Type::M:
      // Maps go through the free to_json below, which calls to_json on each value. Lists recurse
      // element by element.
      return {{"M", cloud::to_json(map_)}};
    case Type::L: {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& e : list_) arr.push_back(e.to_json());
      return {{"L", arr}};
    }
    case Type::NUL:
      break;
  }
  // NUL, and any type not handled above, is written as {"NULL": true}.
  return {{"NULL", true}};
}

namespace {

// Lists and maps nest at most as deep as DynamoDB lets them: deeper input (a damaged or hostile
// record) is refused instead of converted by a recursion as deep as the input.
constexpr int kMaxAttributeDepth = 32;

AttributeMap map_from_json_at(const nlohmann::json& j, int depth);

AttributeValue value_from_json_at(const nlohmann::json& j, int depth) {
  // Anything but an object with exactly one key is refused, so {"S": "a", "N": "1"} throws.
  if (!j.is_object() || j.size() != 1) {
    throw std::invalid_argument("AttributeValue: expected an object with one type key");
  }
  const auto it = j.begin();
  const std::string& key = it.key();
  const nlohmann::json& value = it.value();
  if (key == "S" && value.is_string()) return AttributeValue::S(value.get<std::string>());
  if (key == "N" && value.is_string()) return AttributeValue::N(value.get<std::string>());
  if (key == "B" && value.is_string()) {
    return AttributeValue::B(base64_decode(value.get<std::string>()));
  }
  if (key == "BOOL" && value.is_boolean()) return AttributeValue::BOOL(value.get<bool>());
  // "NULL" is accepted whatever value it carries.
  if (key == "NULL") return AttributeValue::Null();
  // Depth is checked only before building a container. Containers may sit at depths 0 through 31,
  // and one whose children would start at depth 32 or more is refused.
  if ((key == "M" || key == "L") && depth >= kMaxAttributeDepth) {
    throw std::invalid_argument("AttributeValue: nested deeper than " +
                                std::to_string(kMaxAttributeDepth) + " levels");
  }
  if (key == "M" && value.is_object()) return AttributeValue::M(map_from_json_at(value, depth + 1));
  if (key == "L" && value.is_array()) {
    AttributeList list;
    for (const auto& e : value) list.push_back(value_from_json_at(e, depth + 1));
    return AttributeValue::L(std::move(list));
  }
  throw std::invalid_argument("AttributeValue: unsupported attribute type " + key);
}

AttributeMap map_from_json_at(const nlohmann::json& j, int depth) {
  if (!j.is_object()) throw std::invalid_argument("AttributeValue: expected a map");
  AttributeMap map;
  // A map's values are parsed at the map's own depth, because the caller has already added one for
  // the map.
  for (const auto& [k, v] : j.items()) map.emplace(k, value_from_json_at(v, depth));
  return map;
}

}  // namespace

AttributeValue AttributeValue::from_json(const nlohmann::json& j) {
  return value_from_json_at(j, 0);
}

bool AttributeValue::operator==(const AttributeValue& o) const {
  // All payload fields are compared, not just the active one. Values from the factories leave the
  // other fields default-constructed, so equal content compares equal.
  return type_ == o.type_ && text_ == o.text_ && bool_ == o.bool_ && map_ == o.map_ &&
         list_ == o.list_;
}

nlohmann::json to_json(const AttributeMap& map) {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : map) obj[k] = v.to_json();
  return obj;
}

// The item's top-level map is not counted as a level, so its values start at depth 0.
AttributeMap attribute_map_from_json(const nlohmann::json& j) { return map_from_json_at(j, 0); }

}  // namespace tolvane::cloud
