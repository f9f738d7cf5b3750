// A developer tool that draws one spectral portal of a collection in a real window and writes the
// window's pixels to a PNG: a local backend on the data directory, the collection loaded, one
// portal over the requested region, frames drawn until the plane covering that region is shown.
//
//   tolvane_portal_shot DATA_DIR COLLECTION_ID -o OUT.png [--size WxH] [--time T0:T1]
//                       [--freq F0:F1] [--direction N]
//
// DATA_DIR holds the collection's files in DATA_DIR/public, as a local backend reads them. Times
// are seconds since 1970 UTC, frequencies Hz; an axis left out shows the collection's whole range,
// and a range past the collection's edges shows the part of it that lies in the collection.
// --direction sets the time direction (0..7) for this run only (the settings file is not
// written); --size is the window's (default 1200x800). The settings come from the share directory
// as for the Explorer (TOLVANE_SHARE). Without a display (DISPLAY unset) the tool runs itself
// again under tests/gui/run_in_xvfb.sh with a screen large enough for the window. Exit status 0
// with the PNG written (its path and "shown T0:T1 F0:F1", the bounds the picture shows, on
// standard output; tiles in sight that could not be read - not delivered, damaged, or their index
// records gone - are drawn transparent and counted in a warning on standard error), 1 with a
// message on standard error (a collection that cannot be opened, a range that misses it, no
// window, no plane within the time limit, or a view of which no tile in sight could be read: its
// PNG, with the portal's notice, is written and its path printed without a "shown" line), 2 for a
// usage error.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <cxxopts.hpp>
#include <opencv2/imgcodecs.hpp>

#include "backend_session.hpp"
#include "portal_window.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/local_authenticator.hpp"
#include "tolvane/client/backends/local_backend_client.hpp"
#include "tolvane/client/frontend/spectral_portal.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "A<sep>B" as two finite numbers with A < B.
std::pair<double, double> parse_pair(const std::string& text, char sep, const char* what) {
  const auto at = text.find(sep);
  const auto number = [](const std::string& part, double& out) {
    char* end = nullptr;
    out = std::strtod(part.c_str(), &end);
    return !part.empty() && end == part.c_str() + part.size() && std::isfinite(out);
  };
  double a = 0.0, b = 0.0;
  if (at == std::string::npos || !number(text.substr(0, at), a) ||
      !number(text.substr(at + 1), b)) {
    throw Usage(fmt::format("{} wants two numbers as A{}B, not '{}'", what, sep, text));
  }
  if (sep == ':' && !(a < b)) throw Usage(fmt::format("{} wants A < B, not '{}'", what, text));
  return {a, b};
}

// Lists the data directory and loads the collection; its record, or a refusal saying why not.
std::shared_ptr<TolCollection> load(BaseBackendClient& backend, const std::string& id,
                                    const std::string& data_dir) {
  std::string why;
  if (!tools::list_backend(backend, why)) {
    throw Refusal(fmt::format("cannot list {}: {}", data_dir, why));
  }
  switch (tools::load_listed(backend, id, why)) {
    case tools::LoadOutcome::not_listed:
      throw Refusal(fmt::format("collection {} is not in {} (no {}/public/{}.tdc it can read)", id,
                                data_dir, data_dir, id));
    case tools::LoadOutcome::failed:
      throw Refusal(fmt::format("collection {} did not load: {}", id, why));
    case tools::LoadOutcome::loaded:
      break;
  }
  return backend.get_collection(id);
}

// The part of `requested` on one axis that lies in [lo, hi]; false when nothing of it does.
bool clamp_axis(double& a, double& b, double lo, double hi) {
  a = std::max(a, lo);
  b = std::min(b, hi);
  return a < b;
}

// Runs this program again in an X server of its own; returns only when that cannot start.
void run_under_xvfb(int argc, char** argv, int width, int height) {
  const fs::path script = fs::path(TOLVANE_SOURCE_DIR) / "tests" / "gui" / "run_in_xvfb.sh";
  if (!fs::exists(script)) return;
  const std::string screen = fmt::format("{}x{}x24", std::max(width, 1280), std::max(height, 800));
  ::setenv("TOLVANE_XVFB_SCREEN", screen.c_str(), 1);
  std::vector<char*> args;
  std::string script_text = script.string();
  args.push_back(script_text.data());
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(script_text.c_str(), args.data());
}

int run(int argc, char** argv) {
  cxxopts::Options options(
      "tolvane_portal_shot",
      "Draws one spectral portal of a collection and writes the window as PNG");
  options.add_options()("o,output", "PNG to write", cxxopts::value<std::string>())(
      "size", "window size WxH", cxxopts::value<std::string>()->default_value("1200x800"))(
      "time", "time range T0:T1 (s since 1970 UTC)", cxxopts::value<std::string>())(
      "freq", "frequency range F0:F1 (Hz)", cxxopts::value<std::string>())(
      "direction", "time direction 0..7", cxxopts::value<int>())("data_dir", "data directory",
                                                                 cxxopts::value<std::string>())(
      "id", "collection id", cxxopts::value<std::string>())("h,help", "print usage");
  options.parse_positional({"data_dir", "id"});
  options.positional_help("DATA_DIR COLLECTION_ID");
  cxxopts::ParseResult r;
  try {
    r = options.parse(argc, argv);
  } catch (const std::exception& e) {
    throw Usage(e.what());
  }
  if (r.count("help")) {
    std::printf("%s\n", options.help().c_str());
    return 0;
  }
  if (!r.count("data_dir") || !r.count("id") || !r.count("output")) {
    throw Usage("DATA_DIR, COLLECTION_ID and -o OUT.png are needed");
  }
  const auto [w, h] = parse_pair(r["size"].as<std::string>(), 'x', "--size");
  const int width = static_cast<int>(w), height = static_cast<int>(h);
  if (width < 200 || height < 200 || width != w || height != h) {
    throw Usage(fmt::format("--size wants whole numbers of at least 200, not '{}'",
                            r["size"].as<std::string>()));
  }
  int direction = -1;
  if (r.count("direction")) {
    direction = r["direction"].as<int>();
    if (direction < 0 || direction > 7) throw Usage("--direction wants 0..7");
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') run_under_xvfb(argc, argv, width, height);

  const std::string data_dir = r["data_dir"].as<std::string>();
  const std::string id = r["id"].as<std::string>();
  if (!fs::is_directory(data_dir)) throw Refusal(fmt::format("{} is no directory", data_dir));

  register_explorer_loggers();
  create_loggers();
  spdlog::set_level(spdlog::level::warn);
  Config::create_instance();
  if (direction >= 0) {
    auto lock = Config::edit_lock();
    Config::config_struct()->time_direction = direction;
  }
  const LocalBackendConfig config("portal_shot", data_dir, false);
  auto backend = std::make_shared<LocalBackendClient>(
      std::make_shared<LocalAuthenticator>(config.name), config);
  const auto collection = load(*backend, id, data_dir);
  tolvane_plugins::PortalBounds bounds = collection->metadata->bounds;
  if (r.count("time")) {
    std::tie(bounds.time_min, bounds.time_max) =
        parse_pair(r["time"].as<std::string>(), ':', "--time");
  }
  if (r.count("freq")) {
    std::tie(bounds.freq_min, bounds.freq_max) =
        parse_pair(r["freq"].as<std::string>(), ':', "--freq");
  }
  // Only the part of the range that lies in the collection is shown. A range past one edge would
  // otherwise be moved inside by the assembler's fitting while the portal renders it as given,
  // so that the plane covering it never showed (a wait until the time limit, then a failure).
  const tolvane_plugins::PortalBounds& whole = collection->metadata->bounds;
  if (!clamp_axis(bounds.time_min, bounds.time_max, whole.time_min, whole.time_max) ||
      !clamp_axis(bounds.freq_min, bounds.freq_max, whole.freq_min, whole.freq_max)) {
    throw Refusal(
        fmt::format("the requested range lies outside collection {} ({:.17g}:{:.17g} s, "
                    "{:.17g}:{:.17g} Hz)",
                    id, whole.time_min, whole.time_max, whole.freq_min, whole.freq_max));
  }

  cv::Mat shot;
  tolvane_plugins::PortalBounds shown;
  int tiles_placed = 0, tiles_lost = 0;
  {
    portal_shot::PortalWindow window(width, height);
    window.open(collection, backend, bounds);
    if (!window.until_shown(std::chrono::seconds(120))) {
      throw Refusal("no plane covering the requested region was shown within 120 s");
    }
    window.frame(&shot);
    const auto area = window.portal().display_area();
    shown = area->bounds;
    tiles_placed = area->tiles_placed;
    tiles_lost = area->tiles_lost;
  }
  const std::string out = r["output"].as<std::string>();
  if (!cv::imwrite(out, shot)) throw Refusal(fmt::format("cannot write {}", out));
  if (tiles_placed == 0 && tiles_lost > 0) {
    // The picture holds nothing of the collection: no success, whatever was drawn.
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
    throw Refusal(fmt::format("{} (the window says so)", unreadable_view_text(tiles_lost)));
  }
  if (tiles_lost > 0) {
    std::fprintf(stderr,
                 "tolvane_portal_shot: warning: %d of %d tiles of the view could not be read "
                 "(drawn transparent; see the log)\n",
                 tiles_lost, tiles_placed + tiles_lost);
  }
  std::printf("%s\nshown %.17g:%.17g %.17g:%.17g\n", out.c_str(), shown.time_min, shown.time_max,
              shown.freq_min, shown.freq_max);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const Usage& e) {
    std::fprintf(stderr, "tolvane_portal_shot: %s\n", e.what());
    status = 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvane_portal_shot: %s\n", e.what());
    status = 1;
  }
  Config::destroy_instance();
  shutdown_loggers();
  return status;
}
