// The files of a test game that plays sound, for the process tests that run
// it: sounds made by ffmpeg, the sound pack that holds them (sound.bin, its
// entries read by the script as "sound/NAME") and the assembled script
// (game.hcb), all in the game's folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hcbasm/assembler.hpp"
#include "packtool/pack_writer.hpp"

namespace velk::process_test {

inline bool have_ffmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// A sound made by ffmpeg: the expression `expr` of t (say
// "0.5*sin(2*PI*440*t)") on both sides at 48 kHz for `seconds`, encoded with
// `codec` (ffmpeg's -c:a and its options) into `name` in `dir`, read back and
// removed.
inline std::vector<std::uint8_t> ffmpeg_sound(const std::filesystem::path& dir, const std::string& name,
                                              const std::string& expr, double seconds,
                                              const std::string& codec) {
  const std::filesystem::path out = dir / name;
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i 'aevalsrc=" + expr + "|" + expr +
                          ":s=48000:d=" + std::to_string(seconds) + "' -c:a " + codec + " '" + out.string() +
                          "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out, std::ios::binary);
  std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove(out);
  return bytes;
}

// The game's sound pack, sound.bin in `dir`.
inline void write_sound_pack(const std::filesystem::path& dir,
                             const std::map<std::string, std::vector<std::uint8_t>>& entries) {
  packtool::PackWriter w;
  for (const auto& [name, data] : entries) w.add(name, data);
  std::string error;
  ASSERT_TRUE(w.write_file(dir / "sound.bin", &error)) << error;
}

// The game's script, assembled into game.hcb in `dir`.
inline void write_game_script(const std::filesystem::path& dir, const std::string& source) {
  auto written = hcbasm::assemble_to_file(source, dir / "game.hcb");
  ASSERT_TRUE(written) << written.error().alternate();
}

// The head of a sound game's script: its title, four globals, and the sound,
// thread, timer and log calls the sound process tests make.
inline std::string sound_script_head(const std::string& title) {
  return ".title \"" + title + R"("
.globals 4 0
.syscall AudioLoad 2
.syscall AudioPlay 2
.syscall AudioStop 2
.syscall AudioVol 3
.syscall SoundLoad 2
.syscall SoundPlay 3
.syscall SoundStop 2
.syscall SoundVol 3
.syscall ThreadWait 1
.syscall ThreadNext 0
.syscall Debmess 2
.syscall ExitMode 1
.syscall TimerSet 2
.syscall TimerGet 2
)";
}

// The script lines that push `v`, in the smallest push that holds it.
inline std::string push_int(int v) {
  if (v >= -128 && v <= 127) return "  push_i8 " + std::to_string(v) + "\n";
  return "  push_i16 " + std::to_string(v) + "\n";
}

// The script lines that print the game time as "DEBUG => tag: Int(ms)" (timer
// 0, which the script sets), as debug_int reads it.
inline std::string debmess_time(const std::string& tag) {
  return "  push_string \"" + tag +
         "\"\n  push_i8 0\n  push_nil\n  syscall TimerGet\n  push_return\n"
         "  syscall Debmess\n";
}

}  // namespace velk::process_test
