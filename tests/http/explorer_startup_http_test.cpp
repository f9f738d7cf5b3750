// The Explorer's start-up run over a configured HTTP backend on the loopback nginx, with the
// public backend of the cloud_services fixture in the slot: the backend is logged in through the
// program's own factories and stored under the digest of its address.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/settings/config_test_support.hpp"
#include "support/cloud_collections.hpp"
#include "support/collection_builder.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/client/client_startup.hpp"
#include "tolvane/common/cloud/cloud_layer.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Reads the loopback server's port from ports.env in the HTTP state directory. The first line that
// starts with "PLAIN_PORT=" gives the number, parsed from index 11, just past that 11-character
// prefix, so "PLAIN_PORT=8081" gives 8081. A missing file or key ends in the throw below, and a
// value that is not a number makes std::stoi throw.
int plain_port() {
  std::ifstream in(fs::path(TOLVANE_HTTP_STATE_DIR) / "ports.env");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PLAIN_PORT=", 0) == 0) return std::stoi(line.substr(11));
  }
  throw std::runtime_error("No ports.env: run the test through ctest");
}

class ExplorerStartupHttp : public tolvane_test::TempShare {};

TEST_F(ExplorerStartupHttp, AConfiguredHttpBackendIsStored) {
  const auto layer = cloud::acquire_cloud_layer();
  register_explorer_loggers();
  create_loggers();
  const fs::path dir = fs::path(TOLVANE_HTTP_STATE_DIR) / "public" / "ExplorerStartupHttp";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The collection is built into the folder that nginx serves for this case and published there,
  // and the listing is later checked for its id c.id.
  const auto c = testing::build_collection(dir, {.seed = 3301});
  testing::login_public_backend();
  testing::publish(dir, c.id, {.list_item = false});

  Config::create_instance();
  // The host carries the case's folder after the port, so the backend's base URL reaches only the
  // files published above.
  const std::string host = fmt::format("127.0.0.1:{}/ExplorerStartupHttp/", plain_port());
  {
    auto config = Config::config_struct();
    // The edit is held under the config's edit lock in its own block, so the lock is released
    // before the address is read back and the startup reads the config.
    auto lock = Config::edit_lock();
    // Clearing both lists leaves the configured backends as just this HTTP one.
    config->local_backends.clear();
    config->http_backends.clear();
    config->http_backends.emplace_back(false, host, 80, "", true, 10000);
  }
  // The address is read back from the stored entry, because the key in startup.backends is the MD5
  // hex digest of what the config holds.
  const std::string address = Config::config_struct()->http_backends.at(0).address;
  testing::CapturingLogger log;
  {
    // The startup is scoped so that its backends end before the public backend is cleared and the
    // folder is removed.
    ClientStartup startup(log.get(), ClientStartup::default_factories());
    startup.init_backends();
    ASSERT_EQ(startup.backends.count(crypto::md5_hex(address)), 1u) << log.text();
    const auto backend = startup.backends.at(crypto::md5_hex(address));
    EXPECT_EQ(backend->get_provider(), Provider::HTTP);
    EXPECT_EQ(backend->get_tdcs().count(c.id), 1u);
    EXPECT_TRUE(log.contains("Initializing http backends"));
    // No start-up failure is recorded for this HTTP backend's address.
    EXPECT_FALSE(startup.startup_failure(ClientStartup::Kind::kHttp, address).has_value());
  }
  testing::clear_public_backend();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvane
