/*
 * Reads and writes the two agreement files and caches each answer in an atomic flag. The
 * constructors load both files once. The setters store the answer, write the file through a
 * temporary and set reload_needed_, so the next is_*_accepted call re-reads both files and reports
 * what actually reached the disk.
 */
#include "tolvane/common/ui/eula.hpp"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"

namespace tolvane {

Eula::Eula() : Eula(Config::config_struct(), {}) {}

Eula::Eula(std::filesystem::path share_path) : Eula(nullptr, std::move(share_path)) {}

// With a settings record, the share path comes from it and the share_path argument is ignored; the
// public share-path constructor passes a null record.
Eula::Eula(std::shared_ptr<ConfigStruct> config, std::filesystem::path share_path)
    : config_(std::move(config)),
      share_path_(config_ ? std::filesystem::path(config_->share_path) : std::move(share_path)),
      logger_(get_logger("Eula")) {
  load_explorer_acceptance();
  load_engine_acceptance();
  // reload_needed_ starts true; clearing it after this first load keeps the first query from
  // reading the files again.
  reload_needed_ = false;
}

void Eula::load_engine_acceptance() { engine_accepted_ = load(kEngineFile); }
void Eula::load_explorer_acceptance() { explorer_accepted_ = load(kExplorerFile); }

bool Eula::load(const char* file_name) const {
  const auto path = share_path_ / file_name;
  // The main loops ask every frame and have nothing to catch with: any trouble here means
  // "not accepted", and the agreement window asks again.
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) {
    logger_->warn("Cannot check agreement file {}: {}", path.string(), ec.message());
    return false;
  }
  if (!exists) return false;
  try {
    const YAML::Node doc = YAML::LoadFile(path.string());
    if (!doc.IsMap()) {
      // An empty file loads as a null node and counts as not accepted, without a warning.
      if (!doc.IsNull()) logger_->warn("Agreement file {} is not a map", path.string());
      return false;
    }
    const YAML::Node accepted = doc["accepted"];
    // Any defined, non-null value counts as accepted, not only a number of seconds.
    return accepted.IsDefined() && !accepted.IsNull();
  } catch (const std::exception& e) {
    logger_->warn("Cannot read agreement file {}: {}", path.string(), e.what());
    return false;
  }
}

void Eula::write(const char* file_name, bool accepted) const {
  const auto path = share_path_ / file_name;
  YAML::Emitter out;
  YAML::Node doc(YAML::NodeType::Map);
  if (accepted) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    doc["accepted"] =
        static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  } else {
    doc["accepted"] = YAML::Null;
  }
  out << doc;
  // Written beside the file and renamed over it, so a failed write leaves the old answer whole.
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream file(tmp, std::ios::trunc);
    file << out.c_str() << '\n';
    // Flushing before the check makes a failed write show in the stream state; otherwise it could
    // surface only when the stream closes, where nothing checks it.
    file.flush();
    if (!file) {
      logger_->warn("Cannot write agreement file {}", tmp.string());
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    logger_->warn("Cannot write agreement file {}: {}", path.string(), ec.message());
    std::filesystem::remove(tmp, ec);
  }
}

void Eula::reload_if_needed() {
  if (!reload_needed_) return;
  load_explorer_acceptance();
  load_engine_acceptance();
  reload_needed_ = false;
}

bool Eula::is_engine_accepted() {
  reload_if_needed();
  return engine_accepted_;
}

bool Eula::is_explorer_accepted() {
  reload_if_needed();
  return explorer_accepted_;
}

void Eula::set_engine_accepted(bool accepted) {
  engine_accepted_ = accepted;
  write(kEngineFile, accepted);
  // The flag may now hold an answer that the write failed to store; the reload this triggers
  // replaces it with what the file says.
  reload_needed_ = true;
}

void Eula::set_explorer_accepted(bool accepted) {
  explorer_accepted_ = accepted;
  write(kExplorerFile, accepted);
  reload_needed_ = true;
}

}  // namespace tolvane
