// The viewer's settings files read as outside input: whatever stands under a settings file's name
// in the share directory (a FIFO, whose open blocked the window for ever; a symbolic link; a
// folder; a file too large to parse at once) counts as absent, with a warning, in every reader;
// and the tag box layer's file, read by three layers, is parsed once while its text stays.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "explorer_test_support.hpp"
#include "tolvane/client/frontend/iq_proc_sinks/file_sink.hpp"
#include "tolvane/client/frontend/overlays/candidate_tag_layer.hpp"
#include "tolvane/client/frontend/overlays/manual_tag_tool.hpp"
#include "tolvane/client/frontend/overlays/single_candidate_tag_layer.hpp"
#include "tolvane/client/frontend/overlays/tag_bbox_layer.hpp"
#include "tolvane/client/frontend/overlays/tag_colours.hpp"
#include "tolvane/common/collection/tol_collection.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Feeds `text` into the FIFO `path` from a thread of its own. A reader that opens the FIFO as a
// file blocks until this writer comes, then reads the text as the file's; a reader that refuses
// FIFOs reads nothing, and the destructor lets the writer go by opening the FIFO itself.
class FifoFeeder {
 public:
  FifoFeeder(std::string path, std::string text) : path_(std::move(path)) {
    std::signal(SIGPIPE, SIG_IGN);  // the refusing reader may have come and gone
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    writer_ = std::thread([path = path_, text = std::move(text)] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    });
  }
  ~FifoFeeder() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_.join();
    if (fd >= 0) ::close(fd);
  }

 private:
  std::string path_;
  std::thread writer_;
};

class SettingsFiles : public test::ExplorerSettings {
 protected:
  std::string in_share(const std::string& name) const { return (root_ / name).string(); }
};

// A warning line (the file sink's says "Failed to reload config: " first) that names `why`.
void expect_warning(const test::LoggerCapture& log, const std::string& why) {
  const std::string text = log.text();
  const size_t at = text.find(why);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.rfind("warning ", at), text.rfind('\n', at) + 1) << text;
}

struct Reader {
  const char* name;
  const char* logger;
  std::string file;                              // the file it reads
  std::string text;                              // a file that sets a value of its own
  std::function<bool(const std::string&)> took;  // reloads; whether the file's value was taken
};

TEST_F(SettingsFiles, AnythingButASmallRegularFileCountsAsAbsent) {
  const std::string dir = root_.string() + "/";
  const auto collection = std::make_shared<TolCollection>(std::make_shared<TDCMetadata>(
      std::vector<IQFileEntry>{}, true, false, false, 0, 1024, 0, TileSize{256, 128}, 2.5e6, 0.5));
  const std::vector<Reader> readers = {
      {"file sink", "FileSink", dir + "com.tolvane.iq_sink.file_sink.yaml",
       "filetype: cf32\npattern: custom\nsigmf_opts:\n  layout: interleaved\nendian: big\n"
       "output_dir: /y\n",
       [&](const std::string& path) {
         FileSink sink(collection);
         sink.reload_config(path);
         return sink.options().filetype == "cf32";
       }},
      {"tag box layer", "TagBbox", dir + "com.tolvane.tag_bbox.yaml", "linewidth: 7\ncolors: []\n",
       [](const std::string& path) {
         TagBboxLayer layer;
         layer.reload_config(path);
         return layer.line_width() == 7;
       }},
      {"single candidate tag layer", "SingleCandidateTagBbox", dir + "com.tolvane.tag_bbox.yaml",
       "linewidth: 7\ncolors: []\n",
       [&](const std::string&) {
         SingleCandidateTagLayer layer;
         layer.reload_config(dir + "com.tolvane.single_candidate_tag.yaml");
         return layer.linewidth() == 7;
       }},
      {"candidate tag layer", "CandidateTagBbox", dir + "com.tolvane.candidate_tags.yaml",
       "linewidth: 7\nselected_linewidth: 3\nhighlight_color: {red: 0, green: 0, blue: 1}\n",
       [](const std::string& path) {
         CandidateTagLayer layer;
         layer.reload_config(path);
         return layer.linewidth() == 7;
       }},
      {"manual tag tool", "ManualTag", dir + "com.tolvane.manual_tag.yaml",
       "linewidth: 7\ncolor: {red: 1, green: 0, blue: 0}\n",
       [](const std::string& path) {
         ManualTagTool tool;
         tool.reload_config(path);
         return tool.line_width() == 7;
       }},
  };
  const std::string target = dir + "elsewhere.yaml";
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    {
      std::ofstream(r.file) << r.text;
      EXPECT_TRUE(r.took(r.file)) << "the plain file";
      fs::remove(r.file);
    }
    {
      SCOPED_TRACE("FIFO");
      FifoFeeder fifo(r.file, r.text);
      test::LoggerCapture log(r.logger);
      EXPECT_FALSE(r.took(r.file));
      expect_warning(log, r.file + " is not a regular file");
    }
    fs::remove(r.file);
    {
      SCOPED_TRACE("symbolic link");
      std::ofstream(target) << r.text;
      fs::create_symlink(target, r.file);
      test::LoggerCapture log(r.logger);
      EXPECT_FALSE(r.took(r.file));
      expect_warning(log, "Failed to open " + r.file);
      fs::remove(r.file);
    }
    {
      SCOPED_TRACE("folder");
      fs::create_directory(r.file);
      test::LoggerCapture log(r.logger);
      EXPECT_FALSE(r.took(r.file));
      expect_warning(log, r.file + " is not a regular file");
      fs::remove(r.file);
    }
    {
      SCOPED_TRACE("larger than the limit");
      std::ofstream(r.file) << "# " << std::string(kMaxSettingsFileBytes, 'x') << "\n" << r.text;
      test::LoggerCapture log(r.logger);
      EXPECT_FALSE(r.took(r.file));
      expect_warning(log,
                     "more than the " + std::to_string(kMaxSettingsFileBytes) + " it may hold");
      fs::remove(r.file);
    }
  }
}

// A portal's reload reads the tag box layer's file in five layers; a large file took minutes.
TEST_F(SettingsFiles, TheTagBoxFileIsParsedOnceWhileItsTextStays) {
  const std::string path = in_share("com.tolvane.tag_bbox.yaml");
  std::ofstream(path) << "linewidth: 3\ncolors:\n  - {id: 0, red: 1, green: 0, blue: 0}\n";
  auto logger = get_logger("TagBbox");
  const auto first = load_tag_bbox_file(path, 6, *logger);
  EXPECT_EQ(load_tag_bbox_file(path, 6, *logger), first);
  EXPECT_EQ(first->linewidth, 3);
  EXPECT_EQ(first->colours.colours.at(0), cv::Vec3f(1, 0, 0));
  std::ofstream(path) << "linewidth: 4\ncolors: []\n";
  const auto changed = load_tag_bbox_file(path, 6, *logger);
  EXPECT_NE(changed, first);
  EXPECT_EQ(changed->linewidth, 4);
  EXPECT_NE(load_tag_bbox_file(path, 5, *logger), changed);  // another label count
}

}  // namespace
}  // namespace tolvane
