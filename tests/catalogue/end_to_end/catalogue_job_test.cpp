// Jobs through the catalogue, local-only mode: synthetic recordings served by the loopback nginx
// (the "nginx" fixture), their list written by tools/make_oda_list into the share directory. The
// catalogue is queried, the object selected and files added by the neighbour rule; the start rule
// runs the job to COMPLETED (and refuses a second start meanwhile); a new query marks the
// recordings downloaded and not of an unfinished job; a job stopped at stage TWO by
// tools/tolvane_job marks its recordings; tools/tolvane_job, now through the catalogue, runs
// the first job again to the same public files, and refuses named recordings the neighbour rule
// would leave out.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/settings/config_test_support.hpp"
#include "engine/engine_job_support.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/server/job/collection_preparation.hpp"
#include "tolvane/server/tol_central.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kNginx = TOLVANE_NGINX_STATE_DIR;

std::map<std::string, std::string> folder_bytes(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().filename().string()] = {std::istreambuf_iterator<char>(in),
                                           std::istreambuf_iterator<char>()};
  }
  return files;
}

int run(const std::string& command) {
  int status = 0;
  testing::run_command(command + " >/dev/null 2>&1", &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The recordings of the selected object by file name.
std::map<std::string, std::shared_ptr<OpenDataArchiveFile>> by_name(TolCentral& central) {
  std::map<std::string, std::shared_ptr<OpenDataArchiveFile>> files;
  std::lock_guard lock(central.selection_mutex);
  for (const auto& f : *central.selected_object->files) {
    files[link_file_name(f->download_link)] = f;
  }
  return files;
}

TEST(CatalogueJob, QuerySelectStartMarksAndTheJobTool) {
  int port = 0;
  std::ifstream(kNginx / "port") >> port;
  ASSERT_GT(port, 0) << "nginx is not running";
  const std::string folder = "catalogue-" + std::to_string(::getpid());
  const fs::path www = kNginx / "www" / folder;
  const fs::path work = fs::path(TOLVANE_BINARY_DIR) / "test_scratch" / folder;
  fs::remove_all(www);
  fs::remove_all(work);
  fs::create_directories(www);
  const fs::path share = work / "share", data = work / "data";
  fs::create_directories(share);
  fs::create_directories(data);

  // Two recordings after each other at 1500 MHz and one at 1520 MHz at the time of the first.
  const std::vector<std::string> names = testing::write_job_recordings(www);
  ASSERT_EQ(run(std::string(TOLVANE_MAKE_ODA_LIST) + " -o '" + (share / kOdaListFileName).string() +
                "' --base-url http://127.0.0.1:" + std::to_string(port) + "/" + folder + "/ '" +
                www.string() + "'/*.raw"),
            0);

  tolvane_test::local_only_settings(share);
  {
    auto lock = Config::edit_lock();
    auto c = Config::config_struct();
    c->tolvane_public_local = "require";
    c->iq_default = false;
    c->memory_limit_method = 2;
    c->memory_limit = 1.0f;
    c->min_disk_space_gb = 1.0f;
    c->local_backends.at(0).data_directory = data.string();
    c->local_backends.at(0).enable = true;
    c->current_local_backend = 0;
    Config::write_instance();  // for tools/tolvane_job
  }
  EngineOptions options;
  options.data_server_domain = ".0.0.1";
  options.monitor_tick = 200ms;
  auto central = std::make_unique<TolCentral>(nullptr, options);

  // 1. Query, select, add by the neighbour rule.
  central->request_default_query();
  ASSERT_TRUE(central->wait_until_idle(60s));
  ASSERT_TRUE(central->select_object("SYNTH"));
  auto files = by_name(*central);
  ASSERT_EQ(files.size(), 3u);
  ASSERT_EQ(central->add_to_next_collection(files[names[0]]), nullptr);
  EXPECT_TRUE(files[names[1]]->is_neighbor);  // the continuation at the same frequency
  ASSERT_EQ(central->add_to_next_collection(files[names[1]]), nullptr);
  central->job_params.desired_bin_size = 4000.0f;

  // 2. The start rule starts the job; a second start meanwhile is refused.
  ASSERT_EQ(central->start_next_collection(), StartPopup::NONE);
  EXPECT_EQ(central->start_next_collection(), StartPopup::CANNOT_START);
  // The window goes on while the job runs: a query beside the job's threads, the object selected
  // again, the estimate recomputed.
  central->request_default_query();
  ASSERT_TRUE(central->wait_until_idle(60s));
  ASSERT_TRUE(central->select_object("SYNTH"));
  central->update_next_collection_estimate();
  ASSERT_EQ(testing::wait_for_job_end(central->engine, 10min), JobState::COMPLETED);
  const auto public_files = folder_bytes(data / "public");

  // 3. The finished job's recordings are downloaded, not of an unfinished job.
  central->request_default_query();
  ASSERT_TRUE(central->wait_until_idle(60s));
  ASSERT_TRUE(central->select_object("SYNTH"));
  files = by_name(*central);
  EXPECT_TRUE(files[names[0]]->downloaded && files[names[1]]->downloaded);
  EXPECT_FALSE(files[names[0]]->in_previous_job || files[names[1]]->in_previous_job);
  EXPECT_FALSE(files[names[2]]->downloaded);

  const std::string job_args =
      " SYNTH --bin-size 4000 --iq=false --data-server-domain .0.0.1 "
      "--monitor-tick-ms 200";
  EXPECT_EQ(
      run(std::string(TOLVANE_JOB) + job_args + " --files " + names[2] + " --stop-at-stage TWO"),
      static_cast<int>(JobState::STOPPED));
  central->request_default_query();
  ASSERT_TRUE(central->wait_until_idle(60s));
  ASSERT_TRUE(central->select_object("SYNTH"));
  files = by_name(*central);
  EXPECT_TRUE(files[names[2]]->in_previous_job);
  EXPECT_FALSE(files[names[0]]->in_previous_job);

  // 4. The job tool on the first job's files (named: the object's third file, which sorts after
  // them, must stay out): exit 0 and the same public files.
  central.reset();
  EXPECT_EQ(run(std::string(TOLVANE_JOB) + job_args + " --files " + names[0] + "," + names[1]), 0);
  EXPECT_EQ(folder_bytes(data / "public"), public_files);

  // 5. Named recordings the neighbour rule would leave out (the second one at 1500 MHz and the
  // one at 1520 MHz at the time of the first are no neighbours): the tool does not start the job
  // and names the one left out; a script sees exit 1.
  const fs::path err = work / "left_out.err";
  EXPECT_EQ(run("(" + std::string(TOLVANE_JOB) + job_args + " --files " + names[1] + "," +
                names[2] + " 2>'" + err.string() + "')"),
            1);
  std::ifstream in(err);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("would leave out"), std::string::npos) << text;
  EXPECT_NE(text.find(names[1]) == std::string::npos, text.find(names[2]) == std::string::npos)
      << "exactly one of them named: " << text;
  EXPECT_EQ(folder_bytes(data / "public"), public_files);

  fs::remove_all(www);
}

}  // namespace
}  // namespace tolvane
