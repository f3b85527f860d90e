// The save files kept as fuzz seeds (player/fuzz/seeds/save_state_fuzz, written
// by scripts/fuzz_seeds.py from real runs) still decode: a slot file's state
// chunk as a saved game, a global file's chunk as the global save data. Seeds
// the decoder refuses would only start the fuzzer at its first check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "subsystem/resources/save_manager.hpp"
#include "subsystem/save/save_state.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;

TEST(SaveFuzzSeeds, KeptSlotAndGlobalFilesDecode) {
  const fs::path dir = fs::path(VELK_SOURCE_DIR) / "player" / "fuzz" / "seeds" / "save_state_fuzz";
  int slots = 0, globals = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    auto state = read_tagged_chunk(bytes, kSaveStateTag, kMaxChunkPayload);
    ASSERT_TRUE(state);
    if (*state) {
      ++slots;
      EXPECT_TRUE(parse_slot_header(bytes, Nls::ShiftJIS));
      auto decoded = deserialize_save_state(**state);
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_TRUE(check_version(*decoded));
      continue;
    }
    auto global = read_tagged_chunk(bytes, kGlobalSaveTag, kMaxChunkPayload);
    ASSERT_TRUE(global && *global) << "neither a slot nor a global file";
    ++globals;
    auto decoded = deserialize_global_savedata(**global);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_FALSE(decoded->readed_text.empty());
  }
  EXPECT_GE(slots, 1);
  EXPECT_GE(globals, 1);
}

}  // namespace
}  // namespace velk
