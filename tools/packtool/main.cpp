// packtool: writes a `.bin` pack archive.
//   packtool OUT.bin INPUT...
// An INPUT folder adds every regular file below it, named by its path relative
// to the folder ("sub/x.png"); an INPUT file adds that file under its own name;
// NAME=FILE adds FILE under the entry name NAME.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "packtool/pack_writer.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: packtool OUT.bin INPUT...  (INPUT: a folder, a file, or NAME=FILE)\n");
    return 2;
  }
  velk::packtool::PackWriter writer;
  for (int i = 2; i < argc; ++i) {
    std::string input = argv[i];
    std::string error;
    std::filesystem::path file = input;
    std::string name;
    if (auto eq = input.find('='); eq != std::string::npos && !std::filesystem::exists(input)) {
      name = input.substr(0, eq);
      file = input.substr(eq + 1);
    } else if (std::filesystem::is_directory(file)) {
      if (!velk::packtool::add_directory(writer, file, &error)) {
        std::fprintf(stderr, "packtool: %s\n", error.c_str());
        return 1;
      }
      continue;
    } else {
      name = file.filename().string();
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "packtool: cannot read %s\n", file.c_str());
      return 1;
    }
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    writer.add(name, data);
  }
  std::string error;
  if (!writer.write_file(argv[1], &error)) {
    std::fprintf(stderr, "packtool: %s\n", error.c_str());
    return 1;
  }
  std::printf("packtool: wrote %zu entries to %s\n", writer.entry_count(), argv[1]);
  return 0;
}
