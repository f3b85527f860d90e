// Test support: what a reference tool (ffmpeg, ffprobe) writes to its standard
// output, and whether the tool is installed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace wmv::test {

// The command's whole standard output; empty when it cannot be started.
inline std::vector<uint8_t> command_output(const std::string& cmd) {
  std::vector<uint8_t> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

inline std::string command_text(const std::string& cmd) {
  const std::vector<uint8_t> bytes = command_output(cmd);
  return std::string(bytes.begin(), bytes.end());
}

// `tool -version` runs: the tool is installed.
inline bool have_tool(const std::string& tool) {
  return std::system((tool + " -version >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace wmv::test
