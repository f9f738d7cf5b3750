#pragma once
// A collection shown in the window: one per loaded collection, drawn in its own tab of the portals
// column (or in a window of its own once popped out). This body is a stand-in until the portal's
// renderer exists: it shows the title, the requested bounds and the size of the loaded index, and
// records what the window asks of it.
//
// Threads: the GUI thread only.
#include <cstddef>
#include <memory>
#include <string>

#include <imgui.h>

#include "tolvane/client/frontend/mouse_state.hpp"
#include "tolvane/common/portal_bounds.hpp"

namespace tolvane {

class BaseBackendClient;
class TolCollection;

class SpectralPortal {
 public:
  // The title is "{description} - {basename} - {backend name}". Empty `bounds` (all zero) mean
  // the whole collection.
  SpectralPortal(std::shared_ptr<TolCollection> collection,
                 std::shared_ptr<BaseBackendClient> backend, ImVec2 display_size,
                 ImVec2 second_size, const tolvane_plugins::PortalBounds& bounds);

  // Draws this frame's content; true only when a popped-out portal's window was closed.
  bool draw(MouseState& mouse_state);
  bool is_popout() const { return false; }
  const std::string& get_title() const { return title_; }
  std::shared_ptr<BaseBackendClient> get_backend_client() const { return backend_; }
  // Moves the view to `bounds` (empty: the whole collection).
  void request_bounds(const tolvane_plugins::PortalBounds& bounds);
  // Re-reads the settings the configuration window changes.
  void reload_config() { ++reload_count_; }

  const tolvane_plugins::PortalBounds& requested_bounds() const { return bounds_; }
  int reload_count() const { return reload_count_; }

 private:
  std::shared_ptr<TolCollection> collection_;
  std::shared_ptr<BaseBackendClient> backend_;
  ImVec2 display_size_;
  ImVec2 second_size_;
  tolvane_plugins::PortalBounds bounds_;
  std::string title_;
  std::size_t index_entries_ = 0;
  int reload_count_ = 0;
};

// "t [min, max] s, f [min, max] Hz, p [min, max] dB" (the log lines' form of a region).
std::string bounds_text(const tolvane_plugins::PortalBounds& bounds);

}  // namespace tolvane
