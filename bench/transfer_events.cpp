// The main thread's cost of "upload://progress" and "download://progress":
// a 256 MiB part sent by the upload command's blocking part and a 1 GiB
// original fetched by the download command's blocking part, each against a
// local HTTPS storage stand-in on a worker thread, while the main loop
// delivers every progress event to a real web view on the Pravel origin the
// way the shell's page-event sink does. The main thread's CPU time inside
// the drains is measured, and the longest main-loop stall of each transfer.
//
// Needs a display: xvfb-run -a dbus-run-session -- bench_transfer_events [folder]
// Last line: main-thread milliseconds per second of transfer (the larger of
// the two).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "page_event_bench.h"
#include "prepare/files/digests.h"
#include "prepare/transfers/download.h"
#include "prepare/files/files.h"
#include "prepare/files/outputs.h"
#include "prepare/transfers/transfer_commands.h"
#include "transfer_bench.h"

namespace fs = std::filesystem;
using namespace ktl;

namespace {

struct Figures {
  double seconds = 0;
  double busy_ms = 0;
  int scripts = 0;
  int seen = 0;
  double stall_ms = 0;
};

// Runs `transfer` on a worker thread while the main loop delivers its events.
template <class F>
Figures measure(bench::PageView& page, const char* counter, F transfer) {
  bench::TimedSink sink(page.view());
  events::set_sink(&sink);
  bench::StallMeter stall;
  std::atomic<bool> finished{false};
  bool ok = false;
  const auto start = bench::Clock::now();
  std::thread worker([&] {
    ok = transfer();
    shell::on_main([&] { finished = true; });
  });
  bench::spin_until([&] { return finished.load(); });
  Figures f;
  f.seconds = bench::seconds_since(start);
  worker.join();
  // Events raised at the very end are still delivered.
  bench::spin_until([&] { return page.number(counter) >= sink.scripts; });
  events::set_sink(nullptr);
  if (!ok) std::exit(1);
  f.busy_ms = sink.busy_ms;
  f.scripts = sink.scripts;
  f.seen = page.number(counter);
  f.stall_ms = stall.worst_ms();
  return f;
}

void print(const char* what, const Figures& f) {
  std::printf("%s: %.2f s, %d events raised, %d seen by the page; main thread %.2f ms in all (%.1f us per event), "
              "%.3f ms per second; longest main-loop stall %.2f ms\n",
              what, f.seconds, f.scripts, f.seen, f.busy_ms, 1000.0 * f.busy_ms / std::max(1, f.scripts),
              f.busy_ms / f.seconds, f.stall_ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  constexpr std::uint64_t part_length = 256ull << 20;
  constexpr std::uint64_t original_size = 1ull << 30;
  bench::Stand stand;
  const fs::path part_file = folder / "ktl-bench-events-part.bin";
  test::write_file(part_file, test::random_bytes(part_length, 1));
  const std::string original = test::random_bytes(original_size, 2);
  const fs::path scratch = folder / "ktl-bench-events-original.bin";
  test::write_file(scratch, original);
  auto digests = prepare::upload::digests(scratch);
  fs::remove(scratch);
  if (!digests) return 1;

  test::ScriptedServer server(stand.identity, [&](test::Exchange& ex) {
    if (ex.request().method == "PUT") {
      ex.drain_body();
      ex.respond(200, {{"ETag", "\"bench\""}}, "");
      return;
    }
    auto range = *ex.request().range();
    const std::uint64_t last = std::min<std::uint64_t>(range.second, original_size - 1);
    ex.respond(206,
               {{"Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(last) + "/" +
                                      std::to_string(original_size)}},
               std::string_view(original).substr(range.first, last - range.first + 1));
  });
  test::StorageTrust trust(stand.ca.ca_file().string(), {server.connect_to(stand.host)});

  bench::PageView page(
      "<title>bench</title><p id=up></p><p id=down></p><script>window.up = 0; window.down = 0;"
      "addEventListener('upload://progress', (e) => { window.up++;"
      " document.getElementById('up').textContent = e.detail.loaded + ' bytes'; });"
      "addEventListener('download://progress', (e) => { window.down++;"
      " document.getElementById('down').textContent = Math.round(100 * e.detail.loaded / e.detail.total) + ' %'; });"
      "</script>");

  const Figures up = measure(page, "window.up", [&] {
    std::atomic<bool> stop{false};
    auto reply = prepare::commands::send_part(
        part_file, {0, part_length, test::storage_url(stand.host, "bucket/part?partNumber=1"), {}}, &stop,
        std::string("bench-up"));
    if (!reply || reply->status != 200) std::printf("upload failed\n");
    return reply && reply->status == 200;
  });
  fs::remove(part_file);

  const fs::path root = folder / "ktl-bench-events";
  fs::remove_all(root);
  prepare::outputs::Outputs outputs(root / "user", root / "data");
  prepare::files::Files files;
  auto order = prepare::download::check_order("bench-dl", test::storage_url(stand.host, "originals/clip.mov"),
                                              "clip.mov", original_size, digests->sha256, digests->pieces_base64(),
                                              false);
  if (!order) return 1;
  const Figures down = measure(page, "window.down", [&] {
    prepare::download::Abort abort;
    auto file = prepare::commands::run_download(outputs, files, *order, abort, {});
    if (!file) std::printf("download failed: %s\n", file.error().c_str());
    return file.ok();
  });
  fs::remove_all(root);

  print("upload of a 256 MiB part", up);
  print("download of a 1 GiB original", down);
  std::printf("progress events' main-thread cost: %.3f ms per second of transfer\n",
              std::max(up.busy_ms / up.seconds, down.busy_ms / down.seconds));
  return 0;
}
