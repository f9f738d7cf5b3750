#pragma once
// Amazon DynamoDB (JSON 1.0): PutItem (unconditional or with a condition expression), GetItem and
// Scan with the legacy ScanFilter. Safe for concurrent calls from any thread. Every operation is
// retried like a read: an unconditional put writes the same item again, and a conditional one is
// confirmed when its retry finds the condition failed.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvane/common/cloud/service_caller.hpp"
#include "tolvane/common/collection/attribute_value.hpp"

namespace tolvane::cloud {

struct PutItemRequest {
  std::string table;
  AttributeMap item;
  std::string condition_expression;                               // empty: unconditional
  AttributeMap expression_attribute_values;                       // ":name" -> value
  std::map<std::string, std::string> expression_attribute_names;  // "#name" -> attribute
  // The names of the table's key attributes, which confirm a conditional put (see put_item).
  std::vector<std::string> key_attributes;
};

// One condition of a legacy ScanFilter, e.g. {"GE", {N "2"}}.
struct ScanCondition {
  std::string comparison_operator;
  AttributeList values;
};

struct ScanRequest {
  std::string table;
  std::map<std::string, ScanCondition> scan_filter;
  int limit = 0;  // 0: the service's default
  // Where to go on: the last_evaluated_key of the previous page (empty: from the start).
  AttributeMap exclusive_start_key;
};

struct ScanResult {
  std::vector<AttributeMap> items;
  AttributeMap last_evaluated_key;  // empty when the table has been read to its end
};

class DynamoDbClient {
 public:
  DynamoDbClient(const ClientConfiguration& config,
                 std::shared_ptr<CredentialsProvider> credentials,
                 std::shared_ptr<spdlog::logger> logger);

  // A refused condition fails with error().is_conditional_check_failed(). A conditional put that
  // took more than one attempt may have been written by an earlier one whose answer was lost, its
  // own write then failing the condition of the next: such a refusal is checked with a consistent
  // GetItem of the item's key, and the put succeeds when the table holds exactly the item.
  Outcome<bool> put_item(const PutItemRequest& request) const;
  // The item, or nullopt when the table has none under `key`.
  Outcome<std::optional<AttributeMap>> get_item(const std::string& table, const AttributeMap& key,
                                                bool consistent_read = false) const;
  Outcome<ScanResult> scan(const ScanRequest& request) const;

 private:
  Outcome<nlohmann::json> post(const std::string& operation, const nlohmann::json& body) const;

  ServiceCaller caller_;
};

}  // namespace tolvane::cloud
