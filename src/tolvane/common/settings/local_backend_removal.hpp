#pragma once
// Removing a local backend from the settings, with the optional deletion of its data files (the
// "Remove" action of both programs' local backend tables). GUI thread; the calls that change the
// list hold Config::edit_lock() throughout, so worker threads' snapshots see the list before or
// after, never in between.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "tolvane/common/settings/config_struct.hpp"

namespace tolvane {

// The kinds of files to delete with the backend (the popup's four choices).
struct LocalFileKinds {
  bool downloads = false;
  bool public_files = false;
  bool prep = false;
  bool tags = false;
};

struct LocalRemovalResult {
  bool removed = false;  // false when `index` named no entry: nothing changed
  size_t deleted = 0;    // files deleted
  size_t kept = 0;       // files that should have gone but could not be removed (each logged)
  size_t left = 0;       // entries of the ticked kinds found again after the deletion
};

// A size as the removal popups show it, one decimal in the largest unit that is at most the size:
// "2.5 GB", "11.2 MB", "300.0 kB" (below 1 kB: "512 bytes"), so that a few megabytes never read
// as "0.0 GB", as if nothing would be lost.
std::string removal_size_text(uint64_t bytes);

// The popups' four choices for `entry`, each kind named once: "Delete 11.2 MB of Download
// Files?", then of "Public Files", "Prep Files" and "Tag Files".
std::array<std::string, 4> local_removal_choices(const LocalBackendConfig& entry);

// A removal popup opens for entry `index`: every choice unticked (a choice made for one backend
// never carries over to the next removal), and the entry rescanned under the settings' edit lock,
// so that the sizes offered are those of the files Remove deletes. An index that names no entry
// only clears the choices.
void begin_local_removal(ConfigStruct& config, int index, LocalFileKinds& kinds);

// Whether the removal can reach the entry's files: it is enabled and its data directory could be
// read. An unreachable one is offered for removal from the settings only.
bool local_files_reachable(const LocalBackendConfig& entry);
// The status column's word for an entry: "Available" (`available`), or what is wrong with its
// folder: `missing` for one that is gone, "Not a folder", "Unreadable", or "Disabled".
std::string local_status_word(const LocalBackendConfig& entry, const std::string& available,
                              const std::string& missing);
// The popups' text for an unreachable entry: what is wrong with its folder, then that it can only
// leave the settings. Short lines (the reason of an unreadable folder on its own line).
std::string local_unreachable_text(const LocalBackendConfig& entry);
// The popups' line for entries the scan left out ("" when none): a removal does not delete them.
std::string local_skipped_text(const LocalBackendConfig& entry);
// How many entries of the `kinds` the entry's last scan found, skipped ones included.
size_t local_files_left(const LocalBackendConfig& entry, const LocalFileKinds& kinds);

// Deletes the ticked kinds of files of `entry` (none for a disabled, that is missing, backend).
// Downloads, public and prep files are deleted by the names of the entry's lists from their own
// folders (prep also from prep/fragmented), and only names without a directory part that name
// regular files; tag files are found again in the collection folders of the tag root at the time
// of removal, by the names the scan counts. Nothing throws for a file: a file that cannot go is
// logged on `logger` and counted in `kept`. `removed` stays false.
LocalRemovalResult delete_local_backend_files(const LocalBackendConfig& entry,
                                              const LocalFileKinds& kinds,
                                              const std::shared_ptr<spdlog::logger>& logger);

// Erases entry `index` of config.local_backends and keeps current_local_backend on the same
// backend: decremented when a row before it goes, unchanged when its own row goes, and 0 when
// that row was also the last. False when `index` names no entry. The settings file is not
// written (the caller does that).
bool erase_local_backend(ConfigStruct& config, int index);

// The popups' "Remove", under one edit lock: delete_local_backend_files of entry `index` (none for
// an unreachable entry), then, when kinds were ticked, a new scan of the entry; the entry is
// erased (erase_local_backend) only when every file went and the scan finds nothing of the ticked
// kinds (`left` 0). Otherwise it stays, with the figures of what is left.
LocalRemovalResult remove_local_backend(ConfigStruct& config, int index,
                                        const LocalFileKinds& kinds,
                                        const std::shared_ptr<spdlog::logger>& logger);
// What a removal that left files says: "3 file(s) deleted; 1 entry could not be deleted (see the
// log): the backend was not removed." Each such entry has a line in `logger`'s log.
std::string local_removal_left_text(const LocalRemovalResult& result);

}  // namespace tolvane
