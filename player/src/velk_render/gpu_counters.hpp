// GPU memory counters: six process-wide atomics updated by every GpuTexture and
// RenderTarget, and the memory report that the frame loop prints from them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace velk::render {

struct GpuCounters {
  std::atomic<std::uint64_t> gpu_texture_count{0};
  std::atomic<std::uint64_t> gpu_texture_bytes{0};
  std::atomic<std::uint64_t> gpu_textures_made{0};
  std::atomic<std::uint64_t> gpu_upload_bytes{0};
  std::atomic<std::uint64_t> render_target_count{0};
  std::atomic<std::uint64_t> render_target_bytes{0};
};

GpuCounters& gpu_counters();

// A plain copy of the counters at one moment.
struct GpuMemorySnapshot {
  std::uint64_t gpu_texture_count = 0;
  std::uint64_t gpu_texture_bytes = 0;
  std::uint64_t gpu_textures_made = 0;
  std::uint64_t gpu_upload_bytes = 0;
  std::uint64_t render_target_count = 0;
  std::uint64_t render_target_bytes = 0;
};

GpuMemorySnapshot gpu_memory_snapshot();

// One line for the periodic memory report, e.g.
// "gpu: textures=12 (3.00 MiB, 40 made, 1.50 MiB uploaded) render_targets=2 (2.34 MiB)".
std::string gpu_memory_report();

}  // namespace velk::render
