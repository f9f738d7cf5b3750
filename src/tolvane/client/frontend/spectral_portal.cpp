#include "tolvane/client/frontend/spectral_portal.hpp"

#include <fmt/format.h>

#include "tolvane/client/backends/base_backend_client.hpp"
#include "tolvane/common/collection/tol_collection.hpp"

namespace tolvane {

SpectralPortal::SpectralPortal(std::shared_ptr<TolCollection> collection,
                               std::shared_ptr<BaseBackendClient> backend, ImVec2 display_size,
                               ImVec2 second_size, const tolvane_plugins::PortalBounds& bounds)
    : collection_(std::move(collection)),
      backend_(std::move(backend)),
      display_size_(display_size),
      second_size_(second_size),
      bounds_(bounds) {
  const auto& metadata = *collection_->metadata;
  title_ = fmt::format("{} - {} - {}", metadata.description, metadata.basename, backend_->name);
  try {
    if (auto tdm = backend_->get_tdm(metadata.basename)) index_entries_ = tdm->size();
  } catch (const std::out_of_range&) {
    index_entries_ = 0;  // not loaded (any more): nothing to count
  }
}

bool SpectralPortal::draw(MouseState& /*mouse_state*/) {
  ImGui::TextUnformatted(title_.c_str());
  ImGui::Text("Bounds: %s", bounds_text(bounds_).c_str());
  ImGui::Text("Index entries: %zu", index_entries_);
  return false;
}

void SpectralPortal::request_bounds(const tolvane_plugins::PortalBounds& bounds) {
  bounds_ = bounds;
}

std::string bounds_text(const tolvane_plugins::PortalBounds& b) {
  return fmt::format("t [{:.3f}, {:.3f}] s, f [{:.0f}, {:.0f}] Hz, p [{:.1f}, {:.1f}] dB",
                     b.time_min, b.time_max, b.freq_min, b.freq_max, b.power_min, b.power_max);
}

}  // namespace tolvane
