// Following a run of the real program by its log: the script's Debmess lines
// and the frames it dumped (VELK_DUMP_FRAMES) come out in the order they
// happened, so a test finds the frame drawn just before or after a point of
// the script without counting on the machine's pace. Also: ThreadStart
// targets for assembled scripts, and the ink of a dumped frame.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "hcbasm/assembler.hpp"
#include "xvfb_session.hpp"

namespace velk::process_test {

// `source` with every "@label" replaced by the code offset of `label:`, for
// ThreadStart (`push_i32 @label`).
inline std::string with_label_offsets(std::string source) {
  const std::regex ref(R"(@([A-Za-z_][A-Za-z0-9_]*))");
  std::vector<std::string> labels;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), ref); it != std::sregex_iterator(); ++it)
    labels.push_back((*it)[1].str());
  // push_i32 keeps its size whatever the value, so the offsets do not depend on it.
  const std::string zeroed = std::regex_replace(source, ref, "0");
  for (const std::string& label : labels) {
    // A trailing `jmp label` holds the label's offset in the last four code
    // bytes, which end where the header (its offset is the file's first word) starts.
    auto probe = hcbasm::assemble(zeroed + "\njmp " + label + "\n");
    if (!probe) return source;
    const auto& b = probe->bytes;
    auto word = [&](std::size_t i) {
      return std::uint32_t{b[i]} | std::uint32_t{b[i + 1]} << 8 | std::uint32_t{b[i + 2]} << 16 |
             std::uint32_t{b[i + 3]} << 24;
    };
    const std::string offset = std::to_string(word(word(0) - 4));
    source = std::regex_replace(source, std::regex("@" + label + "\\b"), offset);
  }
  return source;
}

// One step of a run's log: a Debmess line ("DEBUG => name: value", kept from
// "name" on) or a dumped frame.
struct LogStep {
  std::string debug;
  int frame = -1;
};

inline std::vector<LogStep> log_steps(const std::string& out) {
  std::vector<LogStep> steps;
  const std::regex line(R"(DEBUG => ([^\n]*)|frame dumped to [^\n]*frame_(\d+)\.png)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    if ((*it)[1].matched) {
      steps.push_back({(*it)[1].str(), -1});
    } else {
      steps.push_back({{}, std::stoi((*it)[2].str())});
    }
  }
  return steps;
}

// The number the first Debmess line "DEBUG => tag: Int(n)" of a run's output
// printed (a script's timer, say); -1 when there is no such line.
inline double debug_int(const std::string& out, const std::string& tag) {
  const std::string head = "DEBUG => " + tag + ": Int(";
  const auto at = out.find(head);
  return at == std::string::npos ? -1.0 : std::strtod(out.c_str() + at + head.size(), nullptr);
}

// The index of the first Debmess step that starts with `debug`.
inline std::optional<std::size_t> find_debug(const std::vector<LogStep>& steps, std::string_view debug,
                                             std::size_t from = 0) {
  for (std::size_t i = from; i < steps.size(); ++i) {
    if (steps[i].frame < 0 && steps[i].debug.starts_with(debug)) return i;
  }
  return std::nullopt;
}

// The frames dumped between two steps (both excluded), in order.
inline std::vector<int> frames_between(const std::vector<LogStep>& steps, std::size_t from, std::size_t to) {
  std::vector<int> frames;
  for (std::size_t i = from + 1; i < to && i < steps.size(); ++i) {
    if (steps[i].frame >= 0) frames.push_back(steps[i].frame);
  }
  return frames;
}

// "1,2,...,last" for VELK_DUMP_FRAMES.
inline std::string every_frame_to(int last) {
  std::string list;
  for (int i = 1; i <= last; ++i) list += (i > 1 ? "," : "") + std::to_string(i);
  return list;
}

// The pixels of a rectangle that `is_ink` accepts, and the columns they span.
struct FrameInk {
  std::size_t pixels = 0;
  int left = -1;
  int right = -1;
};

inline FrameInk frame_ink(const Picture& p, int x0, int y0, int x1, int y1,
                          const std::function<bool(std::array<int, 3>)>& is_ink) {
  FrameInk ink;
  for (int y = std::max(y0, 0); y < y1 && y < p.height; ++y) {
    for (int x = std::max(x0, 0); x < x1 && x < p.width; ++x) {
      if (!is_ink(p.at(x, y))) continue;
      ++ink.pixels;
      if (ink.left < 0 || x < ink.left) ink.left = x;
      ink.right = std::max(ink.right, x);
    }
  }
  return ink;
}

}  // namespace velk::process_test
