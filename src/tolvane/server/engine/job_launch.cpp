/*
 * Sets up a job from the caller's side: engine_login picks the mode and waits for the anonymous
 * login, select_job_files picks one object's recordings from the archive list, and start_job
 * checks the active local backend before handing the files to Engine::start.
 */
#include "tolvane/server/engine/job_launch.hpp"

#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/cloud/login.hpp"
#include "tolvane/server/job/collection_preparation.hpp"

namespace tolvane {

// Only the exact text "require" means local resources only; any other value takes the anonymous
// login.
bool local_only(const ConfigStruct& settings) { return settings.tolvane_public_local == "require"; }

std::shared_ptr<AnonAwsAuthenticator> engine_login(const ConfigStruct& settings,
                                                   std::chrono::milliseconds timeout) {
  if (local_only(settings)) return nullptr;
  auto authenticator = std::make_shared<AnonAwsAuthenticator>("Tolvane Public");
  authenticator->login(AnonAwsCredentials{}, YAML::Node());
  // The state is read before the deadline is checked, so with a zero timeout a login already
  // complete still returns, while any other state throws at once.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const LoginState state = authenticator->get_login_state();
    if (state == kLoggedIn) return authenticator;
    if (state == kLoginFailed || state == kLoggedOut ||
        std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("Anonymous login failed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ODAFileSet select_job_files(const ODAFileRecords& list, const std::string& object,
                            const std::vector<std::string>& names) {
  // With no names, `named` is empty, every record of the object is taken and `wanted` starts
  // empty, so no missing-file error can follow.
  const std::set<std::string> named(names.begin(), names.end());
  std::set<std::string> wanted = named;  // the names not found yet
  ODAFileSet files;
  bool object_seen = false;
  for (const auto& record : list) {
    // Null records and other objects' records are skipped before `object_seen` is set.
    if (!record || record->object != object) continue;
    object_seen = true;
    // Membership in the names given: once the last one is found, later files stay out.
    const std::string name = link_file_name(record->download_link);
    if (!named.empty() && named.count(name) == 0) continue;
    // Erasing a name already found does nothing, so each later record with that file name is
    // inserted as well.
    wanted.erase(name);
    files.insert(record);
  }
  if (!object_seen) throw std::runtime_error(fmt::format("Unknown object {}", object));
  // Only the first missing name in set order is reported, even when several are missing.
  if (!wanted.empty()) {
    throw std::runtime_error(
        fmt::format("The archive list has no file {} of object {}", *wanted.begin(), object));
  }
  return files;
}

bool start_job(Engine& engine, const ConfigStruct& settings, const ODAFileSet& files,
               const JobParams& params) {
  const int index = settings.current_local_backend;
  // The negative test comes first because casting a negative index to size_t would turn it into a
  // huge value.
  if (index < 0 || static_cast<size_t>(index) >= settings.local_backends.size() ||
      !settings.local_backends[index].enable) {
    throw std::runtime_error("No enabled local backend");
  }
  return engine.start(files, params);
}

}  // namespace tolvane
