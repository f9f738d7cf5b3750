/*
 * Records collections and their progress in DynamoDB tables through a client fetched anew for each
 * call from client_source_, which may yield none. Each call turns the client's outcome into a
 * RecordOutcome: success stays as it is, a failed condition becomes REFUSED, and any other error
 * becomes FAILED, always keeping whether the request was retried. Registration writes only when no
 * item with that collection_id exists, and replacement only when one does. A refused registration
 * is checked against the stored item's encryption key, so that an attempt whose answer was lost
 * still counts as done.
 */
#include "tolvane/server/records/cloud_collection_records.hpp"

#include "tolvane/common/cloud/tables.hpp"

namespace tolvane {

using cloud::AttributeMap;
using cloud::AttributeValue;

namespace {

constexpr const char* kNoClient = "no DynamoDB client (not logged in)";

template <class T>
RecordOutcome record_outcome(const cloud::Outcome<T>& outcome) {
  RecordOutcome out;
  out.retried = outcome.retried();
  // A successful outcome keeps the default status and message, with only the retry flag set.
  if (outcome) return out;
  const auto& error = outcome.error();
  if (error.is_conditional_check_failed()) {
    out.status = RecordStatus::REFUSED;
    // The error's name stands in when it has no message text.
    out.message = error.message.empty() ? error.name : error.message;
  } else {
    out.status = RecordStatus::FAILED;
    out.message = error.describe();
  }
  return out;
}

// The "encryption_key" text of an item's metadata, or nullptr.
const std::string* item_key(const AttributeMap& item) {
  const auto metadata = item.find("metadata");
  if (metadata == item.end()) return nullptr;
  return item_text(metadata->second.map(), "encryption_key");
}

}  // namespace

CloudCollectionRecords::CloudCollectionRecords(ClientSource client_source,
                                               std::shared_ptr<spdlog::logger> logger)
    : client_source_(std::move(client_source)), logger_(std::move(logger)) {}

CloudCollectionRecords::CloudCollectionRecords(std::shared_ptr<AnonAwsAuthenticator> authenticator,
                                               std::shared_ptr<spdlog::logger> logger)
    : CloudCollectionRecords(
          [authenticator]() -> std::shared_ptr<cloud::DynamoDbClient> {
            // A null authenticator yields no client, which every call then reports as FAILED with
            // kNoClient.
            return authenticator ? authenticator->get_dynamodb_client() : nullptr;
          },
          std::move(logger)) {}

std::string CloudCollectionRecords::collection_table() const { return cloud::collection_table; }

RecordOutcome CloudCollectionRecords::put_progress(const AttributeMap& item) {
  const auto client = client_source_();
  if (!client) return RecordOutcome::failure(RecordStatus::FAILED, kNoClient);
  return record_outcome(client->put_item({cloud::progress_table, item, "", {}, {}}));
}

RecordOutcome CloudCollectionRecords::register_collection(const AttributeMap& item) {
  const auto client = client_source_();
  if (!client) return RecordOutcome::failure(RecordStatus::FAILED, kNoClient);
  RecordOutcome out = record_outcome(client->put_item(
      {cloud::collection_table, item, "attribute_not_exists(collection_id)", {}, {}}));
  // Only a refusal, meaning the item already exists, is looked into; OK and FAILED outcomes return
  // as they are.
  if (out.status != RecordStatus::REFUSED) return out;

  // An attempt whose answer was lost may have made the item that refused a later one. It did when
  // the stored item carries this item's key, which is new for every registration. Asked on every
  // refusal, not only when the outcome counts a retry: libcurl sends a request again by itself
  // when a reused connection closes without answer, and that resend is not counted.
  const std::string* uuid = item_text(item, "uuid");
  const std::string* collection_id = item_text(item, "collection_id");
  const std::string* key = item_key(item);
  // Without uuid, collection_id and key, the stored item cannot be matched, so the refusal stands.
  if (!uuid || !collection_id || !key) return out;
  // A consistent read is used so that an item just written by the lost attempt is seen.
  const auto stored = client->get_item(
      cloud::collection_table,
      {{"uuid", AttributeValue::S(*uuid)}, {"collection_id", AttributeValue::S(*collection_id)}},
      /*consistent_read=*/true);
  // A failed read, or no stored item, leaves the refusal in place.
  if (stored && stored.result()) {
    const std::string* stored_key = item_key(*stored.result());
    if (stored_key && *stored_key == *key) {
      if (logger_) {
        logger_->info("Registration of {} was made by an attempt whose answer was lost",
                      *collection_id);
      }
      return RecordOutcome{RecordStatus::OK, "", out.retried};
    }
  }
  return out;
}

RecordOutcome CloudCollectionRecords::replace_collection(const AttributeMap& item) {
  const auto client = client_source_();
  if (!client) return RecordOutcome::failure(RecordStatus::FAILED, kNoClient);
  // A missing collection_id is sent as an empty value, so the condition is still applied rather
  // than dropped.
  const std::string* collection_id = item_text(item, "collection_id");
  return record_outcome(client->put_item(
      {cloud::collection_table,
       item,
       "collection_id = :collection_id",
       {{":collection_id", AttributeValue::S(collection_id ? *collection_id : std::string())}},
       {}}));
}

ItemOutcome CloudCollectionRecords::get_collection(const std::string& uuid,
                                                   const std::string& collection_id) {
  ItemOutcome out;
  const auto client = client_source_();
  if (!client) {
    out.status = RecordStatus::FAILED;
    out.message = kNoClient;
    return out;
  }
  const auto got = client->get_item(
      cloud::collection_table,
      {{"uuid", AttributeValue::S(uuid)}, {"collection_id", AttributeValue::S(collection_id)}});
  // Only the base part is overwritten (status, message and retried), so the item stays empty
  // unless one is found.
  static_cast<RecordOutcome&>(out) = record_outcome(got);
  if (!got) return out;
  // A successful read that finds no item is reported as NOT_FOUND, which keeps it apart from a
  // failed request.
  if (!got.result()) {
    out.status = RecordStatus::NOT_FOUND;
    out.message = "not found";
    return out;
  }
  out.item = *got.result();
  return out;
}

}  // namespace tolvane
