/*
 * Helpers for the Explorer's views, kept apart from drawing: they turn collection metadata and tag
 * ids into display text, route clicks on collections and tags to an open portal or a new backend
 * load, and drain each backend's loaded regions into the shared portal map under its mutex. Each
 * frame can poll a backend with poll_status, whose flags say which popup to open or whether
 * take_loaded_regions should run; a region error it returns stays pending until
 * acknowledge_region_error. ThumbnailUploads caches tag textures and frees those whose tag is
 * gone, and the remaining functions order backend tabs and gather invalid-collection reports.
 */
#include "tolvane/client/client_views.hpp"

#include <algorithm>
#include <cctype>
#include <tuple>

#include <fmt/format.h>

#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/client/backends/http_backend_client.hpp"
#include "tolvane/client/backends/local_backend_client.hpp"
#include "tolvane/client/backends/tag.hpp"
#include "tolvane/common/formatting.hpp"

namespace tolvane::client_views {

namespace {

const char* yes_no(bool value) { return value ? "Yes" : "No"; }

}  // namespace

// Each field becomes text for one table row. The centre frequency is the mean of the bounds in
// MHz: 100e6 and 102e6 Hz give "101.000 MHz". The grid columns divide by the tile size and stay
// empty when it is zero or negative, so no division by zero reaches the text.
std::array<std::string, kCollectionColumns> collection_row(const TDCMetadata& m) {
  const auto& b = m.bounds;
  const double width = m.tileSize.width;
  const double height = m.tileSize.height;
  return {m.basename,
          m.description,
          fmt::format("{:1.3f} MHz", (b.freq_min + b.freq_max) / 2.0 / 1e6),
          m.freqSpanText,
          m.dateText,
          m.timeText,
          fmt::format("{:1.3f} sec", b.time_max - b.time_min),
          yes_no(m.enableIQ),
          yes_no(m.swapIQ),
          yes_no(m.invChanOrder),
          width > 0 ? format_frequency(m.gridHz / width) : std::string(),
          height > 0 ? fmt::format("{:1.3f} sec", m.gridSec / height) : std::string()};
}

// An id of -1 means the last option: with three primaries, -1 becomes 2. With no primaries, -1
// becomes -1 and the result is empty labels. An out-of-range secondary id still returns the
// primary label with an empty secondary.
TagLabels tag_labels(const Strings& strings, int64_t primary_id, int64_t secondary_id) {
  const auto& primaries = strings.primary_labels;
  if (primary_id == -1) primary_id = static_cast<int64_t>(primaries.size()) - 1;
  if (primary_id < 0 || primary_id >= static_cast<int64_t>(primaries.size())) return {};
  const PrimaryLabelOption& primary = primaries[static_cast<size_t>(primary_id)];
  TagLabels labels{primary.label, {}};
  const auto& secondaries = primary.secondary_labels;
  if (secondary_id == -1) secondary_id = static_cast<int64_t>(secondaries.size()) - 1;
  if (secondary_id >= 0 && secondary_id < static_cast<int64_t>(secondaries.size())) {
    labels.secondary = secondaries[static_cast<size_t>(secondary_id)].label;
  }
  return labels;
}

// Refuses while the backend is loading. An existing portal for the collection only moves to the
// collection's full bounds; otherwise the backend loads a new region, which take_loaded_regions
// later turns into a portal.
void click_collection(BaseBackendClient& backend, const TDCMetadata& metadata,
                      const PortalMap& portals, spdlog::logger& logger) {
  const std::string& id = metadata.basename;
  logger.debug("Selected collect {}", id);
  if (backend.get_load_status() == BackendStatus::LOADING) {
    logger.warn("Cannot open collection while loading");
    return;
  }
  auto roi = std::make_shared<CollectionROI>(id, metadata.bounds);
  if (auto it = portals.find(id); it != portals.end()) {
    logger.debug("Requesting bounds for portal {}: {}", id, roi->bounds.to_string());
    it->second->request_bounds(roi->bounds);
  } else {
    logger.debug("Creating new portal for collect {}", id);
    backend.load_collection(roi);
  }
}

// Same routing as click_collection, but the region is the tag's bounds, so an open portal jumps to
// the tag.
void click_tag(BaseBackendClient& backend, const std::string& collection_id, const Tag& tag,
               const PortalMap& portals, spdlog::logger& logger) {
  logger.debug("Selected collect {} -> tag {}", collection_id, tag.uuid);
  if (backend.get_load_status() == BackendStatus::LOADING) {
    logger.warn("Cannot select tag while loading");
    return;
  }
  if (auto it = portals.find(collection_id); it != portals.end()) {
    logger.debug("Requesting bounds for portal {}: {}", collection_id, tag.tag_bounds.to_string());
    it->second->request_bounds(tag.tag_bounds);
  } else {
    logger.debug("Creating new portal for tag {}:{}, bounds {}", collection_id, tag.uuid,
                 tag.tag_bounds.to_string());
    backend.load_collection(std::make_shared<CollectionROI>(collection_id, tag.tag_bounds));
  }
}

// The region is popped only after its portal is stored. A region carrying a label is an error and
// is returned unpopped (popped false), so it stays at the front until acknowledge_region_error
// pops it. A failed portal creation pops first and reports popped true.
std::optional<RegionError> take_loaded_regions(const std::shared_ptr<BaseBackendClient>& backend,
                                               PortalMap& portals, std::mutex& portals_mutex,
                                               const PortalMaker& make_portal,
                                               spdlog::logger& logger) {
  std::shared_ptr<CollectionROI> roi;
  while (backend->get_loaded_roi(roi)) {
    if (!roi->label.empty()) return RegionError{roi->collection_id, roi->label, false};
    try {
      auto collection = backend->get_collection(roi->collection_id);
      const std::string basename = collection->metadata->basename;
      logger.debug("Creating portal for {} -> {}", roi->collection_id, basename);
      auto portal = make_portal(collection, backend, roi->bounds);
      std::lock_guard lock(portals_mutex);
      // Portals are keyed by the collection's basename, which is the key click_collection and
      // click_tag look up.
      portals[basename] = std::move(portal);
      backend->pop_loaded_roi();
    } catch (const std::exception& e) {
      logger.error("Could not open collection {}: {}", roi->collection_id, e.what());
      backend->pop_loaded_roi();
      return RegionError{roi->collection_id, e.what(), true};
    }
  }
  return std::nullopt;
}

// Pops only an error that take_loaded_regions left in the queue, so a region is never popped
// twice.
void acknowledge_region_error(BaseBackendClient& backend, const RegionError& error) {
  backend.remove_collection_sets(error.collection_id);
  if (!error.popped) backend.pop_loaded_roi();
}

// Every id must be in the map: at() throws std::out_of_range otherwise. The collection sets are
// removed through the portal's own backend before erase destroys the portal.
void close_portals(PortalMap& portals, std::mutex& portals_mutex,
                   const std::vector<std::string>& ids) {
  std::lock_guard lock(portals_mutex);
  for (const auto& id : ids) {
    auto& portal = portals.at(id);
    portal->get_backend_client()->remove_collection_sets(id);
    portals.erase(id);
  }
}

// Popups open only when the change count is nonzero, so each status change opens its popup once
// rather than every frame. Only a query that is neither loading nor failed goes on to the load
// status, and portals are created once no collection is loading.
StatusStep poll_status(BaseBackendClient& backend, const std::string& key, spdlog::logger& logger) {
  StatusStep step;
  int32_t query_changes = 0;
  step.query = backend.get_query_status(&query_changes);
  if (step.query == BackendStatus::LOADING) {
    if (query_changes != 0) {
      logger.debug("loading list of collections for {}", key);
      step.open_loading_list = true;
    }
  } else if (step.query == BackendStatus::FAILED) {
    if (query_changes != 0) {
      logger.debug("error loading list of collections for {}", key);
      step.open_list_error = true;
    }
  } else {
    int32_t load_changes = 0;
    if (backend.get_load_status(&load_changes) == BackendStatus::LOADING) {
      step.open_loading_collection = load_changes != 0;
    } else {
      step.create_portals = true;
    }
  }
  return step;
}

void disable_backend(BaseBackendClient& backend) {
  backend.set_enabled(0);
  backend.set_query_finished();
}

// Returns nullptr for an unknown key. The backend is erased and asked to stop but returned still
// alive, so the caller decides where its release, and the join in its destructor, happens.
std::shared_ptr<BaseBackendClient> remove_backend(
    std::map<std::string, std::shared_ptr<BaseBackendClient>>& backends, const std::string& key) {
  auto it = backends.find(key);
  if (it == backends.end()) return nullptr;
  std::shared_ptr<BaseBackendClient> removed = std::move(it->second);
  backends.erase(it);
  removed->request_stop();
  return removed;
}

// A texture already on the tag is reused. Tags whose thumbnail failed are remembered by
// "collect_id/uuid", so they are neither retried nor logged again each frame. Only 8-bit
// four-channel images are uploaded.
unsigned int ThumbnailUploads::texture_for(const std::shared_ptr<Tag>& shared,
                                           spdlog::logger& logger, const Upload& upload) {
  if (!shared) return 0;
  Tag& tag = *shared;
  if (tag.thumbnail_texture != 0) return tag.thumbnail_texture;
  const std::string key = tag.collect_id + "/" + tag.uuid;
  if (failed_.count(key) != 0) return 0;
  if (tag.thumbnail.empty() || tag.thumbnail.type() != CV_8UC4) {
    logger.warn("Tag {} of {}: thumbnail is not an 8-bit RGBA image, not shown", tag.uuid,
                tag.collect_id);
    failed_.insert(key);
    return 0;
  }
  try {
    // The upload writes the texture id into the tag through the reference.
    upload(tag.thumbnail, tag.thumbnail_texture);
  } catch (const std::exception& e) {
    logger.error("Tag {} of {}: thumbnail could not be uploaded: {}", tag.uuid, tag.collect_id,
                 e.what());
    failed_.insert(key);
    return 0;
  }
  // Only a nonzero texture is tracked, with a weak pointer to its tag, so release_unused can tell
  // when the tag is gone.
  if (tag.thumbnail_texture != 0) uploaded_.emplace_back(shared, tag.thumbnail_texture);
  return tag.thumbnail_texture;
}

// Deletes the texture of each tag that no longer exists and returns how many it freed.
size_t ThumbnailUploads::release_unused(const Delete& remove) {
  size_t released = 0;
  for (auto it = uploaded_.begin(); it != uploaded_.end();) {
    if (it->first.expired()) {
      remove(it->second);
      ++released;
      it = uploaded_.erase(it);
    } else {
      ++it;
    }
  }
  return released;
}

// Orders tabs by name ignoring case, then by exact name: "alpha", "beta", "Beta" become "alpha",
// "Beta", "beta", since 'B' sorts before 'b'. Identical names keep the map's key order because the
// sort is stable.
std::vector<std::pair<std::string, std::shared_ptr<BaseBackendClient>>> backend_tab_order(
    const std::map<std::string, std::shared_ptr<BaseBackendClient>>& backends) {
  std::vector<std::pair<std::string, std::shared_ptr<BaseBackendClient>>> order(backends.begin(),
                                                                                backends.end());
  const auto folded = [](const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    const std::string& na = a.second->name;
    const std::string& nb = b.second->name;
    return std::make_tuple(folded(na), na) < std::make_tuple(folded(nb), nb);
  });
  return order;
}

// The concrete type picks the heading, with the root folder for local backends and the base URL
// for HTTP ones; any other type gets the plain name.
std::string invalid_tdc_heading(const BaseBackendClient& backend) {
  if (auto* local = dynamic_cast<const LocalBackendClient*>(&backend)) {
    return fmt::format("Local Backend {}: {}", backend.name, local->get_root());
  }
  if (auto* http = dynamic_cast<const HttpBackendClient*>(&backend)) {
    return fmt::format("HTTP Backend {}: {}", backend.name, http->get_base_url());
  }
  if (dynamic_cast<const AwsBackendClient*>(&backend) != nullptr) return "Tolvane Public";
  return fmt::format("Backend {}:", backend.name);
}

// Only local backends count here; other types add nothing.
size_t invalid_tdcs_without_digest(
    const std::map<std::string, std::shared_ptr<BaseBackendClient>>& backends) {
  size_t count = 0;
  for (const auto& [key, backend] : backends) {
    if (auto* local = dynamic_cast<const LocalBackendClient*>(backend.get())) {
      count += local->unchecked_without_public_backend();
    }
  }
  return count;
}

// Backends with no invalid files get no section; a heading notes how many further files the
// backend did not list, for example " (3 more not shown)".
InvalidTdcSections invalid_tdc_sections(
    const std::map<std::string, std::shared_ptr<BaseBackendClient>>& backends) {
  InvalidTdcSections sections;
  for (const auto& [key, backend] : backends) {
    auto files = backend->get_invalid_tdcs();
    if (files.empty()) continue;
    std::string heading = invalid_tdc_heading(*backend);
    if (const size_t more = backend->get_invalid_tdcs_more(); more > 0) {
      heading += fmt::format(" ({} more not shown)", more);
    }
    sections.emplace_back(std::move(heading), std::move(files));
  }
  return sections;
}

}  // namespace tolvane::client_views
