#pragma once
// The record store of the cloud: progress items in the table "EngineProgress", collection items
// in the collection table, through the DynamoDB client of the Engine's login. The client is asked
// for at each call; without one (not logged in) no request is sent and the call fails.
// Safe for any number of threads at once.
#include <functional>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/cloud/dynamodb_client.hpp"
#include "tolvane/server/job/collection_records.hpp"

namespace tolvane {

class CloudCollectionRecords : public CollectionRecords {
 public:
  // Where the client comes from at each call; an empty pointer means no client.
  using ClientSource = std::function<std::shared_ptr<cloud::DynamoDbClient>()>;

  CloudCollectionRecords(ClientSource client_source, std::shared_ptr<spdlog::logger> logger);
  // The clients of `authenticator` (AnonAwsAuthenticator::get_dynamodb_client at each call).
  CloudCollectionRecords(std::shared_ptr<AnonAwsAuthenticator> authenticator,
                         std::shared_ptr<spdlog::logger> logger);

  std::string collection_table() const override;
  RecordOutcome put_progress(const cloud::AttributeMap& item) override;
  // A refused registration counts as a success when the stored item carries this item's key: an
  // earlier attempt whose answer was lost made it.
  RecordOutcome register_collection(const cloud::AttributeMap& item) override;
  RecordOutcome replace_collection(const cloud::AttributeMap& item) override;
  ItemOutcome get_collection(const std::string& uuid, const std::string& collection_id) override;

 private:
  ClientSource client_source_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace tolvane
