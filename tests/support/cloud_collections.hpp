#pragma once
// Collections published into the loopback cloud services (the ctest fixture cloud_services), for
// the tests of the public cloud backend and of the backends that ask it for central digests:
//
//   login_public_backend();                 // an anonymous login, its "Tolvane Public" backend
//                                           // in the slot (tol_backend)
//   publish(c.public_dir, c.id);            // .tdm/.iqm/.tds/.iqs into the data bucket, the list
//                                           // item into "TDC", the digest item into
//                                           // "LocalCollectionsDebug"
//   publish(dir, id, {.central = CentralItem::WRONG_DIGEST, .skip_suffixes = {".tdm"}});
//   clear_public_backend();
//
// The list item is what the cloud table holds for a published collection: {"uuid", "version" N
// "2", "metadata"}, the metadata as the collection file's TDCMetadata::to_dynamodb_item with
// "tileSize" replaced by "tileWidth"/"tileHeight", no key or IV, and "provider" "AWS" (the clear
// collection file stores LOCAL). The digest item is {uuid, collection_id, plain_tdc_hash = BLAKE3
// of the clear collection file}.
//
// The test program must define TOLVANE_CLOUD_STATE_DIR (tests/CMakeLists.txt does for this
// library's users) and run under the cloud_services fixture. Tests of the list share the table
// "TDC": they take RESOURCE_LOCK tdc_table and start with reset_tdc_table().
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/common/cloud/anon_aws_authenticator.hpp"

namespace tolvane::testing {

enum class CentralItem {
  DIGEST,        // the clear collection file's digest
  WRONG_DIGEST,  // 64 hex digits of another file
  NO_DIGEST,     // the item without "plain_tdc_hash"
  NONE,          // no item
};

struct PublishOptions {
  CentralItem central = CentralItem::DIGEST;
  bool list_item = true;  // the item of "TDC"
  // Files of the collection left out of the data bucket, by their ending (".tdm", ".iqs", ...).
  std::set<std::string> skip_suffixes{};
};

struct PublishedCollection {
  std::string id;
  std::string uuid;
  std::string tdc_hash;                   // BLAKE3 hex of the clear collection file
  std::shared_ptr<TDCMetadata> metadata;  // as read from that file
  cloud::AttributeMap list_item;          // as put into "TDC" (also when list_item is false)
};

// Points the cloud clients at the loopback services (cloud_test::Services::use) and logs an
// anonymous authenticator in; throws std::runtime_error when the login fails within 20 s.
std::shared_ptr<AnonAwsAuthenticator> login_anonymous(const std::string& name = "Tolvane Public");

// login_anonymous, then an AwsBackendClient named `name` in the slot (broadcast on its condition
// variable). Returns the backend. The Explorer's loggers must be registered and created.
std::shared_ptr<AwsBackendClient> login_public_backend(const std::string& name = "Tolvane Public");
// Empties the slot (the backend is destroyed once the caller's references are gone).
void clear_public_backend();

// Publishes the collection `id` whose files lie in `folder` (its clear .tdc among them), with the
// clients of `auth` (default: those of the backend in the slot). Throws std::runtime_error when a
// put fails.
PublishedCollection publish(const std::filesystem::path& folder, const std::string& id,
                            const PublishOptions& options = {},
                            std::shared_ptr<AnonAwsAuthenticator> auth = nullptr);

// The list item's metadata for a collection file's metadata (see above).
cloud::AttributeMap list_metadata(const TDCMetadata& metadata);
// Puts one raw item into "TDC".
void put_list_item(const cloud::AttributeMap& item,
                   std::shared_ptr<AnonAwsAuthenticator> auth = nullptr);

// "TDC" deleted, and deleted then created again as the services' start creates it (hash key
// "uuid"), with plain DeleteTable/CreateTable requests to the loopback DynamoDB.
void delete_tdc_table();
void reset_tdc_table();

}  // namespace tolvane::testing
