#pragma once
// The Explorer's removal of a local backend: the settings room's, logging on "Client".
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/local_backend_removal.hpp"

namespace tolvane {

inline LocalRemovalResult remove_local_backend(ConfigStruct& config, int index,
                                               const LocalFileKinds& kinds) {
  return remove_local_backend(config, index, kinds, get_logger("Client"));
}

}  // namespace tolvane
