/*
 * Corrects a loaded settings tree in place and checks the paths it names. Path checks go through
 * resolve_path, which expands references and makes the value absolute against the settings or
 * share directory, then path_status, which tells a missing path from one whose status cannot be
 * read; report appends each problem line to the shared error text unless quiet, and always logs
 * it. Value checks read each key and, when it is out of range, append one line and write a
 * fallback back into the node, so later checks and the record built from the tree see the
 * corrected value. Each as<> call throws on a missing or unconvertible key, so the value checks
 * need a tree that has passed the schema check.
 */
#include "tolvane/common/settings/config_checks.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "tolvane/common/settings/config_struct.hpp"
#include "tolvane/common/settings/expand_env_vars.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Expands `value` and makes it absolute against `base`. Returns false, after reporting, when a
// reference cannot be resolved.
bool resolve_path(const PathCheckContext& context, std::string& value, const fs::path& base,
                  const char* log_text, fs::path& resolved) {
  // expand_env_vars signals failure through a non-empty message, not a flag; on failure `value`
  // keeps its written form because the assignment below is never reached.
  std::string expanded;
  const std::string message = expand_env_vars(value, expanded);
  if (!message.empty()) {
    context.error_text += message;
    context.logger.error(fmt::runtime(log_text), message);
    return false;
  }
  // Only a relative result is joined and normalised: with base /cfg, "data/../logs" becomes
  // /cfg/logs, while an absolute "/var/x/../y" is kept as written.
  resolved = fs::path(expanded);
  if (!resolved.is_absolute()) {
    resolved = (base / resolved).lexically_normal();
  }
  // The caller's string is rewritten, so the settings tree, and whatever is later stored from it,
  // carries the absolute form.
  value = resolved.string();
  return true;
}

// The status of `path` (links followed) with the reason when it cannot be read: a link loop, a
// denied parent, a dead mount. A missing path is no failure.
struct PathStatus {
  fs::file_status status;
  std::error_code error;  // set when the status could not be read for another reason
};

PathStatus path_status(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // Any error code that comes with a not_found type is dropped, so only other failures reach the
  // callers' unreadable branch and a missing path goes on to their exists tests.
  if (status.type() == fs::file_type::not_found) return {status, {}};
  return {status, ec};
}

// `quiet` only keeps the line out of the error text; the line is always logged at error level.
void report(const PathCheckContext& context, const std::string& line, bool quiet = false) {
  if (!quiet) context.error_text += line;
  context.logger.error("{}", line);
}

std::string unreadable_line(const std::string& label, const std::string& value,
                            const std::error_code& ec) {
  // The reason is the error code's message text, so the line names the system's own cause, such as
  // a denied permission.
  return fmt::format("* {} {} cannot be read: {}\n", label, value, ec.message());
}

}  // namespace

// --- Path checks ---

bool validate_directory(const PathCheckContext& context, std::string& value,
                        const std::string& label, bool create, bool quiet) {
  // Resolution comes first so that every later message shows the absolute value rather than the
  // one written in the file.
  fs::path path;
  if (!resolve_path(context, value, context.settings_directory, "validate_directory error: {}",
                    path)) {
    return false;
  }
  PathStatus found = path_status(path);
  // A status error fails here before any creation is tried, so nothing is made below a parent that
  // cannot be read.
  if (found.error) {
    report(context, unreadable_line(label, value, found.error), quiet);
    return false;
  }
  if (!fs::exists(found.status)) {
    if (!create) {
      report(context, fmt::format("* {} {} doesn't exist\n", label, value));
      return false;
    }
    try {
      // create_directories returns false when it made nothing, which the message treats as an
      // unknown reason; this failure and the exception below are logged at info level rather than
      // through report.
      if (!fs::create_directories(path)) {
        const std::string line = fmt::format(
            "* {} {} doesn't exist and could not be created (unknown reason))\n", label, value);
        if (!quiet) context.error_text += line;
        context.logger.info("Failed to create directories {}: {}", value, line);
        return false;
      }
    } catch (const std::exception& e) {
      const std::string line = fmt::format("* {} {} doesn't exist and could not be created: {}\n",
                                           label, value, e.what());
      if (!quiet) context.error_text += line;
      context.logger.info("Exception when creating directories {}: {} {}", value, line, e.what());
      return false;
    }
    // The status is read again because the one taken before creation still says not_found; without
    // this the directory test below would fail on a freshly made directory.
    found = path_status(path);
    if (found.error) {
      report(context, unreadable_line(label, value, found.error), quiet);
      return false;
    }
  }
  // An existing regular file, socket or other non-directory at the path reaches the failure below.
  if (fs::is_directory(found.status)) {
    return true;
  }
  // A quiet check's failure disables only what it checks; the settings stay usable.
  report(context, fmt::format("* {} {} is not a directory\n", label, value), quiet);
  return false;
}

bool validate_file_in_share(const PathCheckContext& context, std::string& value,
                            const std::string& label, bool required) {
  fs::path path;
  if (!resolve_path(context, value, context.share_directory, "validate_file_in_share error: {}",
                    path)) {
    return false;
  }
  const PathStatus found = path_status(path);
  if (found.error) {
    report(context, unreadable_line(label, value, found.error));
    return false;
  }
  // An optional file that is absent passes, with `value` still rewritten to its absolute form.
  if (!fs::exists(found.status)) {
    if (!required) {
      return true;
    }
    report(context, fmt::format("* {} {} doesn't exist\n", label, value));
    return false;
  }
  // The status came from fs::status, which follows links, so a link to a regular file passes.
  if (fs::is_regular_file(found.status)) {
    return true;
  }
  report(context, fmt::format("* {} {} is not a file\n", label, value));
  return false;
}

// --- Value checks ---

namespace {

// A real value that is no finite number (".nan", ".inf") passes every < and > test, so it is
// replaced by the record's default first.
template <typename Real>
void check_finite(YAML::Node node, const char* key, const std::string& label, Real fallback,
                  std::string& error_text) {
  const Real value = node[key].as<Real>();
  if (std::isfinite(value)) return;
  error_text += fmt::format(
      "* {} {} is not valid. Please edit your config to use a finite number\n  Defaulting to "
      "{}\n",
      label, value, fallback);
  // Writing the fallback into the node gives the range checks that follow a finite number to read.
  node[key] = fallback;
}

// A value outside [low, high] is replaced by `fallback`.
template <typename Number>
void check_between(YAML::Node node, const char* key, const std::string& label, Number low,
                   Number high, Number fallback, std::string& error_text) {
  const Number value = node[key].as<Number>();
  // Both bounds are inclusive: with font size limits 6 and 72, the values 6 and 72 pass, while 5.5
  // is replaced by the default 13, not by the nearer bound.
  if (value >= low && value <= high) return;
  error_text += fmt::format(
      "* {} {} is not valid. Please edit your config to use a value between {} and {}\n  "
      "Defaulting to {}\n",
      label, value, low, high, fallback);
  node[key] = fallback;
}

}  // namespace

void check_value_ranges(YAML::Node root, std::string& error_text) {
  // Non-finite reals first: they would pass every range test below.
  using C = ConfigStruct;
  check_finite(root["imgui"], "font_size", "imgui.font_size", C::kDefaultFontSize, error_text);
  check_finite(root["client"]["portal"]["audible_range"], "min", "client.portal.audible_range.min",
               C::kDefaultAudibleMin, error_text);
  check_finite(root["client"]["portal"]["audible_range"], "max", "client.portal.audible_range.max",
               C::kDefaultAudibleMax, error_text);
  // The memory limit is read as double here and in the method switch below, so its float default
  // is widened to match Real.
  check_finite(root["server"]["engine"], "memory_limit", "server.engine.memory_limit",
               static_cast<double>(C::kDefaultMemoryLimit), error_text);
  check_finite(root["server"]["engine"], "min_disk_space_GB", "server.engine.min_disk_space_GB",
               C::kDefaultMinDiskSpaceGb, error_text);

  YAML::Node portal = root["client"]["portal"];
  // Accepted values are 0 to 7, every combination of the three bits listed on
  // ConfigStruct::time_direction; -1 read as unsigned is 4294967295.
  const int32_t time_direction = portal["time_direction"].as<int32_t>();
  // Compared as unsigned, so negative values fail too.
  if (static_cast<uint32_t>(time_direction) > 7) {
    error_text += fmt::format(
        "* client.portal.time_direction {} is not valid. Please edit your config to use available "
        "time_direction:\n"
        "    {} = Vertical, Time Ascending, Freq Ascending \n"
        "    {} = Horizontal, Time Ascending, Freq Ascending\n"
        "    {} = Vertical, Time Descending, Freq Ascending \n"
        "    {} = Horizontal, Time Descending, Freq Ascending\n"
        "    {} = Vertical, Time Ascending, Freq Descending \n"
        "    {} = Horizontal, Time Ascending, Freq Descending\n"
        "    {} = Vertical, Time Descending, Freq Descending \n"
        "    {} = Horizontal, Time Descending, Freq Descending\n"
        "  Defaulting to {}\n",
        time_direction, 0, 1, 2, 3, 4, 5, 6, 7, 0);
    portal["time_direction"] = 0;
  }

  YAML::Node audible = portal["audible_range"];
  // The locals carry the clamped ends into the span test, so that test judges the values that will
  // be stored.
  float audible_min = audible["min"].as<float>();
  float audible_max = audible["max"].as<float>();
  // Only the floor of min and the ceiling of max are tested: min 3 and max 25000 become 5 and
  // 20000, a span of 19995, which passes.
  if (audible_min < 5.0f) {
    error_text += fmt::format(
        "* client.portal.audible_range.min {} is not valid. Please edit your config to use a "
        "value greater than 5\n  Defaulting to 5\n",
        audible_min);
    audible_min = 5.0f;
    audible["min"] = audible_min;
  }
  if (audible_max > 20000.0f) {
    error_text += fmt::format(
        "* client.portal.audible_range.max {} is not valid. Please edit your config to use a "
        "value less than 20000\n  Defaulting to 20000\n",
        audible_max);
    audible_max = 20000.0f;
    audible["max"] = audible_max;
  }
  // A span under 1000 resets both ends to 20 and 10000 rather than widening one: min 9500 and max
  // 10000 give 500 and are replaced.
  if (audible_max - audible_min < 1000.0f) {
    error_text += fmt::format(
        "* client.portal.audible_range.min/max {}/{} is not valid. Please edit your config to "
        "ensure max - min > 1000\n  Defaulting to 20, 10000\n",
        audible_min, audible_max);
    audible["min"] = 20.0f;
    audible["max"] = 10000.0f;
  }

  YAML::Node engine = root["server"]["engine"];
  const int32_t method = engine["memory_limit_method"].as<int32_t>();
  const double limit = engine["memory_limit"].as<double>();
  // One decision on the method: each method has its own range; an unknown method is reset
  // without testing the limit.
  auto limit_line = [&](const char* range, double fallback) {
    error_text += fmt::format(
        "* server.engine.memory_limit {} is not valid. Please edit your config to use a value {}\n"
        "  Defaulting to {}\n",
        limit, range, fallback);
    engine["memory_limit"] = fallback;
  };
  // Unlike the other checks, a limit out of its method's range goes to the nearer bound: method 0
  // with limit 5 becomes 10, with 95 it becomes 80; methods 2 and 3 have only a floor.
  switch (method) {
    case 0:
      if (limit < 10.0) limit_line("between 10 and 80", 10);
      else if (limit > 80.0) limit_line("between 10 and 80", 80);
      break;
    case 1:
      if (limit < 20.0) limit_line("between 20 and 90", 20);
      else if (limit > 90.0) limit_line("between 20 and 90", 90);
      break;
    case 2:
    case 3:
      if (limit < 1.0) limit_line("greater than 1", 1);
      break;
    default:
      error_text += fmt::format(
          "* server.engine.memory_limit_method {} is not valid. Please edit your config to use "
          "available memory_limit_method:\n"
          "    {} = percent used\n    {} = percent free\n    {} = GB used\n    {} = GB free\n"
          "  Defaulting to {}\n",
          method, 0, 1, 2, 3, 0);
      engine["memory_limit_method"] = 0;
      break;
  }

  const float min_disk_space = engine["min_disk_space_GB"].as<float>();
  // Only a floor is applied: 0.5 becomes 1, while the finite check above falls back to 5 for this
  // key.
  if (min_disk_space < 1.0f) {
    error_text += fmt::format(
        "* server.engine.min_disk_space_GB {} is not valid. Please edit your config to use a "
        "value greater than 1\n  Defaulting to 1\n",
        min_disk_space);
    engine["min_disk_space_GB"] = 1.0f;
  }

  YAML::Node server = root["server"];
  int32_t current = server["current_local_backend"].as<int32_t>();
  // The count of entries in the local backend list; an index must be below it to be kept, so with
  // two backends index 2 falls to 0.
  const auto backend_count = static_cast<int64_t>(server["local_backends"].size());
  auto backend_line = [&](int32_t index) {
    error_text += fmt::format(
        "* server.current_local_backend {} is not valid. Please edit your config to use "
        "available local_backends:\n    0 = default\n  Defaulting to 0 = default\n",
        index);
  };
  // Index -1 gives one line and becomes 0, which the next test keeps when at least one local
  // backend exists.
  if (current < 0) {
    backend_line(current);
    current = 0;
  }
  // Tested on the result of the row above: an empty list refuses index 0 as well.
  if (current >= backend_count) {
    backend_line(current);
    current = 0;
  }
  // Written back in every case; an accepted index is stored unchanged.
  server["current_local_backend"] = current;

  // Sizes that no window or font can have: zero, negative, or beyond any screen.
  check_between(root["imgui"], "font_size", "imgui.font_size", C::kMinFontSize, C::kMaxFontSize,
                C::kDefaultFontSize, error_text);
  // Both programs' windows share the same bounds; labels are built per program, such as
  // client.imgui.display_size.width.
  for (const std::string program : {"client", "server"}) {
    YAML::Node size = root[program]["imgui"]["display_size"];
    check_between(size, "width", program + ".imgui.display_size.width", C::kMinDisplaySize,
                  C::kMaxDisplaySize, C::kDefaultDisplayWidth, error_text);
    check_between(size, "height", program + ".imgui.display_size.height", C::kMinDisplaySize,
                  C::kMaxDisplaySize, C::kDefaultDisplayHeight, error_text);
  }
}

// Only language 0 and log level 2 are accepted; any other value is reported with its number and
// replaced.
void check_language_and_loglevel(YAML::Node root, std::string& error_text) {
  const int32_t language = root["language"].as<int32_t>();
  if (language != 0) {
    error_text += fmt::format(
        "* Language {} not supported.\n  Please edit your config to use available language:\n"
        "    0 = English\n  Defaulting to 0 = English\n",
        language);
    root["language"] = 0;
  }
  const int32_t loglevel = root["loglevel"].as<int32_t>();
  if (loglevel != 2) {
    error_text += fmt::format(
        "* Loglevel {} not supported.\n  Please edit your config to use available loglevel:\n"
        "    2 = info\n  Defaulting to 2 = info\n",
        loglevel);
    root["loglevel"] = 2;
  }
}

}  // namespace tolvane
