// The environment switches of the program, read once when the World is built
// (at start-up) so that no frame or VM step reads the environment.
#pragma once

#include <cstdint>
#include <string>

namespace velk {

struct EnvSwitches {
  bool test_mode = false;    // JXT_TEST is "1": the debug HUD and its thread view
  bool mem_report = false;   // VELK_MEM_REPORT is set: a memory line every 300 frames
  std::string input_script;  // VELK_INPUT_SCRIPT: scripted input (test mode), empty for none
  std::string hcb_root;      // JXT_HCB_ROOT: one more folder searched for loose cursor files
  // VELK_TEST_SAVE_WRITE_DELAY_MS: tests only, how long each slot file waits
  // before the writer writes it (0: none).
  std::uint32_t save_write_delay_ms = 0;

  static EnvSwitches from_env();
};

}  // namespace velk
