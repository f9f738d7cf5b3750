/*
 * Keeps a directory browser's state and draws it as an ImGui modal popup. SetPwd normalises a path
 * and calls refresh, which rebuilds entries_ from the file system. enter, mark, confirm and
 * create_directory act on that list and on pwd_, and Display only turns clicks into those calls.
 * Open must come before Display shows anything: it sets open_requested_, which the next Display
 * turns into one OpenPopup. selected_ is set only by confirm, so a cancelled window leaves the
 * previous choice as it was.
 */
#include "tolvane/common/ui/directory_picker.hpp"

#include <algorithm>

#include <imgui.h>

namespace tolvane {

namespace fs = std::filesystem;

DirectoryPicker::DirectoryPicker(int flags, std::string title)
    : flags_(flags), title_(std::move(title)) {
  std::error_code ec;
  // The error_code form keeps construction from throwing; when the working directory cannot be
  // read, the picker starts at "/".
  pwd_ = fs::current_path(ec);
  if (ec) pwd_ = fs::path("/");
}

// --- Listing and navigation ---

void DirectoryPicker::SetPwd(const fs::path& dir) {
  std::error_code ec;
  // A failed absolute() keeps the path as given, so a relative path stays relative and is only
  // normalised.
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) absolute = dir;
  pwd_ = absolute.lexically_normal();
  // "a/b/" normalises to "a/b/" with an empty last part; keep the folder's own name last.
  if (!pwd_.has_filename() && pwd_ != pwd_.root_path()) pwd_ = pwd_.parent_path();
  // A mark names an entry of the old listing, so it cannot carry over to the new one.
  marked_.clear();
  refresh();
}

void DirectoryPicker::refresh() {
  entries_.clear();
  error_.clear();
  std::vector<Entry> directories;
  std::vector<Entry> others;
  std::error_code ec;
  // An unreadable folder leaves ec set, so the loop never runs and the message becomes error_
  // below; an error partway through keeps the entries read so far.
  fs::directory_iterator it(pwd_, ec);
  const fs::directory_iterator end;
  while (!ec && it != end) {
    std::error_code type_ec;
    // type_ec is dropped: an entry whose type cannot be read counts as not a directory, so it can
    // be neither marked nor entered.
    const bool is_directory = it->is_directory(type_ec);  // follows links, as a click would
    Entry entry{it->path().filename().string(), is_directory};
    if (is_directory) {
      directories.push_back(std::move(entry));
    } else if ((flags_ & kPickerHideRegularFiles) == 0) {
      others.push_back(std::move(entry));
    }
    it.increment(ec);
  }
  if (ec) error_ = ec.message();

  const auto by_name = [](const Entry& a, const Entry& b) { return a.name < b.name; };
  std::sort(directories.begin(), directories.end(), by_name);
  std::sort(others.begin(), others.end(), by_name);
  // ".." is listed only while pwd_ has something below its root, e.g. "/home" but not "/". It is
  // listed even when listing failed, so the user can still go up.
  if (pwd_.has_relative_path()) entries_.push_back({"..", true});
  entries_.insert(entries_.end(), directories.begin(), directories.end());
  entries_.insert(entries_.end(), others.begin(), others.end());
}

void DirectoryPicker::enter(const std::string& name) {
  if (name == "..") {
    if (pwd_.has_relative_path()) SetPwd(pwd_.parent_path());
    return;
  }
  // Only a name found in the current listing as a directory is entered, so a double click on a
  // file or a stale name does nothing.
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&name](const Entry& e) { return e.name == name; });
  if (it != entries_.end() && it->is_directory) SetPwd(pwd_ / name);
}

// Marking ".." clears the mark, so "OK" then chooses pwd_ itself rather than its parent.
void DirectoryPicker::mark(const std::string& name) { marked_ = name == ".." ? "" : name; }

void DirectoryPicker::confirm() {
  selected_ = marked_.empty() ? pwd_ : pwd_ / marked_;
  Close();
}

std::string DirectoryPicker::create_directory(const std::string& name) {
  if (name.empty()) return "Enter a folder name";
  // The NUL inside the three-character set needs the explicit length; a plain literal would end at
  // it.
  if (name == "." || name == ".." ||
      name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    return "Not a folder name: " + name;
  }
  std::error_code ec;
  if (!fs::create_directory(pwd_ / name, ec)) {
    return ec ? ec.message() : "Already exists: " + name;
  }
  refresh();
  return {};
}

fs::path DirectoryPicker::GetSelected() const { return selected_.value_or(fs::path()); }

// --- Window ---

void DirectoryPicker::Open() {
  opened_ = true;
  open_requested_ = true;
  marked_.clear();
  refresh();
}

void DirectoryPicker::Close() {
  opened_ = false;
  open_requested_ = false;
}

void DirectoryPicker::Display() {
  ImGui::PushID(this);
  if (open_requested_) {
    ImGui::OpenPopup(title_.c_str());
    open_requested_ = false;
  }
  ImGui::SetNextWindowSize(ImVec2(560, 400), ImGuiCond_FirstUseEver);
  bool keep_open = true;
  if (!ImGui::BeginPopupModal(title_.c_str(), &keep_open)) {
    if (opened_ && !keep_open) Close();  // the title bar's close button
    ImGui::PopID();
    return;
  }

  if (!opened_ || !keep_open) {  // closed by a call since the last frame, or its close button
    opened_ = false;
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    ImGui::PopID();
    return;
  }

  ImGui::TextUnformatted(pwd_.string().c_str());
  if (!error_.empty()) ImGui::TextColored(ImVec4(1, 0, 0, 1), "%s", error_.c_str());

  // The list takes what is left above the footer. E.g. with a frame height plus spacing of 23 and
  // an item spacing of 4, two footer rows reserve 2*23+4 = 50 pixels, passed as a negative child
  // height.
  const int footer_rows = (flags_ & kPickerCreateDirectory) != 0 ? 2 : 1;
  const float footer =
      footer_rows * ImGui::GetFrameHeightWithSpacing() + ImGui::GetStyle().ItemSpacing.y;
  std::string to_enter;
  if (ImGui::BeginChild("##entries", ImVec2(0, -footer), true)) {
    for (const Entry& entry : entries_) {
      const std::string label = (entry.is_directory ? "[D] " : "    ") + entry.name;
      const bool is_marked = !marked_.empty() && entry.name == marked_;
      if (ImGui::Selectable(label.c_str(), is_marked, ImGuiSelectableFlags_AllowDoubleClick)) {
        // Selectable also reports the first click of a double click, so a directory is marked on
        // the first click and entered on the second.
        if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
          to_enter = entry.name;  // after the loop: entering replaces the list
        } else if (entry.is_directory) {
          mark(entry.name);
        }
      }
    }
  }
  ImGui::EndChild();
  if (!to_enter.empty()) enter(to_enter);

  if ((flags_ & kPickerCreateDirectory) != 0) {
    ImGui::SetNextItemWidth(ImGui::GetFontSize() * 16);
    ImGui::InputText("##new_folder", new_folder_, sizeof(new_folder_));
    ImGui::SameLine();
    if (ImGui::Button("New folder")) {
      create_error_ = create_directory(new_folder_);
      // The field is cleared only on success, so a refused name stays in place for editing.
      if (create_error_.empty()) new_folder_[0] = '\0';
    }
    if (!create_error_.empty()) {
      ImGui::SameLine();
      ImGui::TextColored(ImVec4(1, 0, 0, 1), "%s", create_error_.c_str());
    }
  }
  if (ImGui::Button("OK")) confirm();
  ImGui::SameLine();
  if (ImGui::Button("Cancel")) Close();
  if ((flags_ & kPickerCloseOnEscape) != 0 &&
      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
    Close();
  }
  // OK, Cancel or Escape cleared opened_ above, so the popup is closed in this same frame rather
  // than the next.
  if (!opened_) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
  ImGui::PopID();
}

}  // namespace tolvane
