// tolvane_settings KEY=VALUE...: sets scalar settings of "tolvane_config.yml" in the share
// directory (TOLVANE_SHARE, or the default), as the configuration window would: under the
// settings' edit lock, then written back. KEY is the dotted path of the YAML key, for example
// "server.engine.iq_default=true", "server.tolvane_public.local=require" or
// "server.local_backends.0.enable=true" (list entries by index). A developer tool.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "tolvane/common/settings/config.hpp"

namespace {

std::vector<std::string> split_key(const std::string& key) {
  std::vector<std::string> parts;
  std::stringstream in(key);
  std::string part;
  while (std::getline(in, part, '.')) parts.push_back(part);
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help") {
    std::cout << "Usage: tolvane_settings KEY=VALUE...  (KEY a dotted path, e.g. "
                 "server.engine.iq_default)\n";
    return argc < 2 ? 2 : 0;
  }
  try {
    tolvane::Config::create_instance();
    // The load has replaced what it refused by defaults; the edit goes on from there.
    if (!tolvane::Config::error_text.empty()) {
      std::cerr << "tolvane_settings: the settings had problems:\n" << tolvane::Config::error_text;
    }
    auto lock = tolvane::Config::edit_lock();
    auto live = tolvane::Config::config_struct();
    YAML::Node root = live->to_yaml();
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto eq = arg.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::cerr << "tolvane_settings: " << arg << " is not KEY=VALUE\n";
        return 2;
      }
      const auto parts = split_key(arg.substr(0, eq));
      // yaml-cpp nodes are handles: walking by assignment would rebind, so keep each level.
      std::vector<YAML::Node> path{root};
      for (const auto& part : parts) {
        // A list entry by its index: "server.local_backends.0.enable".
        const bool index = path.back().IsSequence() && !part.empty() &&
                           part.find_first_not_of("0123456789") == std::string::npos;
        YAML::Node next = index ? path.back()[std::stoul(part)] : path.back()[part];
        if (!next.IsDefined() || part.empty()) {
          std::cerr << "tolvane_settings: no setting " << arg.substr(0, eq) << "\n";
          return 2;
        }
        path.push_back(next);
      }
      if (!path.back().IsScalar()) {
        std::cerr << "tolvane_settings: " << arg.substr(0, eq) << " is not a scalar setting\n";
        return 2;
      }
      path.back() = arg.substr(eq + 1);
    }
    tolvane::ConfigStruct edited(root);  // throws for a value of the wrong type
    edited.uuid = live->uuid;
    edited.strings = live->strings;
    *live = edited;
    tolvane::Config::write_instance();
  } catch (const std::exception& e) {
    std::cerr << "tolvane_settings: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
