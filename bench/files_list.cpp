// "files_list" over an index of 50,000 records with 10,000 files already in
// the registry, against the least any listing must do: reading the same
// "files.json", parsing it and writing it out again with the JSON library.
// Both are timed whole (the listing with its reply text, as the command table
// sends it); the best of several rounds counts. Last line: the ratio.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "prepare/desk/desk.h"
#include "prepare/files/folders.h"
#include "prepare/files/outputs.h"

namespace fs = std::filesystem;
using namespace ktl::prepare;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRecords = 50'000;
constexpr std::size_t kRegistered = 10'000;
constexpr int kRounds = 7;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("ktl-bench-files-list-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto desk = commands::make_desk(root / "Videos" / "Kestrelune", root / "data", "0.2.0");
  commands::DeskShared& shared = *desk->shared;

  // The index: prepared files in 100 job folders, every tenth kept in the
  // user folder, with thumbnails beside some; all of them there.
  std::vector<outputs::Record> records(kRecords);
  fs::create_directories(shared.outputs.prepared_folder());
  for (std::size_t job = 0; job < 100; ++job) fs::create_directories(shared.outputs.working_folder() / ("job" + std::to_string(job)));
  for (std::size_t i = 0; i < kRecords; ++i) {
    outputs::Record& r = records[i];
    const std::string name = "Holiday clip " + std::to_string(i);
    if (i % 10 == 0) {
      r.path = shared.outputs.prepared_folder() / (name + " (prepared).mp4");
      r.place = outputs::Place::user;
    } else {
      r.path = shared.outputs.working_folder() / ("job" + std::to_string(i % 100)) / (name + " (prepared).mp4");
      r.place = outputs::Place::working;
    }
    r.kind = i % 7 == 0 ? outputs::Kind::helper : outputs::Kind::prepared;
    r.source_sha256 = std::string(64, 'a');
    r.uploaded = i % 2 == 0;
    if (r.uploaded) r.uploaded_ms = 1'700'000'000'000u + i;
    if (r.uploaded) r.media_id = "media-" + std::to_string(i);
    r.created_ms = 1'690'000'000'000u + (i / 3);  // equal times in threes
    r.size_bytes = 123'456'789u + i;
    r.job_id = "0123456789abcdef0123456789abcdef";
    touch(r.path);
  }
  {
    auto lock = shared.outputs.lock();
    if (!outputs::write_index(shared.outputs, records).ok()) return 1;
  }
  // The registry: the user's own files, picked earlier.
  fs::create_directories(root / "mine");
  for (std::size_t i = 0; i < kRegistered; ++i) {
    fs::path p = root / "mine" / ("take " + std::to_string(i) + ".mov");
    touch(p);
    if (!shared.files.add(p, files::FileOrigin::Picked)) return 1;
  }
  const fs::path index = shared.outputs.index_file();
  std::printf("files.json: %zu records, %.1f MB; registry: %zu files\n", kRecords,
              static_cast<double>(fs::file_size(index)) / 1e6, kRegistered);

  double raw = 1e9;
  double listing = 1e9;
  std::size_t listed = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t = Clock::now();
    {
      std::ifstream in(index, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      auto value = nlohmann::json::parse(text.str());
      std::string out = value.dump();
      if (out.empty()) return 1;
    }
    raw = std::min(raw, ms_since(t));

    t = Clock::now();
    auto reply = commands::invoke_files_list(shared);
    if (!reply.ok()) return 1;
    std::string text = ktl::json::compact(*reply);
    listing = std::min(listing, ms_since(t));
    listed = (*reply)["files"].size();
  }
  fs::remove_all(root);
  std::printf("raw parse + dump: %.1f ms; files_list (%zu files listed): %.1f ms\n", raw, listed, listing);
  std::printf("files_list / raw parse + dump at %zu records: %.2f\n", kRecords, listing / raw);
  return 0;
}
