// Script values.
//
// Every value a script handles is a `Variant`: stack slots, the return
// register, globals, table entries, syscall arguments and results. The tag
// numbers are part of the save format. Only Nil is false.
//
// A Variant owns its payload exclusively: copying copies texts and whole
// tables (a deep copy); moving leaves Nil behind. Scalars live inline; texts,
// tables and frame records are boxed so that a Variant stays 16 bytes.
//
// Index:
//   [SECTION] SavedStackInfo
//   [SECTION] Variant
//   [SECTION] Table
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "script/byte_io.hpp"
#include "script/table_budget.hpp"
#include "script/text_budget.hpp"
#include "utils/error.hpp"

namespace velk {

class Table;

// [SECTION] SavedStackInfo

// A call frame record kept on a thread's stack.
struct SavedStackInfo {
  static constexpr uint64_t kOutermost = UINT64_MAX;  // return_addr of a thread's first frame

  uint64_t stack_base = 0;   // the caller's stack base
  uint64_t stack_pos = 0;    // the caller's stack position
  uint64_t return_addr = 0;  // where the caller resumes
  uint64_t args = 0;         // argument count, set by init_stack

  std::string debug() const;
  bool operator==(const SavedStackInfo&) const = default;
};

// [SECTION] Variant

enum class VariantKind : uint32_t {
  Nil = 0,
  True = 1,
  Int = 2,
  Float = 3,
  String = 4,
  ConstString = 5,
  Table = 6,
  SavedStackInfo = 7,
};

class Variant {
 public:
  Variant() noexcept : kind_(VariantKind::Nil) { u_.ptr = nullptr; }
  [[gnu::always_inline]] ~Variant() {
    if (kind_ >= VariantKind::String) [[unlikely]]
      release();
  }
  [[gnu::always_inline]] Variant(const Variant& other) : kind_(other.kind_), u_(other.u_) {
    if (kind_ >= VariantKind::String) [[unlikely]] {
      kind_ = VariantKind::Nil;
      copy_from(other);
    }
  }
  Variant(Variant&& other) noexcept : kind_(other.kind_), u_(other.u_) { other.kind_ = VariantKind::Nil; }
  Variant& operator=(const Variant& other) {
    if (this != &other) {
      Variant copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  [[gnu::always_inline]] Variant& operator=(Variant&& other) noexcept {
    if (this == &other) [[unlikely]]
      return *this;
    if (kind_ >= VariantKind::String) [[unlikely]]
      release();
    kind_ = other.kind_;
    u_ = other.u_;
    other.kind_ = VariantKind::Nil;
    return *this;
  }

  static Variant nil() { return Variant(); }
  static Variant truth() {
    Variant v;
    v.kind_ = VariantKind::True;
    return v;
  }
  // True for true, Nil for false: how comparisons answer.
  static Variant from_bool(bool b) { return b ? truth() : nil(); }
  static Variant from_int(int32_t i) {
    Variant v;
    v.kind_ = VariantKind::Int;
    v.u_.bits = static_cast<uint32_t>(i);
    return v;
  }
  static Variant from_float(float f) {
    Variant v;
    v.kind_ = VariantKind::Float;
    uint32_t b;
    std::memcpy(&b, &f, 4);
    v.u_.bits = b;
    return v;
  }
  static Variant string(std::string text);
  static Variant const_string(std::string text, uint32_t offset);
  static Variant table(Table table);
  static Variant frame(SavedStackInfo frame);

  VariantKind kind() const { return kind_; }
  bool is_nil() const { return kind_ == VariantKind::Nil; }
  // Only Nil is false.
  bool truthy() const { return kind_ != VariantKind::Nil; }
  bool is_int() const { return kind_ == VariantKind::Int; }
  bool is_float() const { return kind_ == VariantKind::Float; }
  bool is_text() const { return kind_ == VariantKind::String || kind_ == VariantKind::ConstString; }
  bool is_table() const { return kind_ == VariantKind::Table; }
  bool is_frame() const { return kind_ == VariantKind::SavedStackInfo; }

  // Payload accessors; each requires the matching kind.
  int32_t as_int() const { return static_cast<int32_t>(static_cast<uint32_t>(u_.bits)); }
  float as_float() const {
    uint32_t b = static_cast<uint32_t>(u_.bits);
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  }
  // The text of a String or ConstString.
  const std::string& text() const;
  // The code offset of a ConstString.
  uint32_t const_offset() const;
  Table& as_table() { return *static_cast<Table*>(u_.ptr); }
  const Table& as_table() const { return *static_cast<const Table*>(u_.ptr); }
  SavedStackInfo& as_frame() { return *static_cast<SavedStackInfo*>(u_.ptr); }
  const SavedStackInfo& as_frame() const { return *static_cast<const SavedStackInfo*>(u_.ptr); }

  // In-place stores for the interpreter's register loop: release the old
  // payload (if any) and write the whole value.
  [[gnu::always_inline]] void set_int(int32_t i) { set_scalar(VariantKind::Int, static_cast<uint32_t>(i)); }
  [[gnu::always_inline]] void set_float_bits(uint32_t bits) { set_scalar(VariantKind::Float, bits); }
  [[gnu::always_inline]] void set_bool(bool b) { set_scalar(b ? VariantKind::True : VariantKind::Nil, 0); }
  [[gnu::always_inline]] void set_nil() { set_scalar(VariantKind::Nil, 0); }
  // A scalar kind (Nil, True, Int, Float) and its payload bits.
  [[gnu::always_inline]] void set_scalar_value(VariantKind kind, uint32_t bits) { set_scalar(kind, bits); }
  // Nil, for a value known to hold no payload (a scalar kind).
  [[gnu::always_inline]] void clear_scalar() { kind_ = VariantKind::Nil; }
  // *this = other, with scalars copied inline.
  [[gnu::always_inline]] void assign_copy(const Variant& other) {
    if (other.kind_ < VariantKind::String) [[likely]] {
      if (kind_ >= VariantKind::String) [[unlikely]]
        release();
      kind_ = other.kind_;
      u_ = other.u_;
      return;
    }
    *this = other;
  }
  // assign_copy, unless the deep copy of `other` would pass the table or the
  // text budget: then nothing changes and false is returned.
  [[gnu::always_inline]] bool assign_copy_within_budget(const Variant& other) {
    if (other.kind_ < VariantKind::String) [[likely]] {
      if (kind_ >= VariantKind::String) [[unlikely]]
        release();
      kind_ = other.kind_;
      u_ = other.u_;
      return true;
    }
    return assign_boxed_within_budget(other);
  }
  // True for the kinds without a boxed payload (Nil, True, Int, Float).
  bool is_scalar() const { return kind_ < VariantKind::String; }

  // An independent deep copy.
  Variant clone() const { return Variant(*this); }
  // Replaces this value by a new empty Table.
  void new_table();

  // The text that messages print: Nil, True, Int(5), Float(1.5), String("a"),
  // ConstString("a", 12), Table(Table { ... }), SavedStackInfo(SavedStackInfo { ... }).
  std::string debug() const;

  // Save layout: u32 tag, then the payload (see variant.cpp).
  void serialize(std::vector<uint8_t>& out) const;
  // Writes the serialized_size() bytes into memory sized for them.
  void serialize(SizedWriter& out) const;
  size_t serialized_size() const;
  static Result<Variant> deserialize(ByteReader& in);

  // Operators. Total: kinds they do not handle give Nil; never fail.
  static Variant add(Variant a, const Variant& b);
  static Variant sub(Variant a, const Variant& b);
  static Variant mul(Variant a, const Variant& b);
  static Variant div(Variant a, const Variant& b);
  static Variant rem(Variant a, const Variant& b);
  static Variant equals(Variant a, const Variant& b);
  static Variant not_equals(Variant a, const Variant& b);
  static Variant greater(Variant a, const Variant& b);
  static Variant greater_equal(Variant a, const Variant& b);
  static Variant less(Variant a, const Variant& b);
  static Variant less_equal(Variant a, const Variant& b);
  static Variant logical_and(Variant a, const Variant& b);
  static Variant logical_or(Variant a, const Variant& b);
  // Negation and the bit test (done by the interpreter's neg and bit_test).
  static Variant negate(Variant a);
  static Variant bit_test(Variant a, const Variant& b);

 private:
  void release() noexcept;
  void copy_from(const Variant& other);
  bool assign_boxed_within_budget(const Variant& other);
  [[gnu::always_inline]] void set_scalar(VariantKind kind, uint32_t bits) {
    if (kind_ >= VariantKind::String) [[unlikely]]
      release();
    kind_ = kind;
    u_.bits = bits;
  }
  static Result<Variant> deserialize_at_depth(ByteReader& in, int depth);
  friend class Table;

  VariantKind kind_;
  // Scalars are kept in the low 32 bits of `bits`, always written as a whole
  // 64-bit word: partial writes followed by whole-word copies stall the
  // processor's store forwarding on the interpreter's hot path.
  union {
    uint64_t bits;
    void* ptr;
  } u_;
};

// Debug form of a list of values: [Int(1), String("a")].
std::string debug_list(const std::vector<Variant>& values);
// A text in double quotes with backslash escapes for the quote, the backslash and
// control characters.
std::string debug_quote(std::string_view text);
// The shortest decimal reading back as the same f32, with at least one digit after
// the point; exponent form at magnitudes of 1e16 or more and below 1e-4.
std::string debug_float(float value);

// [SECTION] Table

// The script's associative array: i32 keys, a count of distinct keys ever
// inserted and one more than the largest key (as unsigned) inserted so far.
// Its entries are counted in the process-wide table budget (table_budget.hpp)
// from their insert or copy until the table is destroyed; the bytes of the
// texts it holds, through all nested tables, are kept too, so that a copy can
// ask the text budget (text_budget.hpp) first.
class Table {
 public:
  // Limits on what a script can build (see try_insert): the entries of a table
  // counted through all nested tables, and the nesting depth.
  static constexpr uint64_t kMaxNodes = uint64_t{1} << 18;
  static constexpr uint32_t kMaxDepth = 256;

  Table() = default;
  ~Table() {
    if (!map_.empty()) table_budget::give_back(map_.size());
  }
  Table(const Table& other);
  Table& operator=(const Table& other);
  Table(Table&& other) noexcept;
  Table& operator=(Table&& other) noexcept;

  [[gnu::always_inline]] const Variant* find(int32_t key) const {
    if (static_cast<uint32_t>(key) < dense_.size()) return dense_[static_cast<uint32_t>(key)];
    return find_in_map(key);
  }
  [[gnu::always_inline]] Variant* find(int32_t key) {
    if (static_cast<uint32_t>(key) < dense_.size()) return dense_[static_cast<uint32_t>(key)];
    return find_in_map(key);
  }
  // Inserts or replaces; count grows for a new key; next_index follows the key.
  void insert(int32_t key, Variant value);
  // insert, unless the table would then hold more than kMaxNodes entries in all
  // or nest deeper than kMaxDepth, or a new key would pass the process-wide
  // table budget: then nothing changes and false is returned.
  // Copies are deep, so without this bound a few script instructions that store
  // a table into itself would double its size each time.
  [[gnu::always_inline]] bool try_insert(int32_t key, Variant& value) {
    // Replacing a scalar by a scalar leaves the node count, the depth and the
    // text bytes as they are.
    if (static_cast<uint32_t>(key) < dense_.size()) {
      Variant* entry = dense_[static_cast<uint32_t>(key)];
      if (entry != nullptr && entry->is_scalar() && value.is_scalar()) [[likely]] {
        *entry = std::move(value);
        return true;  // an existing key is below next_index already
      }
    }
    return try_insert_slow(key, value);
  }

  // Entries through all nested tables, and 1 + the deepest nested table's depth.
  // Kept up to date by insert on this table; nested tables are values and only
  // change through their own table (which scripts never reach in place).
  uint64_t nodes() const { return nodes_; }
  uint32_t depth() const { return depth_; }
  // Bytes of the texts held, through all nested tables.
  uint64_t text_bytes() const { return text_bytes_; }

  uint32_t count() const { return count_; }
  uint32_t next_index() const { return next_index_; }
  size_t size() const { return map_.size(); }
  const std::unordered_map<int32_t, Variant>& entries() const { return map_; }

  std::string debug() const;
  void serialize(SizedWriter& out) const;
  size_t serialized_size() const;
  static Result<Table> deserialize(ByteReader& in) { return deserialize_at_depth(in, 0); }

 private:
  friend class Variant;
  static Result<Table> deserialize_at_depth(ByteReader& in, int depth);

  void note_key(int32_t key);
  const Variant* find_in_map(int32_t key) const;
  Variant* find_in_map(int32_t key);
  bool try_insert_slow(int32_t key, Variant& value);
  // Records a key just added to map_ in the dense index (growing it when the
  // key is close enough to the others), and rebuilds the index for a copy.
  void index_new_key(int32_t key, Variant* entry);
  void rebuild_index();
  static uint64_t weight(const Variant& v) { return 1 + (v.is_table() ? v.as_table().nodes_ : 0); }
  static uint32_t depth_of(const Variant& v) { return v.is_table() ? v.as_table().depth_ : 0; }
  static uint64_t text_bytes_of(const Variant& v) {
    return v.is_text() ? v.text().size() : v.is_table() ? v.as_table().text_bytes_ : 0;
  }

  // The entries. Their nodes never move, so dense_ can point into them; the
  // map's iteration order is the order that the debug form and saves show.
  std::unordered_map<int32_t, Variant> map_;
  // dense_[k] is the entry of key k (null when absent) for 0 <= k < dense_.size():
  // scripts index arrays with small keys, and this spares them the hashing.
  // Kept below four times the entry count and kMaxDenseKeys, so it costs
  // memory in proportion and little in all.
  static constexpr uint64_t kMaxDenseKeys = 4096;
  std::vector<Variant*> dense_;
  uint32_t count_ = 0;
  uint32_t next_index_ = 0;
  uint64_t nodes_ = 0;
  uint64_t text_bytes_ = 0;
  uint32_t depth_ = 1;
};

inline constexpr const char* kTableTooLarge = "table too large";
inline constexpr const char* kTextTooLarge = "text too large";

// Why a deep copy of `v` would pass the table or the text budget: one of the
// two texts above, or null when the copy fits (always for a scalar).
inline const char* copy_refusal(const Variant& v) {
  if (v.is_scalar()) return nullptr;
  if (v.is_text()) return text_budget::fits(v.text().size()) ? nullptr : kTextTooLarge;
  if (v.is_table()) {
    if (!table_budget::fits(v.as_table().nodes())) return kTableTooLarge;
    if (!text_budget::fits(v.as_table().text_bytes())) return kTextTooLarge;
  }
  return nullptr;
}

// What a value holds of the two budgets: table entries and text bytes, through
// nested tables.
struct BudgetWeight {
  uint64_t table_entries = 0;
  uint64_t text_bytes = 0;

  BudgetWeight& operator+=(const Variant& v) {
    if (v.is_text()) text_bytes += v.text().size();
    if (v.is_table()) {
      table_entries += v.as_table().nodes();
      text_bytes += v.as_table().text_bytes();
    }
    return *this;
  }
};

// Why replacing values that weigh `freed` by copies that weigh `added` would
// pass a budget ("table too large" or "text too large"), or null.
inline const char* replace_refusal(const BudgetWeight& added, const BudgetWeight& freed) {
  if (added.table_entries > freed.table_entries &&
      !table_budget::fits(added.table_entries - freed.table_entries))
    return kTableTooLarge;
  if (added.text_bytes > freed.text_bytes && !text_budget::fits(added.text_bytes - freed.text_bytes))
    return kTextTooLarge;
  return nullptr;
}

// Why joining two texts would pass the text budget, or null.
inline const char* join_refusal(const Variant& a, const Variant& b) {
  if (!a.is_text() || !b.is_text()) return nullptr;
  return text_budget::fits(uint64_t{a.text().size()} + b.text().size()) ? nullptr : kTextTooLarge;
}

}  // namespace velk
