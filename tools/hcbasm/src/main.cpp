// hcbasm: assemble, dump or run compiled scripts.
//   hcbasm SOURCE.hasm -o OUT.hcb      assemble
//   hcbasm --dump FILE.hcb [--nls X]   disassemble
//   hcbasm --run FILE [--steps N] [--trace] [--nls X]
//                                      run thread 0 headless (FILE may be .hasm)
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

#include "hcbasm/assembler.hpp"
#include "hcbasm/runner.hpp"
#include "utils/logger.hpp"

namespace {

// Binary mode leaves carriage returns in the text; the tokenizer treats them as blanks outside
// strings.
velk::Result<std::string> read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return velk::fail(velk::ErrorKind::NotFound, "cannot open {}", path);
  std::stringstream buffer;
  buffer << file.rdbuf();
  return buffer.str();
}

// The length test means a file named just ".hasm" does not count as source.
bool is_source(const std::string& path) { return path.size() > 5 && path.ends_with(".hasm"); }

// For source text nls_text is ignored, because the .nls directive decides. A compiled script does
// not store its encoding, so there the caller has to name it.
velk::Result<velk::Parser> load(const std::string& path, const std::string& nls_text) {
  if (is_source(path)) return hcbasm::assemble_parser(VELK_TRY(read_text(path)));
  velk::Nls nls = VELK_TRY(velk::nls_from_str(nls_text));
  return velk::Parser::open(path, nls);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"hcbasm: the velk script assembler", "hcbasm"};
  std::string input, output, nls = "sjis";
  bool dump = false, run = false, trace = false;
  // The default limit makes a script that loops forever stop as well.
  uint64_t steps = 1000000;
  app.add_option("input", input, "assembler source (.hasm) or compiled script")->required();
  app.add_option("-o,--output", output, "compiled script to write");
  app.add_flag("--dump", dump, "disassemble the script");
  app.add_flag("--run", run, "run thread 0 headless, printing each syscall");
  app.add_flag("--trace", trace, "with --run: print every instruction");
  app.add_option("--steps", steps, "with --run: the most instructions to run");
  app.add_option("--nls", nls, "text encoding of a compiled script: sjis, gbk or utf8");
  // This macro returns from main by itself on a bad command line or after printing the help.
  CLI11_PARSE(app, argc, argv);

  // These modes take precedence over -o, which is then ignored. With both flags the listing is
  // printed before the run starts.
  if (dump || run) {
    if (run) velk::init_logger(velk::LoggerConfig{velk::LevelFilter::Info, velk::LevelFilter::Info});
    auto parser = load(input, nls);
    if (!parser) {
      fmt::print(stderr, "Error: {:?}\n", parser.error());
      return 1;
    }
    if (dump) fmt::print("{}", hcbasm::disassemble(*parser));
    if (run) {
      fmt::print("running {:?} from {:#x}\n", parser->title(), parser->entry_point());
      hcbasm::RunReport report = hcbasm::run_headless(*parser, steps, stdout, trace);
      // Only an instruction error makes a run exit with 1; reaching the step limit still counts as
      // success.
      if (report.error) {
        fmt::print("stopped by an error after {} instructions: {}\n", report.instructions,
                   report.error->message());
        return 1;
      }
      fmt::print("{} after {} instructions\n", report.ended ? "thread 0 ended" : "step limit reached",
                 report.instructions);
    }
    return 0;
  }
  if (output.empty()) {
    fmt::print(stderr, "Error: give -o OUTPUT to assemble, or --dump / --run\n");
    return 2;
  }
  // The extension is not checked when assembling, so any input file is read as source text.
  auto source = read_text(input);
  if (!source) {
    fmt::print(stderr, "Error: {}\n", source.error());
    return 1;
  }
  auto assembled = hcbasm::assemble_to_file(*source, output);
  if (!assembled) {
    // The error text begins with "line N:", so the input name in front of it gives the full
    // position.
    fmt::print(stderr, "{}: {}\n", input, assembled.error());
    return 1;
  }
  return 0;
}
