// Side-by-side timing of one of our decoders against libavcodec on the same bytes, in
// one process: each case is decoded K times in a batch (a fresh decoder per decode, so
// set-up is paid each time, as a player opening a movie pays it), the two batches
// alternate for a number of rounds, and the median batch of each side gives its time
// per decode; the ratio of the fastest batches is shown beside it (a best batch is the
// one the machine disturbed least, which flatters whichever side it favours). Times are
// the thread's CPU time (user + system: page faults count), so a busy machine disturbs
// the figures less than wall time would. First touches of fresh memory are costly on
// virtual machines: the page faults per decode are shown beside.
//
//   DecodeRace race(argc, argv);   // --rounds N, --min-ms M (per batch), --filter TEXT,
//                                  // --only ours|lavc (one side alone, for a profiler)
//   race.run({"file", "video", [&] { return ours(); }, [&] { return anchor(); }});
//   return race.report();          // table, one "ratio" line per case (median, best); exit 0
#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace decode_race {

// The files of a folder of the shared media, sorted; none, with a note, where the
// folder is not there.
inline std::vector<std::filesystem::path> media_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::is_directory(dir)) {
    std::printf("shared media not found at %s\n", dir.c_str());
    return files;
  }
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// What one decode produced (pictures or sample frames), to check both sides did the same work.
using DecodeFn = std::function<std::uint64_t()>;

struct Case {
  std::string file;
  std::string stream;  // "video mpeg2", "audio wmav2", ...
  DecodeFn ours;
  DecodeFn anchor;
};

inline double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline long thread_faults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt + u.ru_majflt;
}

class DecodeRace {
 public:
  DecodeRace(int argc, char** argv) {
    // Fixed heap thresholds for both sides. With glibc's adaptive ones, a side that keeps
    // picture buffers alive between decodes (libavcodec's frame pools while a decoder
    // lives, a decoder's own reference pictures) decides whether the other side's big
    // blocks are mapped fresh and page-faulted on every decode, and a freed heap top is
    // given back and faulted in again: the figures then measured the allocator's history,
    // not the decoders. (The player links mimalloc, which reuses freed blocks either way.)
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    for (int i = 1; i + 1 < argc; i += 2) {
      if (!std::strcmp(argv[i], "--rounds")) rounds_ = std::max(1, std::atoi(argv[i + 1]));
      if (!std::strcmp(argv[i], "--min-ms")) min_ms_ = std::max(1.0, std::atof(argv[i + 1]));
      if (!std::strcmp(argv[i], "--filter")) filter_ = argv[i + 1];
      if (!std::strcmp(argv[i], "--only")) only_ = argv[i + 1];
    }
  }

  void run(const Case& c) {
    if (!filter_.empty() && (c.file + " " + c.stream).find(filter_) == std::string::npos) return;
    Row row{c.file, c.stream};
    // Warm-up (first-use tables, first touches), output counts, and K so that one batch
    // lasts about min_ms_.
    row.ours_out = c.ours();
    row.anchor_out = c.anchor();
    double t0 = thread_seconds();
    c.ours();
    const double one_ours = thread_seconds() - t0;
    t0 = thread_seconds();
    c.anchor();
    const double one_anchor = thread_seconds() - t0;
    const double one = std::max(1e-6, std::min(one_ours, one_anchor));
    row.k = static_cast<int>(std::clamp(min_ms_ * 1e-3 / one, 3.0, 100000.0));
    std::vector<double> ours, anchor;
    for (int r = 0; r < rounds_; ++r) {
      if (only_ != "lavc") ours.push_back(batch(c.ours, row.k, row.ours_faults));
      if (only_ != "ours") anchor.push_back(batch(c.anchor, row.k, row.anchor_faults));
    }
    row.ours = median(ours);
    row.anchor = median(anchor);
    row.best_ratio = best(ours) / best(anchor);
    std::printf("%-44s %-14s %8llu %8llu %6d %10.3f %10.3f %7.2f %7.2f %8.0f %8.0f\n", row.file.c_str(),
                row.stream.c_str(), static_cast<unsigned long long>(row.ours_out),
                static_cast<unsigned long long>(row.anchor_out), row.k, row.ours * 1e3, row.anchor * 1e3,
                row.ours / row.anchor, row.best_ratio, row.ours_faults, row.anchor_faults);
    std::fflush(stdout);
    rows_.push_back(row);
  }

  void header() const {
    std::printf("%-44s %-14s %8s %8s %6s %10s %10s %7s %7s %8s %8s\n", "file", "stream", "out", "lavc", "K",
                "ours ms", "lavc ms", "ratio", "best", "faults", "lavc flt");
  }

  int report() const {
    double worst = 0;
    for (const Row& r : rows_) worst = std::max(worst, r.ours / r.anchor);
    std::printf(
        "ours/lavc time per decode (thread CPU, median of %d batches of K decodes; best: the fastest "
        "batches' ratio); worst ratio %.2f\n",
        rounds_, worst);
    for (const Row& r : rows_)
      std::printf("ratio %s [%s] %.3f best %.3f\n", r.file.c_str(), r.stream.c_str(), r.ours / r.anchor,
                  r.best_ratio);
    return 0;
  }

 private:
  struct Row {
    std::string file, stream;
    std::uint64_t ours_out = 0, anchor_out = 0;
    int k = 0;
    double ours = 0, anchor = 0;                // seconds per decode (median batch)
    double best_ratio = 0;                      // ours / anchor of the fastest batches
    double ours_faults = 0, anchor_faults = 0;  // page faults per decode (last batch)
  };

  // An even count takes the mean of the middle two; nothing measured gives NaN.
  static double median(std::vector<double> v) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    return v.size() % 2 != 0 ? v[h] : (v[h - 1] + v[h]) / 2;
  }
  static double best(const std::vector<double>& v) {
    return v.empty() ? std::nan("") : *std::min_element(v.begin(), v.end());
  }

  static double batch(const DecodeFn& f, int k, double& faults) {
    // One untimed decode first: the heap as the other side left it (what it trims and
    // keeps) would otherwise shape this side's first touches.
    std::uint64_t sink = f();
    const long f0 = thread_faults();
    const double t0 = thread_seconds();
    for (int i = 0; i < k; ++i) sink += f();
    const double t = (thread_seconds() - t0) / k;
    faults = static_cast<double>(thread_faults() - f0) / k;
    asm volatile("" : : "r"(sink));
    return t;
  }

  int rounds_ = 5;
  double min_ms_ = 150;
  std::string filter_;
  std::string only_;
  std::vector<Row> rows_;
};

}  // namespace decode_race
