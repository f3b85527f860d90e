/*
 * Holds the process-wide GPU counters and turns them into a snapshot or a line of text. The report
 * formats a snapshot, which in turn loads from the one shared counter object.
 */
#include "velk_render/gpu_counters.hpp"

#include <fmt/format.h>

namespace velk::render {

GpuCounters& gpu_counters() {
  static GpuCounters counters;
  return counters;
}

GpuMemorySnapshot gpu_memory_snapshot() {
  // Each load is atomic by itself, but the six are not read as one unit: an update in between may
  // show in some fields and not in others.
  const GpuCounters& c = gpu_counters();
  return {c.gpu_texture_count.load(std::memory_order_relaxed),
          c.gpu_texture_bytes.load(std::memory_order_relaxed),
          c.gpu_textures_made.load(std::memory_order_relaxed),
          c.gpu_upload_bytes.load(std::memory_order_relaxed),
          c.render_target_count.load(std::memory_order_relaxed),
          c.render_target_bytes.load(std::memory_order_relaxed)};
}

std::string gpu_memory_report() {
  GpuMemorySnapshot s = gpu_memory_snapshot();
  auto mib = [](std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); };
  return fmt::format(
      "gpu: textures={} ({:.2f} MiB, {} made, {:.2f} MiB uploaded) render_targets={} ({:.2f} MiB)",
      s.gpu_texture_count, mib(s.gpu_texture_bytes), s.gpu_textures_made, mib(s.gpu_upload_bytes),
      s.render_target_count, mib(s.render_target_bytes));
}

}  // namespace velk::render
