// The Client's main view: the backends column with their collections and tags, the portals column,
// the status popups of each backend and the invalid-files popup. What these decide lives in
// client_views.*; here it is drawn.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <imgui.h>

#include "tolvane/client/backends/tag.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/client/client.hpp"
#include "tolvane/common/ui/aws_login.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"
#include "tolvane/common/ui/texture_upload.hpp"

namespace tolvane {

namespace {

constexpr const char* kLoadingListPopup = "Loading list of collections...";
constexpr const char* kListErrorPopup = "Error loading list of collections...";
constexpr const char* kLoadingCollectionPopup = "Loading collection...";
constexpr const char* kLoadErrorPopup = "Error loading collection...";
constexpr const char* kInvalidTdcPopup = "Invalid .tdc files found";
constexpr float kThumbnailSize = 256.0f;

// The flags shared by the backends' and the portals' tab bars: tabs can be dragged into another
// order, a new tab is selected as it appears, a list button reaches tabs scrolled out of view, and
// a middle click never closes a tab.
ImGuiTabBarFlags tab_bar_flags() {
  return ImGuiTabBarFlags_Reorderable | ImGuiTabBarFlags_AutoSelectNewTabs |
         ImGuiTabBarFlags_TabListPopupButton | ImGuiTabBarFlags_NoCloseWithMiddleMouseButton |
         ImGuiTabBarFlags_FittingPolicyScroll;
}

}  // namespace

// Two passes over the backends, each under backends_mutex: the first only learns whether a
// collection is loading, so BeginDisabled can come before anything is drawn; the second polls each
// backend and draws its status popups. The table of backends and portals is then drawn inside the
// same disabled region.
void Client::show_main_view() {
  // Thumbnails of tags that a rescan replaced.
  thumbnails_.release_unused(imgui_utils::delete_texture);
  bool any_loading = false;
  {
    // A backend counts as busy while its load status is LOADING; the query status is not looked at
    // here.
    std::lock_guard lock(startup_->backends_mutex);
    for (const auto& [key, backend] : startup_->backends) {
      if (backend->get_load_status() == BackendStatus::LOADING) any_loading = true;
    }
  }
  if (any_loading) ImGui::BeginDisabled();
  {
    std::lock_guard lock(startup_->backends_mutex);
    // Keys chosen with "Remove" are collected and removed after the loop, because erasing from the
    // backends map while iterating it would invalidate the loop's iterator.
    std::vector<std::string> removed;
    for (const auto& [key, backend] : startup_->backends) {
      // Popup ids are hashed with the ID stack, so under each backend's key the same popup titles
      // name separate modals per backend.
      ImGui::PushID(key.c_str());
      // The step says which popups open this frame and carries the query status; once open, each
      // popup below stays until its own condition ends.
      const auto step = client_views::poll_status(*backend, key, *logger);

      if (step.open_loading_list) ImGui::OpenPopup(kLoadingListPopup);
      // Closes itself on the first frame whose polled query status is no longer LOADING.
      if (ImGui::BeginPopupModal(kLoadingListPopup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        if (step.query != BackendStatus::LOADING) {
          ImGui::CloseCurrentPopup();
        } else {
          ImGui::Text("%c Loading list of collections from %s...", imgui_utils::spinner(),
                      backend->name.c_str());
        }
        ImGui::EndPopup();
      }

      if (step.open_list_error) ImGui::OpenPopup(kListErrorPopup);
      if (ImGui::BeginPopupModal(kListErrorPopup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::Text("Error loading list of collections from %s: %s", backend->name.c_str(),
                    backend->get_query_error().c_str());
        ImGui::TextUnformatted("How would you like to proceed?");
        if (ImGui::Button("Retry")) {
          // Starts the list query again and leaves the error popup; later polls decide what shows
          // next.
          backend->query_tdcs();
          ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        if (ImGui::Button("Disable")) {
          client_views::disable_backend(*backend);
          ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        if (ImGui::Button("Remove")) {
          removed.push_back(key);
          ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
      }

      if (step.open_loading_collection) ImGui::OpenPopup(kLoadingCollectionPopup);
      if (ImGui::BeginPopupModal(kLoadingCollectionPopup, nullptr,
                                 ImGuiWindowFlags_AlwaysAutoResize)) {
        // Unlike the list popup this reads the load status directly rather than the polled step.
        if (backend->get_load_status() != BackendStatus::LOADING) {
          ImGui::CloseCurrentPopup();
        } else {
          ImGui::Text("%c Loading collection from %s...", imgui_utils::spinner(),
                      backend->name.c_str());
        }
        ImGui::EndPopup();
      }

      if (step.create_portals) create_portal(backend);
      ImGui::PopID();
    }
    for (const auto& key : removed) {
      // The error is forgotten by address first: at() needs the key still present, and would throw
      // once remove_backend had taken it out.
      region_errors_.erase(startup_->backends.at(key).get());
      startup_->retire(client_views::remove_backend(startup_->backends, key));
    }
  }

  show_backends_waiting_for_login();
  if (ImGui::BeginTable("main_table", 2,
                        ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                            ImGuiTableFlags_Hideable | ImGuiTableFlags_BordersInnerV)) {
    // The portals get two thirds of the width: their controls and pictures need it more than
    // the backends' tables, which scroll.
    ImGui::TableSetupColumn("Backends", ImGuiTableColumnFlags_WidthStretch, 1.0f);
    // With weights 1 and 2 the stretch columns split the width 1:2, e.g. 900 px gives 300 px to
    // the backends and 600 px to the portals.
    ImGui::TableSetupColumn("Portals", ImGuiTableColumnFlags_WidthStretch, 2.0f);
    ImGui::TableHeadersRow();
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    show_backend_tabs();
    ImGui::TableSetColumnIndex(1);
    show_portals();
    ImGui::EndTable();
  }
  if (any_loading) ImGui::EndDisabled();
  show_invalid_tdc_popup();
}

void Client::show_backend_tabs() {
  const Strings& strings = *config_struct->strings;
  bool empty = true;
  bool add_pressed = false;
  if (ImGui::BeginTabBar("Backend Tab Bar", tab_bar_flags())) {
    // The "+" that the empty column's text names: the add-backend dialog, as Tools > View/Edit
    // Configuration > Add Backend opens it.
    add_pressed = ImGui::TabItemButton(strings.plus_label.c_str(),
                                       ImGuiTabItemFlags_Trailing | ImGuiTabItemFlags_NoTooltip);
    if (imgui_utils::is_item_hovered_for_tooltip()) {
      ImGui::SetTooltip("%s", strings.add_backend_label.c_str());
    }
    // The lock is held until the end of this block, so every tab's tables are drawn under it; the
    // add-backend popup below is drawn after it is released.
    std::lock_guard lock(startup_->backends_mutex);
    empty = startup_->backends.empty();
    for (const auto& [key, backend] : client_views::backend_tab_order(startup_->backends)) {
      // The label is what shows; the key keeps two backends of the same label apart.
      const std::string tab = std::string(backend->get_display_label()) + "###" + key;
      // Only the selected tab's contents are drawn; the others cost one tab item each.
      if (!ImGui::BeginTabItem(tab.c_str())) continue;
      const BackendStatus query = backend->get_query_status();
      if (query == BackendStatus::LOADING) {
        ImGui::TextUnformatted("Loading...");
      } else if (query == BackendStatus::FAILED) {
        ImGui::Text("Error loading collections:\n%s", backend->get_query_error().c_str());
      } else if (backend->is_enabled() != 0) {
        show_collections_table(backend);
        show_tags_table(backend);
      } else {
        ImGui::TextUnformatted("Disabled");
      }
      ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
  }
  if (empty) ImGui::TextUnformatted("Click + to add a backend");

  // A page being filled in is never replaced; the request waits until it is gone. While a menu
  // window is open the request waits too (the configuration window's start-up popup takes it):
  // opening a popup here would close that window.
  bool open_now = false;
  if (!menu_window_open()) {
    // has_page is checked first, so the login request is consumed only when it can be acted on;
    // while a page is shown the flag stays set for a later frame.
    if (!add_backend_dialog_.has_page() && tol_backend_login_requested.exchange(false)) {
      add_backend_dialog_.open_page(std::make_shared<AwsLogin>());
      open_now = true;
    }
    // Also reopens a page that was hidden while a menu window was open, keeping what was filled
    // in.
    open_now = open_now || add_pressed || add_backend_page_hidden();
  }
  show_add_backend_popup(open_now);
}

void Client::show_collections_table(const std::shared_ptr<BaseBackendClient>& backend) {
  const Strings& strings = *config_struct->strings;
  ImGui::BeginChild(strings.collections_label.c_str(), ImVec2(0, collections_height_), false);
  // A copy of the map: the rows are drawn without holding the backend's locks.
  const CollectionMap tdcs = backend->get_tdcs();
  constexpr ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                                    ImGuiTableFlags_Hideable | ImGuiTableFlags_RowBg |
                                    ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY;
  if (ImGui::BeginTable("##collections_table", client_views::kCollectionColumns, flags)) {
    ImGui::TableSetupScrollFreeze(0, 1);
    for (const char* header : client_views::kCollectionHeaders) {
      ImGui::TableSetupColumn(header, ImGuiTableColumnFlags_WidthFixed);
    }
    ImGui::TableHeadersRow();
    // The clipper asks for rows by index, which the map does not give, so the pointers are
    // gathered into a vector first.
    std::vector<const TolCollection*> rows;
    rows.reserve(tdcs.size());
    for (const auto& [id, collection] : tdcs) rows.push_back(collection.get());
    ImGuiListClipper clipper;
    // Only visible rows are submitted: e.g. with 10,000 collections and 20 rows in view, about 20
    // rows are drawn per frame.
    clipper.Begin(static_cast<int>(rows.size()));
    while (clipper.Step()) {
      for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
        // The row is begun before the null check, so a skipped collection still takes its row and
        // the clipper's row count stays in step.
        ImGui::TableNextRow();
        const TolCollection* collection = rows[static_cast<size_t>(row)];
        if (collection == nullptr || !collection->metadata) continue;
        const TDCMetadata& metadata = *collection->metadata;
        const auto cells = client_views::collection_row(metadata);
        ImGui::TableSetColumnIndex(0);
        // The row index keeps two collections with the same first cell apart as separate
        // selectables.
        ImGui::PushID(row);
        // SpanAllColumns makes the whole row the click target; the row is never drawn as selected.
        if (ImGui::Selectable(
                cells[0].c_str(), false,
                ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowDoubleClick)) {
          client_views::click_collection(*backend, metadata, portals, *logger);
        }
        ImGui::PopID();
        for (int column = 1; column < client_views::kCollectionColumns; ++column) {
          ImGui::TableSetColumnIndex(column);
          ImGui::TextUnformatted(cells[static_cast<size_t>(column)].c_str());
        }
      }
    }
    ImGui::EndTable();
  }
  ImGui::EndChild();

  // The handle under the region: dragging it changes the region's height.
  ImGui::InvisibleButton("##collections_resize", ImVec2(-1.0f, 6.0f));
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
  }
  if (ImGui::IsItemActive()) {
    // Each frame adds the mouse's vertical movement with a floor of 60 px: from 100 px, a drag up
    // of 50 px gives 60, not 50.
    collections_height_ = std::max(60.0f, collections_height_ + ImGui::GetIO().MouseDelta.y);
  }
}

void Client::show_tags_table(const std::shared_ptr<BaseBackendClient>& backend) {
  const Strings& strings = *config_struct->strings;
  if (!ImGui::CollapsingHeader(strings.tags_label.c_str(), ImGuiTreeNodeFlags_DefaultOpen)) {
    return;
  }
  constexpr ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                                    ImGuiTableFlags_Hideable | ImGuiTableFlags_BordersInnerH |
                                    ImGuiTableFlags_BordersOuterV | ImGuiTableFlags_ScrollX |
                                    ImGuiTableFlags_ScrollY;
  // When BeginTable returns false EndTable must not be called, hence the plain return.
  if (!ImGui::BeginTable("##tags_table", 6, flags)) return;
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableSetupColumn("Thumbnail", ImGuiTableColumnFlags_WidthFixed, kThumbnailSize);
  ImGui::TableSetupColumn("Collection", ImGuiTableColumnFlags_DefaultHide);
  ImGui::TableSetupColumn("Tag ID", ImGuiTableColumnFlags_DefaultHide);
  ImGui::TableSetupColumn("Primary Label", ImGuiTableColumnFlags_DefaultHide);
  ImGui::TableSetupColumn("Secondary Label", ImGuiTableColumnFlags_DefaultHide);
  ImGui::TableSetupColumn("Description");
  ImGui::TableHeadersRow();
  // A copy: drawing and uploading hold none of the backend's locks.
  const TagsByCollection all_tags = backend->get_all_tags();
  for (const auto& [collection_id, tag_map] : all_tags) {
    for (const auto& [uuid, tag] : tag_map) {
      if (!tag) continue;
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      // The row's selectable is drawn first at the full thumbnail height, then the cursor returns
      // here so the image is drawn over it; AllowItemOverlap lets the image take that space.
      const ImVec2 cell = ImGui::GetCursorPos();
      // "##" hides the label; the uuid keeps each tag's selectable id distinct.
      const std::string id = "##" + uuid;
      if (ImGui::Selectable(
              id.c_str(), false,
              ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowItemOverlap,
              ImVec2(0, kThumbnailSize))) {
        client_views::click_tag(*backend, collection_id, *tag, portals, *logger);
      }
      ImGui::SetCursorPos(cell);
      // Zero means no texture is available; textures are kept across frames in thumbnails_ and
      // freed by release_unused at the top of show_main_view.
      const unsigned int texture =
          thumbnails_.texture_for(tag, *logger, imgui_utils::mat_to_texture);
      if (texture != 0) {
        // The texture name is widened to intptr_t before it becomes ImTextureID, which holds a
        // pointer-sized value.
        ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture)),
                     ImVec2(kThumbnailSize, kThumbnailSize));
      } else {
        // Keeps the row the same size when there is no picture.
        ImGui::Dummy(ImVec2(kThumbnailSize, kThumbnailSize));
      }
      const auto labels = client_views::tag_labels(strings, tag->primary_id, tag->secondary_id);
      ImGui::TableSetColumnIndex(1);
      ImGui::TextUnformatted(collection_id.c_str());
      ImGui::TableSetColumnIndex(2);
      ImGui::TextUnformatted(uuid.c_str());
      ImGui::TableSetColumnIndex(3);
      ImGui::TextUnformatted(labels.primary.c_str());
      ImGui::TableSetColumnIndex(4);
      ImGui::TextUnformatted(labels.secondary.c_str());
      ImGui::TableSetColumnIndex(5);
      ImGui::TextWrapped("%s", tag->description.c_str());
    }
  }
  ImGui::EndTable();
}

void Client::create_portal(const std::shared_ptr<BaseBackendClient>& backend) {
  auto pending = region_errors_.find(backend.get());
  // An entry whose weak pointer no longer yields this backend belongs to an earlier backend at the
  // same address.
  if (pending != region_errors_.end() && pending->second.first.lock() != backend) {
    region_errors_.erase(pending);  // left by a backend that is gone
    pending = region_errors_.end();
  }
  // No error waiting: the finished loads become portals, each made at the configured default size
  // given for both size arguments.
  if (pending == region_errors_.end()) {
    const ImVec2 size(static_cast<float>(config_struct->portal_default_width),
                      static_cast<float>(config_struct->portal_default_height));
    auto make = [size](std::shared_ptr<TolCollection> collection,
                       std::shared_ptr<BaseBackendClient> owner,
                       const tolvane_plugins::PortalBounds& bounds) {
      return std::make_shared<SpectralPortal>(std::move(collection), std::move(owner), size, size,
                                              bounds);
    };
    auto error = client_views::take_loaded_regions(backend, portals, portals_mutex, make, *logger);
    if (!error) return;
    // emplace returns the new entry's iterator, so the popup below reads the error just stored.
    pending = region_errors_
                  .emplace(backend.get(), std::make_pair(std::weak_ptr(backend), std::move(*error)))
                  .first;
  }
  // Held until "OK": the popup is opened again should anything have closed it.
  if (!ImGui::IsPopupOpen(kLoadErrorPopup)) ImGui::OpenPopup(kLoadErrorPopup);
  if (ImGui::BeginPopupModal(kLoadErrorPopup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    // Wraps at 40 font heights, e.g. 520 px with a 13 px font.
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 40.0f);
    ImGui::Text("Error loading collection: %s", pending->second.second.text.c_str());
    ImGui::PopTextWrapPos();
    if (ImGui::Button(config_struct->strings->ok_label.c_str())) {
      client_views::acknowledge_region_error(*backend, pending->second.second);
      // The entry is erased after the backend has been told; pending is not used again after this.
      region_errors_.erase(pending);
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
}

void Client::show_portals() {
  // Ids to close are gathered while portals_mutex is held; close_portals is given that mutex and
  // is called only after this scope has released it.
  std::set<std::string> closing;
  {
    std::lock_guard lock(portals_mutex);
    if (ImGui::BeginTabBar("Portals", tab_bar_flags())) {
      for (const auto& [id, portal] : portals) {
        // Popped-out portals are not tabs; the second loop draws them as their own windows.
        if (portal->is_popout()) continue;
        bool open = true;
        // The id after "###" keeps the tab's identity when the portal's title changes.
        const std::string tab = portal->get_title() + "###" + id;
        if (ImGui::BeginTabItem(tab.c_str(), &open)) {
          // A portal closes when its draw returns true or its tab's close button clears open.
          if (portal->draw(mouse_state)) closing.insert(id);
          ImGui::EndTabItem();
        }
        if (!open) closing.insert(id);
      }
      ImGui::EndTabBar();
    }
    for (const auto& [id, portal] : portals) {
      if (portal->is_popout() && portal->draw(mouse_state)) closing.insert(id);
    }
  }
  if (!closing.empty()) {
    // The set drops an id named twice, e.g. by draw and by the tab's close button.
    client_views::close_portals(portals, portals_mutex, {closing.begin(), closing.end()});
  }
}

void Client::show_invalid_tdc_popup() {
  // Held for the whole popup, including the clearing done by "OK".
  std::lock_guard lock(startup_->backends_mutex);
  const auto sections = client_views::invalid_tdc_sections(startup_->backends);
  // Nothing to report means no popup; the popup stays only while some backend still lists invalid
  // files.
  if (sections.empty()) return;
  // Opened again each frame if something else closed it, so it goes away only through "OK".
  if (!ImGui::IsPopupOpen(kInvalidTdcPopup)) ImGui::OpenPopup(kInvalidTdcPopup);
  if (!ImGui::BeginPopupModal(kInvalidTdcPopup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    return;
  }
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 40.0f);
  ImGui::Text(
      "The following .tdc files (and their associated .tdm, .tds, .iqm, .iqs files) cannot be "
      "used: each was written by another version than this one (%s), failed its data-hash check, "
      "has no digest to check against, or misses one of its files. The log names the reason for "
      "each.",
      client_views::kCollectionVersion);
  if (const size_t unchecked = client_views::invalid_tdcs_without_digest(startup_->backends);
      unchecked > 0) {
    ImGui::TextColored(ImVec4(1.0f, 0.8f, 0.0f, 1.0f),
                       "%zu of them have no digest to check against: the Tolvane Public login is "
                       "not available and the local collection records hold none. Log in to "
                       "Tolvane Public, or turn \"Check Hashes\" off for the backend in Tools > "
                       "View/Edit Configuration.",
                       unchecked);
  }
  ImGui::PopTextWrapPos();
  // Thousands of lines: only the visible ones are drawn, in a child of fixed height.
  std::vector<std::string> lines;
  for (const auto& [heading, files] : sections) {
    lines.push_back(heading);
    for (const auto& file : files) lines.push_back("- " + file);
  }
  const float line_height = ImGui::GetTextLineHeightWithSpacing();
  // One line more than the content, capped at 20: 5 lines give 6 line heights, 3,000 lines give
  // 20.
  const float height = std::min(static_cast<float>(lines.size()) + 1.0f, 20.0f) * line_height;
  ImGui::BeginChild("##invalid-tdcs", ImVec2(ImGui::GetFontSize() * 40.0f, height), true);
  ImGuiListClipper clipper;
  // Passing the line height spares the clipper measuring a first item.
  clipper.Begin(static_cast<int>(lines.size()), line_height);
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      ImGui::TextUnformatted(lines[static_cast<size_t>(i)].c_str());
    }
  }
  clipper.End();
  ImGui::EndChild();
  ImGui::Separator();
  if (ImGui::Button(config_struct->strings->ok_label.c_str())) {
    // Clearing each backend's list empties the sections, so the early return keeps the popup shut
    // until new invalid files are found.
    for (const auto& [key, backend] : startup_->backends) backend->clear_invalid_tdcs();
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace tolvane
