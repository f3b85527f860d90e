/*
 * Checks the path from script text to bytes and back, and the small runner that executes the
 * result without a player. The opcode table comes first, since mnemonics and operand kinds are
 * looked up there. The assembler tests then compare exact bytes, exact error texts and a round
 * trip through the parser and disassembler. The runner tests execute assembled scripts under a
 * step limit and read the printed syscalls from a memory stream.
 */
#include "hcbasm/assembler.hpp"

#include <gtest/gtest.h>

#include "hcbasm/runner.hpp"
#include "script/opcode_table.hpp"

namespace velk {
namespace {

TEST(OpcodeTable, FortyEntriesInOrder) {
  auto table = opcode_table();
  ASSERT_EQ(table.size(), 40u);
  // An opcode's code is its index in the table, so 40 entries cover 0x00 to 0x27. Comparing
  // addresses shows that a lookup by mnemonic gives the table's own entry, and that no two entries
  // share a mnemonic.
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].code, i);
    EXPECT_NE(table[i].handler, nullptr);
    EXPECT_EQ(find_opcode(table[i].mnemonic), &table[i]);
  }
  EXPECT_EQ(find_opcode("push_string")->operands[0], OperandKind::Text);
  EXPECT_EQ(find_opcode("init_stack")->operand_count, 2);
  EXPECT_EQ(find_opcode("bogus"), nullptr);
}

TEST(Assembler, LayoutOfHeaderAndCode) {
  auto a = hcbasm::assemble(
      ".nls utf8\n.title \"T\"\n.globals 3 2\n.mode 5\n.mode_reserved 1\n.syscall Foo 2\n.custom 0\n"
      "main: push_i8 -1\n jmp main\n");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // Numbers are little-endian and offsets count from the start of the file. The code starts at 4,
  // behind the header offset, so main is 4 and the header begins at 4 + 2 + 5 = 11. Text lengths
  // include the closing NUL: "T" counts 2 and "Foo" counts 4.
  std::vector<uint8_t> expected = {
      11,   0,    0, 0,                          // header offset
      0x0C, 0xFF,                                // push_i8 -1
      0x06, 4,    0, 0, 0,                       // jmp 4
      4,    0,    0, 0, 3,   0,   2,   0, 5, 1,  // entry, counts, mode, reserved
      2,    'T',  0,                             // title with its NUL
      1,    0,    2, 4, 'F', 'o', 'o', 0,        // one syscall
      0,    0,                                   // custom count
  };
  EXPECT_EQ(a->bytes, expected);
  EXPECT_EQ(a->nls, Nls::UTF8);
}

// push_i32 with a label pushes the label's code offset (for ThreadStart).
TEST(Assembler, PushI32TakesALabel) {
  auto a = hcbasm::assemble("main: push_i32 there\n ret\nthere: ret\n");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // The slice is the code alone: push_i32 fills offsets 4 to 8 and the first ret is at 9, so the
  // label there is 10.
  std::vector<uint8_t> code(a->bytes.begin() + 4, a->bytes.begin() + 11);
  EXPECT_EQ(code, (std::vector<uint8_t>{0x0A, 10, 0, 0, 0, 0x04, 0x04}));
  auto missing = hcbasm::assemble("main: push_i32 nowhere\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "line 1: unknown label 'nowhere'");
}

TEST(Assembler, StringsUseTheChosenEncodingAndRawBytes) {
  // The three UTF-8 bytes are one character, which Shift_JIS writes as 0x82 0xA0. The doubled
  // backslash reaches the assembler as an escape and gives the raw byte 0x81, with no conversion.
  // With the NUL the length is 4.
  auto a = hcbasm::assemble(".nls sjis\nmain: push_string \"\xE3\x81\x82\\x81\"\n");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  std::vector<uint8_t> code(a->bytes.begin() + 4, a->bytes.begin() + 10);
  EXPECT_EQ(code, (std::vector<uint8_t>{0x0E, 4, 0x82, 0xA0, 0x81, 0}));
}

TEST(Assembler, DisassemblyAssemblesBackToTheSameBytes) {
  // The source gathers what a listing could lose: a syscall declared twice and called by number
  // and by name, an entry point that is not the first code byte, a float with no exact binary
  // form, an escaped quote, and bytes 0x30 and 0x31, which lie beyond the 40 opcodes.
  const char* source =
      ".nls gbk\n.title \"t\\\"q\"\n.globals 1 1\n.syscall Debmess 2\n.syscall Debmess 2\n.entry start\n"
      "helper: init_stack 1 0\n push_stack -2\n retv\n"
      "start: push_f32 -0.1\n push_i16 -300\n push_i32 123456\n push_string \"\xE4\xBD\xA0\\n\"\n"
      " syscall 1\n syscall Debmess\n push_global 9\n push_global_table 2\n pop_local_table -3\n"
      " call helper\n jz start\n .byte 0x30, 0x31\n ret\n";
  auto a = hcbasm::assemble(source);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  auto parser = Parser::from_bytes(a->bytes, a->nls);
  ASSERT_TRUE(parser.has_value());
  std::string text = hcbasm::disassemble(*parser);
  auto again = hcbasm::assemble(text);
  ASSERT_TRUE(again.has_value()) << again.error().message() << "\n" << text;
  // Only the bytes have to agree; the listing may differ from the source text.
  EXPECT_EQ(again->bytes, a->bytes) << text;
}

TEST(Assembler, ErrorsNameTheLine) {
  // Lines count from 1 and a label on its own takes up a line. The value 200 fails because push_i8
  // holds a signed byte, -128 to 127.
  struct {
    const char* source;
    const char* message;
  } cases[] = {
      {"main:\n pus 1\n", "line 2: unknown mnemonic 'pus'"},
      {"push_i8 200\n", "line 1: push_i8: bad number '200'"},
      {"jmp nowhere\n", "line 1: unknown label 'nowhere'"},
      {"syscall Foo\n", "line 1: undeclared syscall 'Foo'"},
      {"ret 1\n", "line 1: ret takes 0 operand(s), got 1"},
      {"push_string \"abc\n", "line 1: unterminated string"},
      {".nls latin1\n", "line 1: unknown NLS 'latin1', valid values: sjis, gbk, utf8"},
      {"a:\na:\n", "line 2: duplicate label 'a'"},
      {".frobnicate\n", "line 1: unknown directive '.frobnicate'"},
  };
  for (const auto& c : cases) {
    auto a = hcbasm::assemble(c.source);
    ASSERT_FALSE(a.has_value()) << c.source;
    EXPECT_EQ(a.error().message(), c.message);
  }
}

TEST(Runner, PrintsSyscallsUntilTheThreadEnds) {
  auto parser = hcbasm::assemble_parser(
      ".nls utf8\n.syscall Debmess 2\nmain: push_string \"hi\"\n push_i8 5\n syscall Debmess\n ret\n");
  ASSERT_TRUE(parser.has_value());
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  hcbasm::RunReport report = hcbasm::run_headless(*parser, 100, out, false);
  // The stream sets buffer and size when it is flushed or closed, so it is closed before they are
  // read. The buffer then belongs to the test, which frees it.
  std::fclose(out);
  std::string printed(buffer, size);
  std::free(buffer);
  EXPECT_TRUE(report.ended);
  EXPECT_EQ(report.instructions, 4u);
  EXPECT_FALSE(report.error.has_value());
  EXPECT_EQ(printed, "t0 syscall Debmess [ConstString(\"hi\", 6), Int(5)]\n");
}

TEST(Runner, StopsAtTheStepLimit) {
  // The loop pushes nothing, so the step limit is what stops it, not a full stack.
  auto parser = hcbasm::assemble_parser("main: jmp main\n");
  ASSERT_TRUE(parser.has_value());
  hcbasm::RunReport report = hcbasm::run_headless(*parser, 50, stdout, false);
  EXPECT_FALSE(report.ended);
  EXPECT_EQ(report.instructions, 50u);
}

TEST(Runner, ExampleScriptRuns) {
  std::FILE* file = std::fopen(VELK_SOURCE_DIR "/examples/hello/hello.hasm", "rb");
  ASSERT_NE(file, nullptr);
  std::string source;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) source.append(chunk, n);
  std::fclose(file);
  auto parser = hcbasm::assemble_parser(source);
  ASSERT_TRUE(parser.has_value()) << parser.error().message();
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  hcbasm::RunReport report = hcbasm::run_headless(*parser, 10000, out, false);
  std::fclose(out);
  std::string printed(buffer, size);
  std::free(buffer);
  EXPECT_TRUE(report.ended) << printed;
  // The pattern stops before the text's offset, so the example can be edited without breaking this
  // check.
  EXPECT_NE(printed.find("Debmess [ConstString(\"square\", "), std::string::npos) << printed;
  EXPECT_NE(printed.find("Int(9)]"), std::string::npos) << printed;
}

}  // namespace
}  // namespace velk
