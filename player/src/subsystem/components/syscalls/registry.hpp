// The syscall registry: the process-wide map from syscall name to handler, and
// the dispatcher the interpreter's syscall instruction calls.
//
// Names are matched exactly (case-sensitive bytes). The registry is built once,
// on the first dispatch, in three phases that mirror the engine family's
// descriptor list:
//   1. every area registers its handlers (`add`), except a few that are kept
//      for the end (`add_late`);
//   2. every name of the descriptor list that is still missing gets an
//      `UnimplementedSyscall` placeholder;
//   3. the late handlers replace their placeholders.
// The finished registry holds 176 names, none of them a placeholder.
//
// Adding an area: write `register_<area>_syscalls(SyscallRegistry&)` in the
// area's file under components/syscalls/, declare it in areas.hpp, list it in
// kAreas (registry.cpp) and delete its names from pending_syscalls.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "script/variant.hpp"
#include "utils/error.hpp"

namespace velk {

class World;

using SyscallArgs = std::span<const Variant>;

// Argument `i`, or Nil when fewer were passed.
const Variant& syscall_arg(SyscallArgs args, std::size_t i);

// One syscall's behaviour. Handlers hold no state: everything they touch lives
// in the World or in process-wide objects. A handler that refuses an argument
// logs its own message, changes nothing and returns Nil.
class SyscallHandler {
 public:
  virtual ~SyscallHandler() = default;
  virtual Result<Variant> call(World& world, SyscallArgs args) const = 0;
};

using SyscallFn = Result<Variant> (*)(World& world, SyscallArgs args);

// A handler that is a plain function.
class FnSyscall final : public SyscallHandler {
 public:
  explicit FnSyscall(SyscallFn fn) : fn_(fn) {}
  Result<Variant> call(World& world, SyscallArgs args) const override { return fn_(world, args); }

 private:
  SyscallFn fn_;
};

// The placeholder: logs "Unimplemented syscall: {}" at warning level (target
// velk::subsystem::components::syscalls::utils) and returns Nil.
class UnimplementedSyscall final : public SyscallHandler {
 public:
  explicit UnimplementedSyscall(std::string name) : name_(std::move(name)) {}
  Result<Variant> call(World& world, SyscallArgs args) const override;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class SyscallRegistry {
 public:
  using HandlerPtr = std::shared_ptr<const SyscallHandler>;

  // Registers (or replaces) a handler. One handler may serve several names.
  void add(std::string_view name, HandlerPtr handler);
  void add(std::string_view name, SyscallFn fn) { add(name, std::make_shared<FnSyscall>(fn)); }
  // Registers a handler in the last phase, after the descriptor placeholders.
  void add_late(std::string_view name, HandlerPtr handler);
  void add_late(std::string_view name, SyscallFn fn) { add_late(name, std::make_shared<FnSyscall>(fn)); }

  // Whether `name` is registered or waits for the last phase.
  bool has_registration(std::string_view name) const;

  const SyscallHandler* find(std::string_view name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : it->second.get();
  }
  std::size_t size() const { return handlers_.size(); }
  std::vector<std::string> names() const;

  // Phases 2 and 3 of the build (see the top of this file).
  void add_descriptor_placeholders();
  void apply_late();

  // The process-wide registry, built on first use (thread-safe).
  static const SyscallRegistry& instance();

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, HandlerPtr, TextHash, std::equal_to<>> handlers_;
  std::vector<std::pair<std::string, HandlerPtr>> late_;
};

// The 149 names of the engine family's syscall descriptor list.
std::span<const std::string_view> syscall_descriptor_names();

// Builds the full registry (all areas, then placeholders, then late handlers).
SyscallRegistry build_syscall_registry();

// Calls the handler registered under `name`. An unknown name logs "Syscall {}
// not found" at error level (target velk::subsystem::world) and yields Nil.
Result<Variant> dispatch_syscall(World& world, std::string_view name, std::vector<Variant> args);

}  // namespace velk
