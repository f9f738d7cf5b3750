#pragma once
// A real LocalBackendClient over a data folder, for the tests of the backends and of everything
// that reads collections through one (assemblers, benchmarks): a name of its own, the Explorer's
// loggers registered, its log lines copied into `log`, and query and load that wait for their
// worker.
//
//   RealLocalBackend b(scratch.path(), /*hashes=*/false);
//   b.query(); b.load(collection.id);
//   TDSAssembler assembler(b.client, collection.id, {480, 400}, "view");
//
// Needs tolvane_backends. `log` is written by the backend's threads: read it once they are idle.
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/local_authenticator.hpp"
#include "tolvane/client/backends/local_backend_client.hpp"
#include "tolvane/common/loggers.hpp"

namespace tolvane::testing {

struct RealLocalBackend {
  std::ostringstream log;
  std::shared_ptr<LocalBackendClient> client;

  RealLocalBackend(const std::filesystem::path& data_dir, bool hashes,
                   const std::string& text_dir = "") {
    static const bool loggers = [] {
      register_explorer_loggers();
      create_loggers();
      return true;
    }();
    (void)loggers;
    // A name of its own: backends of one name share their logger, and with it this sink.
    static int count = 0;
    const std::string name = "test" + std::to_string(++count);
    LocalBackendConfig config(name, text_dir.empty() ? data_dir.string() : text_dir, hashes);
    client =
        std::make_shared<LocalBackendClient>(std::make_shared<LocalAuthenticator>(name), config);
    client->add_log_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  }
  LocalBackendClient* operator->() { return client.get(); }
  bool logged(const std::string& text) const { return log.str().find(text) != std::string::npos; }

  BackendStatus query() {
    client->query_tdcs();
    client->join_query_worker();
    return client->get_query_status();
  }
  // Loads the collection; returns the queued region.
  std::shared_ptr<CollectionROI> load(const std::string& id) {
    auto roi = std::make_shared<CollectionROI>(id, tolvane_plugins::PortalBounds());
    EXPECT_TRUE(client->load_collection(roi));
    client->join_load_collection_worker();
    std::shared_ptr<CollectionROI> out;
    EXPECT_TRUE(client->get_loaded_roi(out));
    client->pop_loaded_roi();
    return out;
  }
  std::set<std::string> ids() {
    std::set<std::string> out;
    for (const auto& [id, c] : client->get_tdcs()) out.insert(id);
    return out;
  }
};

}  // namespace tolvane::testing
