#pragma once
// TolCentral: the Engine program's catalogue of the open data archive. It owns the Engine, a
// query thread that reads the archive file list (from the share directory, or fetched from S3)
// into records grouped by observed target, the user's selection (the selected target and the
// "next collection" of recordings for the next job, with its size estimates), the next job's
// parameters and the active local backend with its free space. The panels that draw all this
// (tol_central_panels.cpp, tol_central_plot.cpp) are members too; this file's functions need no
// window.
//
// Threads: the GUI thread constructs and destroys it and calls everything public except the
// query thread's workers. The query thread runs handle_queries and what it calls (the workers,
// the S3 requests, the key look-ups of populate_oda_objects).
//
// Locks (where they nest, in this order): oda_objects_mutex, then selection_mutex, then
// next_collection_mutex. query_mutex stands alone. The query thread takes only query_mutex and
// oda_objects_mutex, one at a time, and never holds query_mutex while a worker runs.
// - query_mutex (+ query_cv): pending_queries, current_query.
// - oda_objects_mutex: the oda_objects pointer. The query thread builds the vector, its objects
//   and the records' in_previous_job/downloaded marks before it publishes them and never touches
//   them afterwards.
// - selection_mutex: selected_object, plot_axis_flags (the GUI thread only writes them).
// - next_collection_mutex: next_collection, next_collection_object (and, in practice, the records'
//   in_next_collection marks, which only the GUI thread changes).
// - Without a lock, GUI thread only: the four GB figures, job_params, local_backend, data_path,
//   the records' in_next_collection and is_neighbor marks, and the panels' display values.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "tolvane/common/settings/config_struct.hpp"
#include "tolvane/common/settings/local_backend_config.hpp"
#include "tolvane/server/engine/engine.hpp"
#include "tolvane/server/job/job_params.hpp"
#include "tolvane/server/job/open_data_archive_file.hpp"

namespace tolvane {

class AnonAwsAuthenticator;

// A catalogue query kind; the pending set orders them by value, smallest served first. 1 to 3 are
// reserved (nothing requests them).
enum class QueryType : int {
  IDLE = 0,  // not a request: current_query while no query runs
  OPEN_DATA_ARCHIVE_LOCAL_FBS = 4,
  OPEN_DATA_ARCHIVE_S3_FBS = 5,
};

// What the start button leads to: nothing to show (the job started), or the popup to open.
enum class StartPopup {
  NONE,                   // the job started
  LOCAL_BACKEND_MISSING,  // "Local backend missing"
  NO_FILES_SELECTED,      // "No files selected"
  CANNOT_START,           // "Cannot start." (a job runs already)
};

// The popup's name ("Local backend missing", "No files selected", "Cannot start."); null for NONE.
const char* start_popup_name(StartPopup popup);

// What TolCentral::add_all_to_next_collection did with its files.
struct AddAllOutcome {
  // The first file of another target: nothing changed (null when there was none).
  std::shared_ptr<OpenDataArchiveFile> other_target;
  // The files the neighbour rule kept out, in the order given (the file table shows them "Not
  // Allowed").
  std::vector<std::shared_ptr<OpenDataArchiveFile>> not_neighbours;
};

// The archive list's fixed names: the local copy in the share directory, and the cloud copy's key
// in the list bucket (the build's TOLVANE_LIST_BUCKET).
inline constexpr const char* kOdaListFileName = "oda_files_valid.fb";
inline constexpr const char* kOdaListKey = "oda_file_lists/oda_files_valid.fb";

// The file plot's "fit" axis flag, set by the object table when the selection changes.
inline constexpr int kPlotAxisFitFlags = 2048;

using ODAObjectList = std::vector<std::shared_ptr<ODAObject>>;

class TolCentral {
 public:
  // `authenticator` is the logged-in anonymous login, or null on local resources only. The
  // settings must be loaded (Config). Starts the query thread; queues nothing. The second form
  // passes test and tool options to the Engine.
  explicit TolCentral(std::shared_ptr<AnonAwsAuthenticator> authenticator);
  TolCentral(std::shared_ptr<AnonAwsAuthenticator> authenticator, EngineOptions engine_options);
  // Stops and joins the query thread (a running worker finishes first), then destroys the Engine.
  ~TolCentral();
  TolCentral(const TolCentral&) = delete;
  TolCentral& operator=(const TolCentral&) = delete;

  // --- Queries (GUI thread) ---

  // Queues the list query of server.tolvane_public.local ("require"/"allow": the local list,
  // "prevent": the S3 copy; anything else: a warning, nothing queued) and wakes the thread.
  void request_default_query();
  // The kind being served; IDLE when none.
  QueryType query_in_progress();
  // Waits through query_cv until nothing is pending and no query runs, at most `timeout`. True
  // when idle. For tests and tools (the window polls query_in_progress instead).
  bool wait_until_idle(std::chrono::milliseconds timeout);

  // --- Active backend (GUI thread) ---

  // local_backend and data_path from the configuration's current local backend, then
  // update_disk_space.
  void select_local_backend();
  // disk_available_gb and disk_capacity_gb of local_backend's data directory (0 when missing or on
  // error).
  void update_disk_space();
  // The entries of `dir` (a backend's prep or downloads folder, `what` in the log): none, with a
  // log line, when it is missing or cannot be listed.
  std::vector<std::filesystem::directory_entry> listed_entries(const std::filesystem::path& dir,
                                                               const char* what) const;

  // --- Selection (GUI thread) ---

  // The object table's radio button: takes oda_objects_mutex, finds the object named `name` in
  // oda_objects, then select_object_locked. False (nothing changed) when there is no such object.
  // Call it holding none of the catalogue's locks.
  bool select_object(const std::string& name);
  // The same for an object the caller found while holding oda_objects_mutex (which it still
  // holds): under selection_mutex, selected_object = `object`, plot_axis_flags = 2048 and every
  // file of the object a neighbour.
  void select_object_locked(const std::shared_ptr<ODAObject>& object);

  // Adds `item` to the next collection. Null when added (or when it was in it already); `item`
  // itself when it belongs to another target than the next collection's, in which case nothing
  // changed and the caller keeps it as its pending switch (see switch_object_modal). Throws
  // std::runtime_error "DEVELOPER ERROR. next_collection_object != item->object" when the target
  // changed between its two looks.
  std::shared_ptr<OpenDataArchiveFile> add_to_next_collection(
      std::shared_ptr<OpenDataArchiveFile> item);
  // Adds the files of `items` (the job tool's files, any "add all") by the neighbour rule, as a
  // user's clicks in the file table would: each joins only as a neighbour of the collection at
  // the time, the first one given starting an empty collection, until no more can join; the rest
  // stay out (`not_neighbours`). One neighbour pass and one estimate at the end. When a file's
  // target is not the next collection's (nor, for an empty one, the first file's), nothing
  // changes and `other_target` is that file. The target must be the selected object (the table's
  // rows), else std::runtime_error "DEVELOPER ERROR. ...".
  AddAllOutcome add_all_to_next_collection(
      const std::vector<std::shared_ptr<OpenDataArchiveFile>>& items);
  // Removes `item` (a record not in the set changes nothing); the last one empties
  // next_collection_object.
  void remove_from_next_collection(std::shared_ptr<OpenDataArchiveFile> item);
  // The "Yes" of the switch modal: under next_collection_mutex the next collection becomes
  // exactly `item`, next_collection_object its object; neighbours and estimate recomputed.
  void switch_next_collection_object(const std::shared_ptr<OpenDataArchiveFile>& item);
  // Recomputes is_neighbor for every file of selected_object (which must be set). The caller holds
  // next_collection_mutex (every caller here does). Each pass hits the hook point
  // "catalogue.neighbour_pass".
  void check_next_collection_neighbors();
  // next_collection_download_gb and next_collection_estimate_gb from next_collection and
  // job_params, then update_disk_space. The caller holds next_collection_mutex.
  void estimate_next_collection_size();
  // The estimate under next_collection_mutex: for the job controls when the download-only or
  // raw-data switch changes.
  void update_next_collection_estimate();

  // The start button: backend not enabled, or its data directory is now no readable folder, or
  // its folders cannot be made → LOCAL_BACKEND_MISSING with the reason in start_refusal; no files
  // → NO_FILES_SELECTED; else Engine::start(next_collection, job_params) under
  // next_collection_mutex, false → CANNOT_START. Logs the button's info lines. Other exceptions of
  // Engine::start (the job's input checks) pass to the caller unchanged. Call it holding
  // selection_mutex at most.
  StartPopup start_next_collection();
  // Why the last start was refused for the backend (GUI thread), as the popup shows it.
  std::string start_refusal;

  // --- Panels (GUI thread, each frame; tol_central_panels.cpp, tol_central_plot.cpp) ---

  // The object list (left column). Takes oda_objects_mutex, then selection_mutex.
  void object_table();
  // The object view (right column), under selection_mutex; calls the four panels below.
  void object_info_table();
  void show_job_controls();
  void show_job_status();
  void show_file_plot(float height);
  void show_object_table_header(float height);
  // The rows of the selected object's file table, ends the table, then the table's switch modal.
  void toggle_next_collection_file();
  // Draws "Switch Object?" while `pending` is set; "Yes" → switch_next_collection_object(pending);
  // either answer resets `pending`.
  void switch_object_modal(std::shared_ptr<OpenDataArchiveFile>& pending);

  // --- Query thread ---

  void handle_queries();
  void query_open_data_archive_local_fbs_worker();
  void query_open_data_archive_s3_fbs_worker();
  // The "md5" user metadata of the object (std::out_of_range when the object has none); empty text
  // when HeadObject fails or there is no S3 client.
  std::string s3_md5sum(const std::string& bucket, const std::string& key);
  // GetObject into `path` through "<path>.tmp", renamed only after a complete transfer: false on
  // any failure (also a body cut short), leaving an earlier file as it was. With `overwrite`
  // false an existing file is kept and true returned.
  bool download_s3_to_file(const std::string& bucket, const std::string& key,
                           const std::string& path, bool& overwrite);
  // Groups `files` into objects (ascending names), marks the records of earlier jobs and the
  // downloaded ones, and publishes the vector as oda_objects.
  void populate_oda_objects(std::shared_ptr<ODAFileSet> files);

  // --- Members (in this order; engine last, so it is destroyed first) ---

  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<ConfigStruct> config;
  std::shared_ptr<std::thread> query_thread;
  std::mutex query_mutex;
  std::condition_variable query_cv;  // notified on requests, stop, and each query's start and end
  std::set<int> pending_queries;
  QueryType current_query = QueryType::IDLE;
  std::mutex next_collection_mutex;
  ODAFileSet next_collection;
  std::string next_collection_object;  // the target of every file of next_collection; or empty
  double next_collection_download_gb = 0.0;
  double next_collection_estimate_gb = 0.0;
  double disk_available_gb = 0.0;
  double disk_capacity_gb = 0.0;
  JobParams job_params;
  LocalBackendConfig local_backend;
  std::string data_path;
  std::shared_ptr<AnonAwsAuthenticator> authenticator;
  std::atomic<bool> stop_requested{false};
  std::mutex oda_objects_mutex;
  std::shared_ptr<ODAObjectList> oda_objects;  // null until the first query publishes one
  std::mutex selection_mutex;
  int plot_axis_flags = 0;  // applied by the file plot on its next frame, then reset to 0
  std::shared_ptr<ODAObject> selected_object;

  // The panels' display values (GUI thread), kept for the whole run.
  std::string selected_name;  // the object table's radio buttons
  std::string start_label = "Start Download & Process";
  std::array<char, 5> limit_num_ffts_text{'0', 0, 0, 0, 0};  // the FFT-limit field, 4 characters
  // Colours of the file plot (RGBA), changeable by the user.
  std::array<float, 4> plot_border_colour{1.0f, 0.0f, 0.0f, 1.0f};
  std::array<float, 4> plot_unselected_colour{0.0f, 0.0f, 1.0f, 0.5f};
  std::array<float, 4> plot_selected_colour{0.0f, 1.0f, 0.0f, 0.5f};
  std::array<float, 4> plot_not_allowed_colour{0.3f, 0.3f, 0.3f, 1.0f};
  std::array<float, 4> plot_previous_job_colour{1.0f, 1.0f, 0.0f, 0.5f};
  std::array<float, 4> plot_downloaded_colour{0.0f, 1.0f, 1.0f, 0.5f};
  // The file table's multi-column sorting flag (the "Multisort" checkbox); its other flags are
  // fixed.
  bool table_multisort = true;
  // Pending switches ("Switch Object?"), one per caller that adds files: the plot and the table.
  std::shared_ptr<OpenDataArchiveFile> plot_pending_switch;
  std::shared_ptr<OpenDataArchiveFile> table_pending_switch;
  // The status panel's last texts of the Prep, Stage 1, Stage 2, Stage 3 and Finalize lines.
  std::array<std::string, 5> stage_texts{"---", "---", "---", "---", "---"};

  Engine engine;
};

}  // namespace tolvane
