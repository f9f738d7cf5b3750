#pragma once
// A small modal window for choosing a directory: it lists the current directory (directories
// first, sorted, with ".." to go up), a click marks an entry, a double click enters it, and "OK"
// chooses the marked entry (the current directory itself when none is marked). The calls follow
// the common file-browser shape (Open, Display, HasSelected, GetSelected, ClearSelected, GetPwd,
// SetPwd) so pages can hold one as a member; listing and navigation are window-free (the
// lower-case calls), so they can be tested and the object can be made off the GUI thread.
// Display() and the ImGui side are GUI thread only. Every file-system call uses its error_code
// form: a folder that cannot be read shows the error as text instead of throwing.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// Flag bits, combined with |.
inline constexpr int kPickerSelectDirectory = 1 << 0;   // "OK" chooses a directory
inline constexpr int kPickerCreateDirectory = 1 << 3;   // a field and button make a new folder
inline constexpr int kPickerCloseOnEscape = 1 << 5;     // Escape closes the window
inline constexpr int kPickerHideRegularFiles = 1 << 8;  // only directories are listed
inline constexpr int kPickerDirectoryFlags = 289;       // the three above

class DirectoryPicker {
 public:
  struct Entry {
    std::string name;  // ".." for the parent
    bool is_directory = false;
    bool operator==(const Entry& other) const = default;
  };

  // Starts in the process's current working directory; nothing is listed until Open().
  explicit DirectoryPicker(int flags = kPickerDirectoryFlags,
                           std::string title = "Select Directory");

  // --- The browser calls ---

  // Lists the current directory and shows the window from the next Display().
  void Open();
  void Close();
  bool IsOpened() const { return opened_; }
  // Draws the window while it is open (GUI thread, once per frame).
  void Display();

  bool HasSelected() const { return selected_.has_value(); }
  // The chosen directory (empty when nothing was chosen).
  std::filesystem::path GetSelected() const;
  void ClearSelected() { selected_.reset(); }

  const std::filesystem::path& GetPwd() const { return pwd_; }
  // Moves to `dir` (made absolute and normal) and lists it.
  void SetPwd(const std::filesystem::path& dir);

  // --- Window-free model ---

  // What the window lists: ".." (unless at the root), then directories, then (without
  // kPickerHideRegularFiles) the other entries, each group sorted by name.
  const std::vector<Entry>& entries() const { return entries_; }
  // The reason the current directory could not be listed (empty when it was).
  const std::string& error_text() const { return error_; }
  // Lists the current directory again.
  void refresh();
  // Enters the named entry of the list (".." goes up); a name that is not a listed directory
  // does nothing.
  void enter(const std::string& name);
  // Marks an entry as "OK" would choose it (empty: none).
  void mark(const std::string& name);
  const std::string& marked() const { return marked_; }
  // "OK": chooses the current directory joined with the marked entry (the current directory
  // itself when none is marked) and closes the window.
  void confirm();
  // Makes the folder `name` in the current directory and lists it again. Refused, with the
  // reason as the result, for an empty name, ".", "..", a name holding a separator or a NUL, and
  // when the file system refuses (an existing entry of that name included). Empty on success.
  std::string create_directory(const std::string& name);

 private:
  int flags_;
  std::string title_;
  std::filesystem::path pwd_;
  std::vector<Entry> entries_;
  std::string error_;
  std::string marked_;
  std::optional<std::filesystem::path> selected_;
  bool opened_ = false;
  bool open_requested_ = false;
  char new_folder_[256] = "";
  std::string create_error_;
};

}  // namespace tolvane
