/*
 * Copies the switches out of the environment into one value, so a variable changed afterwards does
 * not alter it.
 */
#include "env_switches.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace velk {

namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

EnvSwitches EnvSwitches::from_env() {
  EnvSwitches s;
  const char* test = std::getenv("JXT_TEST");
  s.test_mode = test != nullptr && std::string_view(test) == "1";
  s.mem_report = std::getenv("VELK_MEM_REPORT") != nullptr;
  s.input_script = env_text("VELK_INPUT_SCRIPT");
  s.hcb_root = env_text("JXT_HCB_ROOT");
  const std::string delay = env_text("VELK_TEST_SAVE_WRITE_DELAY_MS");
  // The result is not checked: text without a leading number, or one too large, leaves the default
  // 0, and "250ms" gives 250.
  std::from_chars(delay.data(), delay.data() + delay.size(), s.save_write_delay_ms);
  return s;
}

}  // namespace velk
