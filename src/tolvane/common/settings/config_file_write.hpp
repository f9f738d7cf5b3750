#pragma once
// Replacing a settings-side file (the settings file, the font files) whole and safely: the bytes
// go to a new temporary file beside it (made exclusively, mode 0600: a file or link planted at a
// temporary name is never written through), which is then renamed over the target, so a crash
// mid-write never leaves a truncated file. Any thread.
#include <filesystem>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace tolvane {

// Who may read the file once it is in place: the owner only (settings, which may hold keys), or
// whoever a plainly created file would allow (0666 less the process's umask), for files the user
// exports to share.
enum class FileAccess { owner_only, as_created };

// Returns false, after logging a warning and removing the temporary file, when the bytes cannot
// be written or the rename fails (for instance when `target` is a directory); `why`, when given,
// then receives the reason in words ("cannot create a file in /x: No such file or directory").
bool write_file_replacing(const std::filesystem::path& target, std::string_view bytes,
                          spdlog::logger& logger, FileAccess access = FileAccess::owner_only,
                          std::string* why = nullptr);

}  // namespace tolvane
