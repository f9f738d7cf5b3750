#pragma once
// The "Local" page of the add-backend dialog: a name, a data directory (typed or chosen with the
// directory picker) and the hash-checking choice. "Next" checks them (local_login_next), makes a
// LocalAuthenticator and logs it in, which records the backend in the settings; the dialog then
// reads the new backend's record from `settings`. The form is one per process and survives the
// page. draw() and the buttons run on the GUI thread; the constructor touches no ImGui state, so
// the start-up thread may make a page to own an authenticator.
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "tolvane/common/cloud/login.hpp"
#include "tolvane/common/settings/local_backend_config.hpp"
#include "tolvane/common/ui/directory_picker.hpp"

namespace tolvane {

// Why `name` cannot name a new backend, or an empty text when it can. The first rule that applies
// wins: empty; more than 64 bytes; contains "tolvane" in any letter case; equal, in any letter
// case, to the name of a configured local or HTTP backend. Reads the settings under
// Config::edit_lock().
std::string validate_backend_name(const std::string& name);

// The data directory a picked folder names: the folder itself, or the folder that holds it when it
// is a data directory's "public" folder (named so, without a "public" folder of its own), which
// is where the backend reads the collections.
std::filesystem::path local_data_directory(const std::string& picked);

// What "Next" decides for the typed values: the text for the page's red line, or the new backend's
// record (already populated from the data directory, local_data_directory of the typed one).
// Touches the disk but changes nothing.
std::variant<std::string, LocalBackendConfig> local_login_next(const std::string& name,
                                                               const std::string& directory,
                                                               bool check_hashes);

class LocalLogin : public BaseLogin {
 public:
  // The form, one per process (GUI thread only).
  struct Form {
    char name[256] = "";
    char directory[1024] = "";
    char error[128] = "";
    bool check_hashes = true;
  };
  static Form& form();

  LocalLogin();

  void draw() override;

  // What the buttons do, without the drawing ("Cancel" does not close the popup here).
  void press_next();
  void press_cancel();
  // Takes the picker's choice, if any, into the directory field.
  void take_picker_selection();

  DirectoryPicker& picker() { return picker_; }

  // The record of the last successful "Next" (LocalBackendConfig::to_yaml); null before.
  YAML::Node settings;

 private:
  std::shared_ptr<spdlog::logger> logger_;
  DirectoryPicker picker_{kPickerDirectoryFlags};
};

}  // namespace tolvane
