// The archive catalogue: the local list query on a list of 100,000 entries (read, verify, group
// into objects, publish) beside reading and verifying the same bytes alone; and the neighbour rule
// for an object of 10,000 recordings with 1,000 of them in the next collection (it runs on the GUI
// thread at every click), beside one plain pass over the object's recordings.
//
// Usage: catalogue_bench [--smoke] [--dir scratch]
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/server/job/oda_file_list.hpp"
#include "tolvane/server/tol_central.hpp"

namespace fs = std::filesystem;
using namespace tolvane;

namespace {

// Returns the seconds elapsed since `t` on the steady clock, as a fraction, so the sub-millisecond
// times of the neighbour pass keep their precision.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// `count` recordings of 100 objects, each at 10 frequencies 18.75 MHz apart, 300 s each.
std::vector<OpenDataArchiveFile> make_records(size_t count) {
  // The index sets three fields: i % 100 the object, (i / 100) % 10 the frequency step, and i /
  // 1000 the 300 s time slot. For example, i = 1234 gives OBJ034 at 1000 + 18.75 * 2 = 1037.5 and
  // start 1.4e9 + 300, so each block of 1000 records covers every object at every frequency once.
  std::vector<OpenDataArchiveFile> records(count);
  for (size_t i = 0; i < count; ++i) {
    OpenDataArchiveFile& r = records[i];
    r.object = fmt::format("OBJ{:03d}", i % 100);
    r.center_frequency = 1000.0 + 18.75 * static_cast<double>((i / 100) % 10);
    r.start_utc = 1.4e9 + 300.0 * static_cast<double>(i / 1000);
    r.duration = 300.0;
    r.bandwidth = 18.75;
    r.size_bytes = 2000000000;
    r.download_link = fmt::format("http://127.0.0.1:9/blc00_guppi_{:06d}_0001.raw", i);
    r.md5_sum = "0123456789abcdef0123456789abcdef";
    r.telescope = "GBT";
    r.utc_time = "2014-05-13 12:00:00";
    r.update_bounds();
  }
  return records;
}

}  // namespace

int main(int argc, char** argv) {
  // Full-size defaults; --smoke replaces all four at once.
  size_t entries = 100000, object_files = 10000, collection_files = 1000;
  int rounds = 5;
  std::string dir = (fs::temp_directory_path() / "catalogue_bench").string();
  // Any argument other than --smoke or a complete --dir pair, including --dir with no value,
  // prints the usage and exits with 2.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") {
      entries = 2000;
      object_files = 500;
      collection_files = 50;
      rounds = 1;
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::cerr << "usage: catalogue_bench [--smoke] [--dir scratch]\n";
      return 2;
    }
  }
  // Empties the scratch folder first, so a list or data left by an earlier run cannot enter the
  // timings.
  fs::remove_all(dir);
  const fs::path share = fs::path(dir) / "share";
  fs::create_directories(share);
  fs::create_directories(fs::path(dir) / "data");
  ::setenv("TOLVANE_SHARE", share.c_str(), 1);
  ::setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9", 1);
  spdlog::set_level(spdlog::level::warn);
  Config::create_instance();
  {
    // The config struct is changed only while the edit lock is held; the lock is released at the
    // end of this block, before TolCentral is created.
    auto lock = Config::edit_lock();
    auto c = Config::config_struct();
    c->tolvane_public_local = "require";
    c->local_backends.at(0).data_directory = (fs::path(dir) / "data").string();
  }

  // --- The list query ---
  const fs::path list = share / kOdaListFileName;
  {
    // The list is built and written once, before any timing, so every round reads the same bytes.
    const auto fbb = build_oda_file_list(make_records(entries));
    std::ofstream out(list, std::ios::binary);
    out.write(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
  }
  // Both start far above any real time, so the first round's figure replaces them; each later
  // round keeps the smaller.
  double floor = 1e9, query = 1e9;
  auto central = std::make_unique<TolCentral>(nullptr);
  for (int r = 0; r < rounds; ++r) {
    auto t = std::chrono::steady_clock::now();
    // The floor covers the load alone. A failed read or a wrong entry count ends the bench with 1
    // before the query is timed.
    auto read = load_oda_file_list(list.string());
    floor = std::min(floor, seconds_since(t));
    if (!read || read->size() != entries) return 1;
    t = std::chrono::steady_clock::now();
    // The query is asked for and then awaited, so its time includes the wait for TolCentral to
    // become idle, for up to 10 minutes.
    central->request_default_query();
    central->wait_until_idle(std::chrono::minutes(10));
    query = std::min(query, seconds_since(t));
  }
  {
    std::lock_guard lock(central->oda_objects_mutex);
    // Checks for 100 objects because make_records spreads entries over i % 100; even the smoke
    // size of 2000 reaches all 100.
    if (!central->oda_objects || central->oda_objects->size() != 100) return 1;
  }
  std::cout << fmt::format(
      "list query, {} entries ({:.1f} MB): {:.1f} ms; read+verify alone {:.1f} ms; ratio {:.2f}\n",
      entries, static_cast<double>(fs::file_size(list)) / 1e6, query * 1e3, floor * 1e3,
      query / floor);

  // --- The neighbour rule ---
  auto object = std::make_shared<ODAObject>();
  object->name = "BIG";
  object->files = std::make_shared<ODAFileSet>();
  std::vector<std::shared_ptr<OpenDataArchiveFile>> records;
  for (size_t i = 0; i < object_files; ++i) {
    auto r = std::make_shared<OpenDataArchiveFile>();
    r->object = "BIG";
    r->index = i;
    // Here i % 10 is the frequency and i / 10 the time slot, so 10,000 recordings make 1000 slots
    // of 10 frequencies, starting at 0 s.
    r->center_frequency = 1000.0 + 18.75 * static_cast<double>(i % 10);
    r->start_utc = 300.0 * static_cast<double>(i / 10);
    r->duration = 300.0;
    r->bandwidth = 18.75;
    r->update_bounds();
    object->files->insert(r);
    records.push_back(r);
  }
  {
    std::lock_guard lock(central->oda_objects_mutex);
    // Replaces the object list with this single object, under the same mutex the list query uses.
    central->oda_objects = std::make_shared<ODAObjectList>(ODAObjectList{object});
  }
  central->select_object("BIG");
  central->logger->set_level(spdlog::level::warn);
  {
    std::lock_guard lock(central->next_collection_mutex);
    central->next_collection_object = "BIG";
    // A contiguous block in time over all frequencies, as a user picks it.
    for (size_t i = 0; i < collection_files; ++i) {
      // Each record is both flagged and inserted into the set, so the flag and the set agree.
      records[i]->in_next_collection = true;
      central->next_collection.insert(records[i]);
    }
  }
  double rule = 1e9, pass = 1e9;
  size_t neighbours = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t = std::chrono::steady_clock::now();
    {
      // The rule is timed with next_collection_mutex held, as it is called under that lock here.
      std::lock_guard lock(central->next_collection_mutex);
      central->check_next_collection_neighbors();
    }
    rule = std::min(rule, seconds_since(t));
    t = std::chrono::steady_clock::now();
    neighbours = 0;
    // Counts the is_neighbor flags the rule has just set; the printed count comes from the last
    // round.
    for (const auto& f : *object->files) neighbours += f->is_neighbor ? 1 : 0;
    pass = std::min(pass, seconds_since(t));
  }
  std::cout << fmt::format(
      "neighbour rule, {} files, {} in the collection: {:.2f} ms ({} neighbours); one plain pass "
      "{:.3f} ms\n",
      object_files, collection_files, rule * 1e3, neighbours, pass * 1e3);
  // Destroys TolCentral before its scratch folder is removed.
  central.reset();
  fs::remove_all(dir);
  return 0;
}
