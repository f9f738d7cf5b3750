#pragma once
// What the Explorer's main view decides, apart from drawing it: the cells of a collection row, the
// label texts of a tag, what a click in the collections or tags table does, how finished loads
// become portals, what the status popups of one backend should do this frame, and the heading of
// a backend in the invalid-files popup. The Client's views call these on the GUI thread; tests
// call them without a window.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include <spdlog/logger.h>

#include "tolvane/client/backends/base_backend_client.hpp"
#include "tolvane/client/frontend/spectral_portal.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/common/strings.hpp"

namespace tolvane {

struct Tag;

// Collection id -> its open portal.
using PortalMap = std::map<std::string, std::shared_ptr<SpectralPortal>>;

namespace client_views {

inline constexpr int kCollectionColumns = 12;
inline constexpr std::array<const char*, kCollectionColumns> kCollectionHeaders = {
    "ID",
    "Object",
    "Center Frequency",
    "Bandwidth",
    "Date",
    "Time",
    "Duration",
    "Audio Enabled",
    "IQ Swapped",
    "Channels Inverted",
    "Frequency Resolution",
    "Time Resolution"};
// The collection files of another version are listed against this one.
inline constexpr const char* kCollectionVersion = "2.2.0";

// The 12 cells of a collection's row, in the column order above (cell 0 is the id).
std::array<std::string, kCollectionColumns> collection_row(const TDCMetadata& metadata);

// The primary and secondary label texts of a tag. -1 stands for the last primary label and the
// last secondary label of the primary label shown; any other id outside the taxonomy (ids come
// from files) gives an empty text. The tag itself is not touched.
struct TagLabels {
  std::string primary;
  std::string secondary;
};
TagLabels tag_labels(const Strings& strings, int64_t primary_id, int64_t secondary_id);

// A click on a collection row: refused with a warning while the backend loads; a collection with
// a portal moves it to its full bounds; otherwise the collection is loaded.
void click_collection(BaseBackendClient& backend, const TDCMetadata& metadata,
                      const PortalMap& portals, spdlog::logger& logger);
// A click on a tag: the same with the tag's bounds.
void click_tag(BaseBackendClient& backend, const std::string& collection_id, const Tag& tag,
               const PortalMap& portals, spdlog::logger& logger);

// A finished load that could not become a portal, held until the user acknowledges it.
struct RegionError {
  std::string collection_id;
  std::string text;
  bool popped = false;  // already taken from the backend's queue
};
using PortalMaker = std::function<std::shared_ptr<SpectralPortal>(
    std::shared_ptr<TolCollection>, std::shared_ptr<BaseBackendClient>,
    const tolvane_plugins::PortalBounds&)>;
// Turns the backend's finished regions into portals, oldest first, until the queue is empty or a
// region failed: a region with an error text stays at the head of the queue; a region whose
// collection is gone or whose portal cannot be made is taken off the queue. Either way the error
// is returned and no later region is taken.
std::optional<RegionError> take_loaded_regions(const std::shared_ptr<BaseBackendClient>& backend,
                                               PortalMap& portals, std::mutex& portals_mutex,
                                               const PortalMaker& make_portal,
                                               spdlog::logger& logger);
// "OK" on a region error: the collection's partial sets are dropped and the region leaves the
// queue (unless it already had).
void acknowledge_region_error(BaseBackendClient& backend, const RegionError& error);

// Closes the portals of `ids`: each portal's own backend forgets the collection's sets, and the
// portal is released.
void close_portals(PortalMap& portals, std::mutex& portals_mutex,
                   const std::vector<std::string>& ids);

// What one backend's status asks of the main view this frame (the reads reset the counters).
struct StatusStep {
  bool open_loading_list = false;        // "Loading list of collections..."
  bool open_list_error = false;          // "Error loading list of collections..."
  bool open_loading_collection = false;  // "Loading collection..."
  bool create_portals = false;           // neither query nor load runs
  BackendStatus query = BackendStatus::IDLE;
};
StatusStep poll_status(BaseBackendClient& backend, const std::string& key, spdlog::logger& logger);

// The error popup's buttons.
void disable_backend(BaseBackendClient& backend);
// Stops the backend and erases it from `backends` (portals keep their own reference); returns it,
// or null when `key` names none. Call under the map's lock; the caller releases what it gets
// outside every lock (ClientStartup::retire), since releasing joins the backend's workers.
std::shared_ptr<BaseBackendClient> remove_backend(
    std::map<std::string, std::shared_ptr<BaseBackendClient>>& backends, const std::string& key);

// The tags' thumbnail textures: each is uploaded once and kept in its tag. A thumbnail that is not
// 8-bit RGBA, or whose upload fails, is logged once and drawn as an empty area from then on.
class ThumbnailUploads {
 public:
  using Upload = std::function<void(const cv::Mat&, unsigned int&)>;
  using Delete = std::function<void(unsigned int)>;
  // The tag's texture, uploading it first when needed; 0: draw an empty area.
  unsigned int texture_for(const std::shared_ptr<Tag>& tag, spdlog::logger& logger,
                           const Upload& upload);
  // Deletes the textures of tags that nobody holds any more (a rescan replaced them); returns how
  // many. Once a frame, on the thread that uploads.
  size_t release_unused(const Delete& remove);

 private:
  std::set<std::string> failed_;  // collection id + "/" + tag uuid
  std::vector<std::pair<std::weak_ptr<Tag>, unsigned int>> uploaded_;
};

// The backends in the order of their tabs: by name (what a tab shows after its icons), letters
// compared without case, the key parting two of one name. The map itself is ordered by the keys,
// digests of the names, which read as no order at all ("lab2" before "lab"). Call under the
// map's lock.
std::vector<std::pair<std::string, std::shared_ptr<BaseBackendClient>>> backend_tab_order(
    const std::map<std::string, std::shared_ptr<BaseBackendClient>>& backends);

// The heading of a backend in the invalid-files popup, by its kind.
std::string invalid_tdc_heading(const BaseBackendClient& backend);
// The invalid-files popup's sections: each backend with rejected files (key order), its heading
// (with the count of files past the backend's bound) and the file names. Empty: no popup. Call
// under the map's lock.
using InvalidTdcSections = std::vector<std::pair<std::string, std::set<std::string>>>;
InvalidTdcSections invalid_tdc_sections(
    const std::map<std::string, std::shared_ptr<BaseBackendClient>>& backends);
// How many of the backends' unusable collection files were left out only because a backend that
// checks hashes had no digest to check them against (no Tolvane Public login, and no local
// collection record of them).
size_t invalid_tdcs_without_digest(
    const std::map<std::string, std::shared_ptr<BaseBackendClient>>& backends);

}  // namespace client_views
}  // namespace tolvane
