/*
 * Wraps DynamoDB's JSON 1.0 protocol. post sends one operation through a signed ServiceCaller and
 * insists on a JSON object as the answer. put_item, get_item and scan build their bodies from
 * request structs and decode items with attribute_map_from_json. Every operation is marked
 * idempotent, so calls may be retried. put_item therefore checks a conditional failure after a
 * retry by reading the item back, and the attempt counts of both calls are added together.
 */
#include "tolvane/common/cloud/dynamodb_client.hpp"

namespace tolvane::cloud {

namespace {
const ServiceDescription kDynamoDb{"dynamodb", "DYNAMODB", "dynamodb", ErrorStyle::Json, false};

// Like the Cognito one, but it keeps the attempt count of the call whose answer was unusable.
template <class T>
Outcome<T> bad_answer(const std::string& what, int attempts) {
  return Outcome<T>::fail({"InvalidResponse", what, 200}, attempts);
}
}  // namespace

DynamoDbClient::DynamoDbClient(const ClientConfiguration& config,
                               std::shared_ptr<CredentialsProvider> credentials,
                               std::shared_ptr<spdlog::logger> logger)
    : caller_(kDynamoDb, config, std::move(credentials), std::move(logger)) {}

Outcome<nlohmann::json> DynamoDbClient::post(const std::string& operation,
                                             const nlohmann::json& body) const {
  HttpRequest request;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-amz-json-1.0"},
                     {"X-Amz-Target", "DynamoDB_20120810." + operation}};
  request.body = body.dump();
  // Sending every operation as idempotent is what lets a conditional PutItem be retried, and that
  // retry is what the read-back in put_item deals with.
  auto outcome = caller_.call(operation, Idempotency::Idempotent, request);
  if (!outcome) return Outcome<nlohmann::json>::fail(outcome.error(), outcome.attempts());
  auto j = nlohmann::json::parse(outcome.result().body, nullptr, false);
  if (!j.is_object())
    return bad_answer<nlohmann::json>(operation + " answered no JSON object", outcome.attempts());
  return Outcome<nlohmann::json>::ok(std::move(j), outcome.attempts());
}

Outcome<bool> DynamoDbClient::put_item(const PutItemRequest& request) const {
  nlohmann::json body{{"TableName", request.table}, {"Item", to_json(request.item)}};
  // The optional expression parts are added only when given, so a plain put sends just the table
  // and the item.
  if (!request.condition_expression.empty())
    body["ConditionExpression"] = request.condition_expression;
  if (!request.expression_attribute_values.empty()) {
    body["ExpressionAttributeValues"] = to_json(request.expression_attribute_values);
  }
  if (!request.expression_attribute_names.empty()) {
    body["ExpressionAttributeNames"] = request.expression_attribute_names;
  }
  auto answer = post("PutItem", body);
  if (answer) return Outcome<bool>::ok(true, answer.attempts());
  // A read-back is tried only for a condition failure on a retried call with known key attributes.
  // For example, attempt 1 writes but its answer is lost, and attempt 2 then fails the condition
  // against that same item. Every other error is returned as it is.
  if (!answer.error().is_conditional_check_failed() || !answer.retried() ||
      request.key_attributes.empty()) {
    return Outcome<bool>::fail(answer.error(), answer.attempts());
  }
  // An earlier attempt may have written the item: then the table holds exactly it.
  AttributeMap key;
  for (const auto& name : request.key_attributes) {
    const auto it = request.item.find(name);
    // If the item lacks a key attribute, no key can be built and the original error stands.
    if (it == request.item.end()) return Outcome<bool>::fail(answer.error(), answer.attempts());
    key.emplace(name, it->second);
  }
  // A consistent read makes a write from an earlier attempt visible.
  const auto stored = get_item(request.table, key, true);
  const int attempts = answer.attempts() + stored.attempts();
  // Success requires the stored item to equal the one sent. A different item, a missing one or a
  // failed read-back keeps the condition error, with the summed attempts.
  if (stored && stored.result() && *stored.result() == request.item) {
    return Outcome<bool>::ok(true, attempts);
  }
  return Outcome<bool>::fail(answer.error(), attempts);
}

Outcome<std::optional<AttributeMap>> DynamoDbClient::get_item(const std::string& table,
                                                              const AttributeMap& key,
                                                              bool consistent_read) const {
  nlohmann::json body{{"TableName", table}, {"Key", to_json(key)}};
  if (consistent_read) body["ConsistentRead"] = true;
  using Result = std::optional<AttributeMap>;
  auto answer = post("GetItem", body);
  if (!answer) return Outcome<Result>::fail(answer.error(), answer.attempts());
  const auto& j = answer.result();
  // A missing Item field means no such key, reported as an empty optional rather than an error.
  if (!j.contains("Item")) return Outcome<Result>::ok(std::nullopt, answer.attempts());
  try {
    return Outcome<Result>::ok(attribute_map_from_json(j["Item"]), answer.attempts());
  } catch (const std::exception& e) {
    return bad_answer<Result>(std::string("GetItem answered a malformed item: ") + e.what(),
                              answer.attempts());
  }
}

Outcome<ScanResult> DynamoDbClient::scan(const ScanRequest& request) const {
  nlohmann::json body{{"TableName", request.table}};
  // A limit of zero or less sends no Limit, leaving the page size to the service.
  if (request.limit > 0) body["Limit"] = request.limit;
  if (!request.exclusive_start_key.empty())
    body["ExclusiveStartKey"] = to_json(request.exclusive_start_key);
  if (!request.scan_filter.empty()) {
    nlohmann::json filter = nlohmann::json::object();
    // Each filtered attribute maps to its comparison operator and list of values.
    for (const auto& [attribute, condition] : request.scan_filter) {
      nlohmann::json values = nlohmann::json::array();
      for (const auto& v : condition.values) values.push_back(v.to_json());
      filter[attribute] = {{"ComparisonOperator", condition.comparison_operator},
                           {"AttributeValueList", values}};
    }
    body["ScanFilter"] = filter;
  }
  auto answer = post("Scan", body);
  if (!answer) return Outcome<ScanResult>::fail(answer.error(), answer.attempts());
  const auto& j = answer.result();
  ScanResult result;
  try {
    if (j.contains("Items")) {
      for (const auto& item : j["Items"]) result.items.push_back(attribute_map_from_json(item));
    }
    // A LastEvaluatedKey means more items remain; passing it back as exclusive_start_key continues
    // the scan.
    if (j.contains("LastEvaluatedKey"))
      result.last_evaluated_key = attribute_map_from_json(j["LastEvaluatedKey"]);
  } catch (const std::exception& e) {
    return bad_answer<ScanResult>(std::string("Scan answered a malformed item: ") + e.what(),
                                  answer.attempts());
  }
  return Outcome<ScanResult>::ok(std::move(result), answer.attempts());
}

}  // namespace tolvane::cloud
