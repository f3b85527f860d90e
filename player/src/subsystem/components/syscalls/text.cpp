// The Text syscalls: the script's access to the 32 text slots (text/
// text_manager), their markup switches and the font registry's current font.
//
// Long forms check the slot id and log "<prefix>: invalid id type" or
// "<prefix>: id should be in range 0..32"; short forms (chosen by the exact
// argument count) take ids 0..7 and ignore a bad one silently. A value of the
// wrong type or range is ignored silently: that field keeps its value.
#include <cstdint>
#include <optional>

#include "script/globals.hpp"
#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/resources/text_graph.hpp"
#include "subsystem/save/legacy_stores.hpp"
#include "subsystem/world.hpp"
#include "text/line_layout.hpp"
#include "text/text_limits.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::components::syscalls::text";

// The text slots belong to the MotionManager, and the handlers reach them through this helper and
// item().
TextManager& texts(World& world) { return world.motion_manager.text; }
// Expects a slot that long_id or short_id has already accepted. The reference leads into the slot
// itself, so writes through it are lasting.
TextItem& item(World& world, std::size_t slot) { return texts(world).items.at(slot); }

// [SECTION] Arguments

std::optional<std::size_t> long_id(SyscallArgs args, const char* prefix) {
  // Reads the slot id from the first argument and logs under the caller's prefix, so callers just
  // return on an empty result.
  const Variant& id = syscall_arg(args, 0);
  if (!id.is_int()) {
    VELK_ERROR_REPEATED(kTarget, "{}: invalid id type", prefix);
    return std::nullopt;
  }
  // The count is cast to signed so that negative ids compare correctly. The upper bound in the
  // message is exclusive: 31 is the last id accepted.
  if (id.as_int() < 0 || id.as_int() >= static_cast<std::int32_t>(kTextSlotCount)) {
    VELK_ERROR_REPEATED(kTarget, "{}: id should be in range 0..32", prefix);
    return std::nullopt;
  }
  return static_cast<std::size_t>(id.as_int());
}

// Slots 8 to 31 can therefore be reached only through the long forms.
std::optional<std::size_t> short_id(SyscallArgs args) {
  const Variant& id = syscall_arg(args, 0);
  if (!id.is_int() || id.as_int() < 0 || id.as_int() > 7) return std::nullopt;
  return static_cast<std::size_t>(id.as_int());
}

// Refuses a number out of range instead of clamping it, which lets a caller keep the old value
// when nothing comes back.
std::optional<std::int32_t> int_in(const Variant& v, std::int32_t lo, std::int32_t hi) {
  if (!v.is_int() || v.as_int() < lo || v.as_int() > hi) return std::nullopt;
  return v.as_int();
}

bool valid_font_id(const World& world, const Variant& v) {
  if (!v.is_int()) return false;
  const std::int32_t id = v.as_int();
  // Negative ids -5 to -1 are accepted whatever the registry holds; ids from 0 up must name a
  // custom font. With three custom fonts 0, 1 and 2 are valid and 3 is not; with none, only the
  // negative ids pass.
  return (id >= -5 && id <= -1) || (id >= 0 && id < world.font_registry.custom_count());
}

// The slot graph brought up to date at once (a raster error is dropped).
void sync(World& world, std::size_t slot, bool force) {
  // TextPrint passes force as true; the other callers pass false. The set of slots fading out is
  // worked out afresh on each call.
  MotionManager& scene = world.motion_manager;
  (void)sync_text_slot_graph(scene, world.font_registry, static_cast<std::uint32_t>(slot), force,
                             text_slots_fading_out(scene));
}

// Either source is enough: the Ctrl bit in the input state or a control pulse. TextPrint hands the
// answer to print_waits.
bool frame_skips(const World& world) {
  const InputManager& input = world.input_manager;
  return (input.state & input_mask(kInputCtrl)) != 0 || input.control_pulse;
}

// Sets a field from an argument in range; each change invalidates the raster.
template <typename Field>
void set_invalidating(World& world, std::size_t slot, Field& field, const Variant& v, std::int32_t lo,
                      std::int32_t hi) {
  // A refused argument neither writes the field nor invalidates the raster. The cast narrows to
  // the field's own type, so callers must give bounds that fit it.
  if (auto value = int_in(v, lo, hi)) {
    field = static_cast<Field>(*value);
    texts(world).invalidate_raster(slot);
  }
}

void set_colour(World& world, std::size_t slot, ColorItem& field, const Variant& v) {
  // The argument is an index into the colour table, and the slot is given the entry found there at
  // the time of the call.
  if (auto n = int_in(v, 0, 255)) {
    field = world.motion_manager.colors.item(static_cast<std::uint8_t>(*n));
    texts(world).invalidate_raster(slot);
  }
}

// [SECTION] Slot set-up

Result<Variant> text_buff(World& world, SyscallArgs args) {
  const auto slot = long_id(args, "text_buff");
  if (!slot) return Variant();
  // A size that is missing, negative or not an Int becomes 8, while 0 is kept. TextBuff(3, 20, -1)
  // gives slot 3 the sizes 20 and 8.
  auto size = [](const Variant& v) { return v.is_int() && v.as_int() >= 0 ? v.as_int() : 8; };
  texts(world).set_buff_size(*slot, size(syscall_arg(args, 1)), size(syscall_arg(args, 2)));
  // Brings the graph in line with the new buffer within this call, without waiting for the next
  // print.
  sync(world, *slot, false);
  return Variant();
}

Result<Variant> text_clear(World& world, SyscallArgs args) {
  const auto slot = long_id(args, "text_clear");
  if (!slot) return Variant();
  // The slot is cleared first and then synced, so the graph follows the cleared state.
  texts(world).clear_item(*slot);
  sync(world, *slot, false);
  return Variant();
}

Result<Variant> text_color(World& world, SyscallArgs args) {
  // Exactly three arguments select the short form, which sets fill and outline and leaves the
  // shadow colour alone. A call with two arguments takes the long form, where the missing colours
  // read as Nil and stay unchanged.
  if (args.size() == 3) {
    const auto slot = short_id(args);
    if (!slot) return Variant();
    set_colour(world, *slot, item(world, *slot).fill_color, syscall_arg(args, 1));
    set_colour(world, *slot, item(world, *slot).outline_color, syscall_arg(args, 2));
    return Variant();
  }
  const auto slot = long_id(args, "text_color");
  if (!slot) return Variant();
  set_colour(world, *slot, item(world, *slot).fill_color, syscall_arg(args, 1));
  set_colour(world, *slot, item(world, *slot).outline_color, syscall_arg(args, 2));
  set_colour(world, *slot, item(world, *slot).shadow_color, syscall_arg(args, 3));
  return Variant();
}

Result<Variant> text_font(World& world, SyscallArgs args) {
  if (args.size() == 2) {
    const auto slot = short_id(args);
    // The short form checks against the fixed range -1..1 and sets the text font only; the long
    // form asks valid_font_id.
    if (slot) set_invalidating(world, *slot, item(world, *slot).text_font, syscall_arg(args, 1), -1, 1);
    return Variant();
  }
  const auto slot = long_id(args, "text_font");
  if (!slot) return Variant();
  // Pairs each argument position with the field it sets. The two are independent: a bad text font
  // is skipped and the ruby font after it is still applied.
  for (auto [index, field] : {std::pair{1, &TextItem::text_font}, std::pair{2, &TextItem::ruby_font}}) {
    const Variant& v = syscall_arg(args, static_cast<std::size_t>(index));
    if (!valid_font_id(world, v)) continue;
    item(world, *slot).*field = v.as_int();
    texts(world).invalidate_raster(*slot);
  }
  return Variant();
}

Result<Variant> text_format(World& world, SyscallArgs args) {
  const auto slot = long_id(args, "text_format");
  if (!slot) return Variant();
  // The fields are written directly, with no raster invalidation, unlike TextSpace, which sets the
  // same line and character spacing within the same limits.
  TextItem& s = item(world, *slot);
  if (auto v = int_in(syscall_arg(args, 1), -32, 32)) s.line_space = static_cast<std::int16_t>(*v);
  if (auto v = int_in(syscall_arg(args, 2), -32, 32)) s.char_space = static_cast<std::int16_t>(*v);
  if (auto v = int_in(syscall_arg(args, 3), 0, 64)) s.right_margin = static_cast<std::uint16_t>(*v);
  if (auto v = int_in(syscall_arg(args, 4), 0, 64)) {
    s.left_margin = static_cast<std::uint16_t>(*v);
    // Keeps the pen from standing inside the new margin: with a margin of 20, a pos_x of 12 moves
    // to 20 and one of 30 stays. Narrowing the margin later does not move it back.
    if (s.pos_x < s.left_margin) s.pos_x = s.left_margin;
  }
  if (auto v = int_in(syscall_arg(args, 5), -16, 16)) s.ruby_space = static_cast<std::int16_t>(*v);
  if (auto v = int_in(syscall_arg(args, 6), -16, 16)) s.ruby_offset = static_cast<std::int16_t>(*v);
  // Takes effect at the slot's next layout.
  s.dirty = true;
  return Variant();
}

Result<Variant> text_function(World& world, SyscallArgs args) {
  const auto slot = long_id(args, "text_function");
  if (!slot) return Variant();
  TextItem& s = item(world, *slot);
  // Each entry holds a switch and its highest value, in argument order: argument 1 takes 0 or 1,
  // arguments 2 and 3 take 0 to 2. The loop relies on this order and on there being three entries.
  const std::pair<std::uint8_t TextItem::*, std::int32_t> switches[] = {
      {&TextItem::angle_tags, 1}, {&TextItem::ruby_mode, 2}, {&TextItem::brace_mode, 2}};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = int_in(syscall_arg(args, i + 1), 0, switches[i].second);
    // Passing Nil for one switch leaves it alone, so a script can change a later one by itself.
    if (!v) continue;
    s.*switches[i].first = static_cast<std::uint8_t>(*v);
    // A copy, because prepare_print works on the slot that owns this string and could overwrite it
    // while reading.
    const std::string content = s.content;
    // The current text is prepared again after each accepted switch so that it follows the new
    // markup setting; a call that sets all three does this three times.
    texts(world).prepare_print(*slot, content);
  }
  return Variant();
}

// The shared body of TextSuspendChr and TextHyphenation, which differ only in where the characters
// stand: argument 1 or argument 2. Both log under the text_suspend_chr prefix, and
// TextHyphenation's argument 1 is not read.
Result<Variant> suspend_chr(World& world, SyscallArgs args, std::size_t chars_arg) {
  const auto slot = long_id(args, "text_suspend_chr");
  if (!slot) return Variant();
  const Variant& chars = syscall_arg(args, chars_arg);
  if (!chars.is_text()) {
    VELK_ERROR_REPEATED(kTarget, "text_suspend_chr: invalid chrs type");
    return Variant();
  }
  texts(world).set_suspend_chrs(*slot, chars.text());
  return Variant();
}

Result<Variant> text_suspend_chr(World& world, SyscallArgs args) { return suspend_chr(world, args, 1); }
Result<Variant> text_hyphenation(World& world, SyscallArgs args) { return suspend_chr(world, args, 2); }

Result<Variant> text_out_size(World& world, SyscallArgs args) {
  if (args.size() == 2) {
    const auto slot = short_id(args);
    // The short form allows an outline up to 8, the long form up to 12. TextOutSize(0, 10) is
    // therefore ignored, while TextOutSize(0, 10, 2) sets 10 and a ruby outline of 2.
    if (slot) set_invalidating(world, *slot, item(world, *slot).outline, syscall_arg(args, 1), 0, 8);
    return Variant();
  }
  const auto slot = long_id(args, "text_out_size");
  if (!slot) return Variant();
  set_invalidating(world, *slot, item(world, *slot).outline, syscall_arg(args, 1), 0, 12);
  set_invalidating(world, *slot, item(world, *slot).ruby_outline, syscall_arg(args, 2), 0, 8);
  return Variant();
}

Result<Variant> text_pause(World& world, SyscallArgs args) {
  const auto slot = long_id(args, "text_pause");
  if (!slot) return Variant();
  const Variant& value = syscall_arg(args, 1);
  // A Nil or missing value turns the call into a query that answers 1 or 0. Setting the state
  // answers Nil.
  if (value.is_nil()) return Variant::from_int(item(world, *slot).suspended ? 1 : 0);
  if (auto v = int_in(value, 0, 1)) item(world, *slot).suspended = *v == 1;
  return Variant();
}

Result<Variant> text_pos(World& world, SyscallArgs args) {
  const auto slot = long_id(args, "text_pos");
  if (!slot) return Variant();
  // There is no range check here: an Int of any size is taken and its low 16 bits are stored, so
  // 70000 becomes 4464 and -1 becomes 65535. An argument that is not an Int keeps that coordinate.
  for (auto [index, field] : {std::pair{1, &TextItem::pos_x}, std::pair{2, &TextItem::pos_y}}) {
    const Variant& v = syscall_arg(args, static_cast<std::size_t>(index));
    if (!v.is_int()) continue;
    item(world, *slot).*field = static_cast<std::uint16_t>(v.as_int());
    texts(world).invalidate_raster(*slot);
  }
  return Variant();
}

Result<Variant> text_shadow_dist(World& world, SyscallArgs args) {
  const auto slot = long_id(args, "text_shadow_dist");
  if (!slot) return Variant();
  const Variant& v = syscall_arg(args, 1);
  // Clamps where the other setters refuse: 20 becomes 12 and -3 becomes 0. A missing argument or
  // one of another kind also sets 0, so the raster is invalidated on every call with a valid slot.
  item(world, *slot).shadow = static_cast<std::uint8_t>(v.is_int() ? std::clamp(v.as_int(), 0, 12) : 0);
  texts(world).invalidate_raster(*slot);
  return Variant();
}

Result<Variant> text_size(World& world, SyscallArgs args) {
  if (args.size() == 2) {
    const auto slot = short_id(args);
    // The lower limit differs between the forms. TextSize(0, 10) sets size 10, but in TextSize(0,
    // 10, 16) the 10 is below the long form's 12, so the size stays and only the ruby size
    // changes.
    if (slot) set_invalidating(world, *slot, item(world, *slot).size, syscall_arg(args, 1), 8, 64);
    return Variant();
  }
  const auto slot = long_id(args, "text_size");
  if (!slot) return Variant();
  set_invalidating(world, *slot, item(world, *slot).size, syscall_arg(args, 1), 12, 64);
  set_invalidating(world, *slot, item(world, *slot).ruby_size, syscall_arg(args, 2), 8, 32);
  return Variant();
}

Result<Variant> text_skip(World& world, SyscallArgs args) {
  const auto slot = long_id(args, "text_skip");
  if (!slot) return Variant();
  if (auto v = int_in(syscall_arg(args, 1), 0, 3))
    item(world, *slot).skip_mode = static_cast<std::uint8_t>(*v);
  return Variant();
}

Result<Variant> text_space(World& world, SyscallArgs args) {
  const auto slot = long_id(args, "text_space");
  if (!slot) return Variant();
  // Each spacing is checked and applied separately, and the raster is invalidated once for each
  // accepted value.
  set_invalidating(world, *slot, item(world, *slot).line_space, syscall_arg(args, 1), -32, 32);
  set_invalidating(world, *slot, item(world, *slot).char_space, syscall_arg(args, 2), -32, 32);
  return Variant();
}

Result<Variant> text_speed(World& world, SyscallArgs args) {
  const auto slot = long_id(args, "text_speed");
  if (!slot) return Variant();
  // -1 is accepted and passed on as it is. The value goes through set_speed, not straight into a
  // field, so keep that call when changing the limits.
  if (auto v = int_in(syscall_arg(args, 1), -1, 300000)) texts(world).set_speed(*slot, *v);
  return Variant();
}

// [SECTION] Printing

Variant mark_read(World& world, const Variant& text) {
  // The read state is kept by the text's offset in the script, which only a constant string has.
  // Text of any other kind, or an offset beyond the limit, answers Nil and records nothing.
  if (text.kind() != VariantKind::ConstString || text.const_offset() > TextManager::kMaxReadOffset)
    return Variant();
  return Variant::from_bool(texts(world).test_and_set_read(text.const_offset()));
}

Result<Variant> text_print(World& world, SyscallArgs args) {
  const auto slot = long_id(args, "text_print");
  if (!slot) return Variant();
  const Variant& text = syscall_arg(args, 1);
  if (!text.is_text()) {
    VELK_ERROR_REPEATED(kTarget, "text_print: invalid content type");
    return Variant();
  }
  // The limit counts bytes, not characters, and a text of exactly the limit is already refused.
  // The check comes before prepare_print, so a refused text leaves the slot's content as it was.
  if (text.text().size() >= kMaxPrintedTextBytes) {
    VELK_ERROR_REPEATED(kTarget, "text_print: content length >= 512 is not supported");
    return Variant();
  }
  // The order matters: the slot takes the text, the legacy store gets its copy of the same text,
  // and the forced sync then draws it. The wait is decided last, on the slot as those steps left
  // it.
  texts(world).prepare_print(*slot, text.text());
  legacy_text_data_set(text.text(), *slot);
  sync(world, *slot, true);
  TextItem& s = item(world, *slot);
  // The decision rests on the slot, the script's volatile integer 0 and whether the frame is being
  // skipped. When it is false the script runs on without a pause.
  if (print_waits(s, Globals::instance().get_volatile_int(0), frame_skips(world))) {
    // Notes which thread is held by this slot before its suspension is queued, so that the slot
    // and the event name the same thread.
    s.waiting_thread = world.current_thread_id;
    s.wait_pending = true;
    // Suspend names the printing thread and goes in ahead of HostBreak. Both are only queued, so
    // the handler still goes on to its return value below.
    world.thread_events.push_back(ThreadEvent{ThreadEventKind::Suspend, world.current_thread_id, 0});
    world.thread_events.push_back(ThreadEvent{ThreadEventKind::HostBreak, 0, 0});
  }
  // Reached whether or not the print waits. Texts refused above return earlier and so are not
  // recorded as read.
  return mark_read(world, text);
}

Result<Variant> text_reprint(World& world, SyscallArgs) {
  // Goes through all slots without forcing them and ignores any arguments.
  for (std::size_t slot = 0; slot < kTextSlotCount; ++slot) sync(world, slot, false);
  return Variant();
}

// Asks through the same mark_read as TextPrint but prints nothing; a missing argument reads as Nil
// and answers Nil.
Result<Variant> text_test(World& world, SyscallArgs args) { return mark_read(world, syscall_arg(args, 0)); }

// [SECTION] Fonts

Result<Variant> text_font_count(World& world, SyscallArgs) {
  return Variant::from_int(world.font_registry.custom_count());
}

Result<Variant> text_font_get(World& world, SyscallArgs) {
  return Variant::from_int(world.font_registry.current_font_id);
}

Result<Variant> text_font_name(World& world, SyscallArgs args) {
  const Variant& id = syscall_arg(args, 0);
  if (!id.is_int()) {
    VELK_ERROR_REPEATED(kTarget, "text_font_name: invalid id type");
    return Variant();
  }
  // Any Int goes to the registry without valid_font_id, and an id with no name answers Nil without
  // a message.
  auto name = world.font_registry.font_name_by_id(id.as_int());
  return name ? Variant::string(std::move(*name)) : Variant();
}

Result<Variant> text_font_set(World& world, SyscallArgs args) {
  const Variant& id = syscall_arg(args, 0);
  if (!id.is_int()) {
    VELK_ERROR_REPEATED(kTarget, "text_set_font: invalid id type");
    return Variant();
  }
  // An id out of range is ignored silently; only a wrong kind is logged.
  if (!valid_font_id(world, id)) return Variant();
  FontRegistry& fonts = world.font_registry;
  // The id and the name are changed together, and only when the registry has a name for the id.
  // Otherwise the earlier font stays current and the pair never disagrees.
  if (auto name = fonts.font_name_by_id(id.as_int())) {
    fonts.current_font_id = id.as_int();
    fonts.current_font_name = std::move(*name);
  }
  return Variant();
}

}  // namespace

// Connects the script names with the handlers above. The short and long forms share one entry,
// since each handler picks the form from its argument count.
void register_text_syscalls(SyscallRegistry& registry) {
  registry.add("TextBuff", text_buff);
  registry.add("TextClear", text_clear);
  registry.add("TextColor", text_color);
  registry.add("TextFont", text_font);
  registry.add("TextFontCount", text_font_count);
  registry.add("TextFontGet", text_font_get);
  registry.add("TextFontName", text_font_name);
  registry.add("TextFontSet", text_font_set);
  registry.add("TextFormat", text_format);
  registry.add("TextFunction", text_function);
  registry.add("TextHyphenation", text_hyphenation);
  registry.add("TextOutSize", text_out_size);
  registry.add("TextPause", text_pause);
  registry.add("TextPos", text_pos);
  registry.add("TextPrint", text_print);
  registry.add("TextReprint", text_reprint);
  // A second name for TextReprint's handler, and the one entry here that goes through add_late.
  registry.add_late("TextRepaint", text_reprint);
  registry.add("TextShadowDist", text_shadow_dist);
  registry.add("TextSize", text_size);
  registry.add("TextSkip", text_skip);
  registry.add("TextSpace", text_space);
  registry.add("TextSpeed", text_speed);
  registry.add("TextSuspendChr", text_suspend_chr);
  registry.add("TextTest", text_test);
}

}  // namespace velk
