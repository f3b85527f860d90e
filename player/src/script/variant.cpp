// Script values: construction, copying, the debug form and the save layout.
//
// Index:
//   [SECTION] Boxes and copying
//   [SECTION] Debug form
//   [SECTION] Save layout
#include "script/variant.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "script/int_math.hpp"
#include "script/nls.hpp"

namespace velk {

namespace {

// The heap payload of a ConstString: its text plus the offset, which copies and saves carry along.
// Variant holds it through an untyped pointer, so kind_ alone tells it apart from the bare
// std::string of a String.
struct ConstStringBox {
  std::string text;
  uint32_t offset;
};

// Nested tables deeper than this are refused when reading a save, so that a
// damaged file cannot exhaust the native stack.
constexpr int kMaxSavedNesting = 256;

}  // namespace

// [SECTION] Boxes and copying

Variant Variant::string(std::string text) {
  Variant v;
  // The length is charged before the move, while the text still has it. Nothing is refused here: a
  // caller that must respect the budget asks fits first, as deserialize_at_depth does.
  text_budget::charge(text.size());
  v.u_.ptr = new std::string(std::move(text));
  v.kind_ = VariantKind::String;
  return v;
}

Variant Variant::const_string(std::string text, uint32_t offset) {
  Variant v;
  text_budget::charge(text.size());
  v.u_.ptr = new ConstStringBox{std::move(text), offset};
  v.kind_ = VariantKind::ConstString;
  return v;
}

Variant Variant::table(Table table) {
  Variant v;
  // No charge is made here: the entries were charged when they went into the table, and Table's
  // move constructor hands that charge on.
  v.u_.ptr = new Table(std::move(table));
  v.kind_ = VariantKind::Table;
  return v;
}

Variant Variant::frame(SavedStackInfo frame) {
  Variant v;
  v.u_.ptr = new SavedStackInfo(frame);
  v.kind_ = VariantKind::SavedStackInfo;
  return v;
}

// Valid for the two text kinds only. Anything that is not a ConstString is read as a plain
// std::string, so the caller has to know the kind first.
const std::string& Variant::text() const {
  if (kind_ == VariantKind::ConstString) return static_cast<const ConstStringBox*>(u_.ptr)->text;
  return *static_cast<const std::string*>(u_.ptr);
}

uint32_t Variant::const_offset() const { return static_cast<const ConstStringBox*>(u_.ptr)->offset; }

void Variant::new_table() { *this = Variant::table(Table{}); }

// Frees the payload and leaves Nil, so a second call does nothing even though the old pointer
// stays in u_. Text lengths are given back before the delete, while they can still be read.
void Variant::release() noexcept {
  switch (kind_) {
    case VariantKind::String:
      text_budget::give_back(static_cast<std::string*>(u_.ptr)->size());
      delete static_cast<std::string*>(u_.ptr);
      break;
    case VariantKind::ConstString:
      text_budget::give_back(static_cast<ConstStringBox*>(u_.ptr)->text.size());
      delete static_cast<ConstStringBox*>(u_.ptr);
      break;
    case VariantKind::Table:
      delete static_cast<Table*>(u_.ptr);
      break;
    case VariantKind::SavedStackInfo:
      delete static_cast<SavedStackInfo*>(u_.ptr);
      break;
    default:
      break;
  }
  kind_ = VariantKind::Nil;
}

// Overwrites u_ and kind_ without freeing what they held, so this value must own no payload when
// it is called. Texts are charged only after the allocation has succeeded, and the kind is set
// last, once the payload exists.
void Variant::copy_from(const Variant& other) {
  switch (other.kind_) {
    case VariantKind::String:
      u_.ptr = new std::string(*static_cast<const std::string*>(other.u_.ptr));
      text_budget::charge(static_cast<const std::string*>(u_.ptr)->size());
      break;
    case VariantKind::ConstString:
      u_.ptr = new ConstStringBox(*static_cast<const ConstStringBox*>(other.u_.ptr));
      text_budget::charge(static_cast<const ConstStringBox*>(u_.ptr)->text.size());
      break;
    case VariantKind::Table:
      u_.ptr = new Table(*static_cast<const Table*>(other.u_.ptr));
      break;
    case VariantKind::SavedStackInfo:
      u_.ptr = new SavedStackInfo(*static_cast<const SavedStackInfo*>(other.u_.ptr));
      break;
    default:
      // The remaining kinds own nothing on the heap, so copying the union is the whole copy.
      u_ = other.u_;
      break;
  }
  kind_ = other.kind_;
}

bool Variant::assign_boxed_within_budget(const Variant& other) {
  // The refusal is asked for before the assignment, so a false return leaves this value as it was.
  if (copy_refusal(other) != nullptr) return false;
  *this = other;
  return true;
}

// Copies the map deeply but not dense_, whose pointers lead into the other table's entries;
// rebuild_index makes a new index over the copied ones.
Table::Table(const Table& other)
    : map_(other.map_),
      count_(other.count_),
      next_index_(other.next_index_),
      nodes_(other.nodes_),
      text_bytes_(other.text_bytes_),
      depth_(other.depth_) {
  table_budget::charge(map_.size());  // nested tables charge their own copies
  rebuild_index();
}

// The index can move with the map because moving the map leaves its entries at their addresses.
// The source keeps its old counters over an empty map, so it is fit only to be destroyed or
// assigned to.
Table::Table(Table&& other) noexcept
    : map_(std::move(other.map_)),
      dense_(std::move(other.dense_)),
      count_(other.count_),
      next_index_(other.next_index_),
      nodes_(other.nodes_),
      text_bytes_(other.text_bytes_),
      depth_(other.depth_) {
  other.map_.clear();  // the entries are charged to this table now
  other.dense_.clear();
}

Table& Table::operator=(Table&& other) noexcept {
  if (this != &other) {
    // The old entries die in the map assignment below, not in a Table destructor, so their charge
    // is returned by hand. When a table of 5 entries takes over one of 3, 5 are given back and the
    // 3 stay charged as they were.
    table_budget::give_back(map_.size());
    map_ = std::move(other.map_);
    dense_ = std::move(other.dense_);
    other.map_.clear();
    other.dense_.clear();
    count_ = other.count_;
    next_index_ = other.next_index_;
    nodes_ = other.nodes_;
    text_bytes_ = other.text_bytes_;
    depth_ = other.depth_;
  }
  return *this;
}

Table& Table::operator=(const Table& other) {
  if (this != &other) {
    // The full copy is made before the old entries go, so `other` may be a table nested inside
    // this one, and a copy that throws leaves this table unchanged.
    Table copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Searches the map itself, so it also finds keys that have no slot in dense_. Null when the key is
// absent.
const Variant* Table::find_in_map(int32_t key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

Variant* Table::find_in_map(int32_t key) {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

// Call this after the entry is in the map: both the bound and the scan below count on it. It keeps
// the rule that a map key below dense_.size() has its slot filled. Negative keys turn into huge
// unsigned ones (-1 becomes 4294967295) and so stay in the map only.
void Table::index_new_key(int32_t key, Variant* entry) {
  uint64_t k = static_cast<uint32_t>(key);
  if (k < dense_.size()) {
    dense_[k] = entry;
    return;
  }
  // Keys below twice the entry count join the index. It at least doubles when
  // it grows, so that the map is scanned O(log n) times in all, and stays below
  // four times the entry count (it grows only for a key below twice of it).
  uint64_t bound = std::min<uint64_t>(2 * uint64_t{map_.size()} + 16, kMaxDenseKeys);
  // With one entry the bound is 18, so key 18 is left to the map. If key 19 comes next, the bound
  // is 20, the index grows to 20 slots and the scan below picks up key 18 as well.
  if (k >= bound) return;
  uint64_t old_size = dense_.size();
  uint64_t new_size = std::min<uint64_t>(std::max(k + 1, 2 * old_size), kMaxDenseKeys);
  dense_.resize(new_size, nullptr);
  // Fills the new slots from the map, including the one for the key just added. Slots below
  // old_size are already right.
  for (auto& [other_key, value] : map_) {
    uint64_t o = static_cast<uint32_t>(other_key);
    if (o >= old_size && o < new_size) dense_[o] = &value;
  }
}

// Applies the same bound as index_new_key but sizes the index to the largest key that qualifies,
// without doubling. Keys 0, 1 and 40 give a bound of 22 and an index of 2 slots; 40 is found
// through the map.
void Table::rebuild_index() {
  dense_.clear();
  uint64_t bound = std::min<uint64_t>(2 * uint64_t{map_.size()} + 16, kMaxDenseKeys);
  uint64_t size = 0;
  for (const auto& entry : map_) {
    uint64_t k = static_cast<uint32_t>(entry.first);
    if (k < bound) size = std::max(size, k + 1);
  }
  dense_.assign(size, nullptr);
  for (auto& [key, value] : map_) {
    uint64_t k = static_cast<uint32_t>(key);
    if (k < size) dense_[k] = &value;
  }
}

// Makes every check before the first change, so on false the table is untouched and `value` has
// not been moved from. A replacement swaps the old weight for the new one: 10 nodes with an entry
// of weight 4 replaced by one of weight 1 gives 7.
bool Table::try_insert_slow(int32_t key, Variant& value) {
  Variant* existing = find(key);
  uint64_t nodes = nodes_ - (existing ? weight(*existing) : 0) + weight(value);
  if (nodes > kMaxNodes || depth_of(value) + 1 > kMaxDepth) return false;
  // Only a new key needs room in the process budget; replacing a value leaves the number of
  // entries the same.
  if (existing == nullptr && !table_budget::fits(1)) return false;
  // The totals are brought up to date before the move, while both the old and the new value can
  // still be measured.
  nodes_ = nodes;
  text_bytes_ = text_bytes_ - (existing ? text_bytes_of(*existing) : 0) + text_bytes_of(value);
  depth_ = std::max(depth_, depth_of(value) + 1);
  // The replacement is assigned in place, so the entry keeps its address and its dense_ pointer
  // stays good.
  if (existing != nullptr) {
    *existing = std::move(value);
  } else {
    auto [it, inserted] = map_.emplace(key, std::move(value));
    // One for this entry alone; the entries of a table inside the value were charged when they
    // were added there.
    table_budget::charge(1);
    index_new_key(key, &it->second);
    ++count_;
  }
  note_key(key);
  return true;
}

// Unlike try_insert_slow, this checks no limit and cannot refuse.
void Table::insert(int32_t key, Variant value) {
  // A new key first gets a placeholder that no total has counted, which is why `inserted`
  // subtracts 0 below; for an existing key the old value's share comes off.
  auto [it, inserted] = map_.try_emplace(key);
  nodes_ = nodes_ - (inserted ? 0 : weight(it->second)) + weight(value);
  text_bytes_ = text_bytes_ - (inserted ? 0 : text_bytes_of(it->second)) + text_bytes_of(value);
  depth_ = std::max(depth_, depth_of(value) + 1);  // an upper bound after replacements
  it->second = std::move(value);
  if (inserted) {
    table_budget::charge(1);
    index_new_key(key, &it->second);
    ++count_;
  }
  note_key(key);
}

// Keeps next_index_ above the largest key inserted, compared as unsigned. With next_index_ at 3,
// key 7 raises it to 8 and key 2 leaves it alone. Key -1 counts as 4294967295, where the sum
// saturates instead of wrapping to 0.
void Table::note_key(int32_t key) {
  uint32_t unsigned_key = static_cast<uint32_t>(key);
  if (unsigned_key >= next_index_) next_index_ = saturating_add_u32(unsigned_key, 1);
}

// [SECTION] Debug form

std::string debug_quote(std::string_view text) {
  // Goes by code point rather than byte, so a multi-byte character is kept whole or escaped as
  // one.
  std::string out = "\"";
  for (char32_t c : utf8_code_points(text)) {
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_float(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // fmt gives the shortest round-trip digits; take them apart and lay them out again.
  std::string repr = fmt::format("{}", value);
  // The sign bit is used because -0.0 is not below zero, yet has to print as "-0.0".
  bool negative = std::signbit(value);
  std::string body = negative ? repr.substr(1) : repr;
  int exponent = 0;
  if (size_t e = body.find('e'); e != std::string::npos) {
    // atoi accepts fmt's signed and zero-padded exponents, such as "+16" and "-05".
    exponent = std::atoi(body.c_str() + e + 1);
    body.resize(e);
  }
  std::string digits;
  int point = -1;
  for (char ch : body) {
    if (ch == '.') {
      point = static_cast<int>(digits.size());
    } else {
      digits += ch;
    }
  }
  if (point < 0) point = static_cast<int>(digits.size());
  // Normalise: value = 0.digits × 10^(point + exponent) with no leading zeros.
  int decimal_exp = point + exponent;
  size_t first = digits.find_first_not_of('0');
  // Zero has no significant digit, so it must leave here, before `first` is used as a position.
  if (first == std::string::npos) return negative ? "-0.0" : "0.0";
  decimal_exp -= static_cast<int>(first);
  digits.erase(0, first);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  // Magnitude m satisfies 10^(decimal_exp-1) <= m < 10^decimal_exp.
  int sci = decimal_exp - 1;
  // Exponent form starts at 1e16 and below 1e-4: 0.00001 gives sci = -5 and prints "1e-5", while
  // 0.00012 gives -4 and stays "0.00012".
  if (sci >= 16 || sci < -4) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}", sci);
    return out;
  }
  // Places the point by decimal_exp, padding with zeros where digits run out. 0.00012 has digits
  // "12" and decimal_exp -3, so three zeros go in front; 1500 has "15" and 4, giving "1500.0";
  // 12.5 has "125" and 2. A whole number keeps its ".0", so it still reads as a float.
  if (decimal_exp <= 0) {
    out += "0." + std::string(static_cast<size_t>(-decimal_exp), '0') + digits;
  } else if (static_cast<size_t>(decimal_exp) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(decimal_exp) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, decimal_exp) + "." + digits.substr(decimal_exp);
  }
  return out;
}

std::string SavedStackInfo::debug() const {
  return fmt::format("SavedStackInfo {{ stack_base: {}, stack_pos: {}, return_addr: {}, args: {} }}",
                     stack_base, stack_pos, return_addr, args);
}

std::string Table::debug() const {
  std::string out = "Table { table: {";
  bool first = true;
  for (const auto& [key, value] : map_) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", key, value.debug());
  }
  out += fmt::format("}}, count: {}, next_index: {} }}", count_, next_index_);
  return out;
}

std::string Variant::debug() const {
  switch (kind_) {
    case VariantKind::Nil:
      return "Nil";
    case VariantKind::True:
      return "True";
    case VariantKind::Int:
      return fmt::format("Int({})", as_int());
    case VariantKind::Float:
      return fmt::format("Float({})", debug_float(as_float()));
    case VariantKind::String:
      return fmt::format("String({})", debug_quote(text()));
    case VariantKind::ConstString:
      return fmt::format("ConstString({}, {})", debug_quote(text()), const_offset());
    case VariantKind::Table:
      return fmt::format("Table({})", as_table().debug());
    case VariantKind::SavedStackInfo:
      return fmt::format("SavedStackInfo({})", as_frame().debug());
  }
  return "Nil";
}

std::string debug_list(const std::vector<Variant>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += values[i].debug();
  }
  return out + "]";
}

// [SECTION] Save layout

void Variant::serialize(std::vector<uint8_t>& out) const {
  const size_t at = out.size();
  // The buffer grows once by the computed size and the writer then fills it, so serialized_size
  // and serialize(SizedWriter&) must agree to the byte for every kind.
  out.resize(at + serialized_size());
  SizedWriter writer(out.data() + at);
  serialize(writer);
}

void Variant::serialize(SizedWriter& out) const {
  // The enumerator's number is the tag in the save, and deserialize_at_depth matches it against
  // the literals 0 to 7. Reordering VariantKind would make existing saves unreadable.
  out.u32(static_cast<uint32_t>(kind_));
  switch (kind_) {
    case VariantKind::Nil:
    case VariantKind::True:
      break;
    case VariantKind::Int:
      out.i32(as_int());
      break;
    case VariantKind::Float:
      out.f32(as_float());
      break;
    case VariantKind::String:
      out.text(text());
      break;
    case VariantKind::ConstString:
      out.text(text());
      out.u32(const_offset());
      break;
    case VariantKind::Table:
      as_table().serialize(out);
      break;
    case VariantKind::SavedStackInfo: {
      const SavedStackInfo& f = as_frame();
      out.u64(f.stack_base);
      out.u64(f.stack_pos);
      out.u64(f.return_addr);
      out.u64(f.args);
      break;
    }
  }
}

// Each size includes the 4-byte tag. A text adds an 8-byte length and its bytes, so the String
// "abc" takes 15; a ConstString adds 4 more for its offset, and a frame is 4 + 4 * 8 = 36.
size_t Variant::serialized_size() const {
  switch (kind_) {
    case VariantKind::Nil:
    case VariantKind::True:
      return 4;
    case VariantKind::Int:
    case VariantKind::Float:
      return 8;
    case VariantKind::String:
      return 12 + text().size();
    case VariantKind::ConstString:
      return 16 + text().size();
    case VariantKind::Table:
      return 4 + as_table().serialized_size();
    case VariantKind::SavedStackInfo:
      return 36;
  }
  return 4;
}

void Table::serialize(SizedWriter& out) const {
  out.u64(map_.size());
  for (const auto& [key, value] : map_) {
    out.i32(key);
    value.serialize(out);
  }
  // Stored apart from the number of entries above, since a loaded table takes both values from its
  // save and count_ need not equal the map's size.
  out.u32(count_);
  out.u32(next_index_);
}

size_t Table::serialized_size() const {
  // The 64-bit entry count in front and the two 32-bit fields behind. A table holding one Int
  // takes 16 + 4 + 8 = 28 bytes, or 32 with its own variant tag.
  size_t size = 8 + 8;
  for (const auto& [key, value] : map_) size += 4 + value.serialized_size();
  return size;
}

Result<Variant> Variant::deserialize(ByteReader& in) { return deserialize_at_depth(in, 0); }

Result<Variant> Variant::deserialize_at_depth(ByteReader& in, int depth) {
  uint32_t tag = VELK_TRY(in.u32());
  switch (tag) {
    case 0:
      return Variant::nil();
    case 1:
      return Variant::truth();
    case 2:
      return Variant::from_int(VELK_TRY(in.i32()));
    case 3:
      return Variant::from_float(VELK_TRY(in.f32()));
    case 4: {
      std::string text = VELK_TRY(in.string());
      // The text just read is not yet counted; Variant::string charges it once it is known to fit.
      if (!text_budget::fits(text.size()))
        return fail(ErrorKind::InvalidData, "saved text: {}", kTextTooLarge);
      return Variant::string(std::move(text));
    }
    case 5: {
      std::string text = VELK_TRY(in.string());
      uint32_t offset = VELK_TRY(in.u32());
      if (!text_budget::fits(text.size()))
        return fail(ErrorKind::InvalidData, "saved text: {}", kTextTooLarge);
      return Variant::const_string(std::move(text), offset);
    }
    case 6:
      // Only tables deepen the nesting. The outermost table is level 1, so level 256 still loads
      // and level 257 is refused.
      return Variant::table(VELK_TRY(Table::deserialize_at_depth(in, depth + 1)));
    case 7: {
      SavedStackInfo f;
      f.stack_base = VELK_TRY(in.u64());
      f.stack_pos = VELK_TRY(in.u64());
      f.return_addr = VELK_TRY(in.u64());
      f.args = VELK_TRY(in.u64());
      return Variant::frame(f);
    }
    default:
      break;
  }
  return fail(ErrorKind::InvalidData, "invalid value: integer `{}`, expected variant index 0 <= i < 8", tag);
}

Result<Table> Table::deserialize_at_depth(ByteReader& in, int depth) {
  if (depth > kMaxSavedNesting) {
    return fail(ErrorKind::InvalidData, "table nesting deeper than {} levels", kMaxSavedNesting);
  }
  // This number comes from the input and is not used to reserve memory, so a false, huge count
  // just runs into the end of the data.
  uint64_t entries = VELK_TRY(in.u64());
  Table table;
  // Entries are inserted as read; the stored count and next_index win afterwards.
  // The loop is bounded by the input: each entry consumes at least 8 bytes.
  for (uint64_t i = 0; i < entries; ++i) {
    int32_t key = VELK_TRY(in.i32());
    Variant value = VELK_TRY(Variant::deserialize_at_depth(in, depth));
    // A repeated key replaces its earlier value and needs no new room. On failure the partly built
    // table is destroyed, which returns what it had charged.
    if (table.find(key) == nullptr && !table_budget::fits(1)) {
      return fail(ErrorKind::InvalidData, "saved table: table too large");
    }
    // Measured before insert_or_assign moves the value away; for a repeated key the earlier
    // value's share is taken off.
    table.nodes_ = table.nodes_ + weight(value) - (table.find(key) ? weight(*table.find(key)) : 0);
    table.text_bytes_ =
        table.text_bytes_ + text_bytes_of(value) - (table.find(key) ? text_bytes_of(*table.find(key)) : 0);
    table.depth_ = std::max(table.depth_, depth_of(value) + 1);
    auto [it, inserted] = table.map_.insert_or_assign(key, std::move(value));
    // A repeated key keeps its entry, and with it its charge and index slot, so only new keys are
    // charged and indexed.
    if (inserted) {
      table_budget::charge(1);
      table.index_new_key(key, &it->second);
    }
  }
  table.count_ = VELK_TRY(in.u32());
  table.next_index_ = VELK_TRY(in.u32());
  return table;
}

}  // namespace velk
