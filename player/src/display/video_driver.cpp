/*
 * Judges whether SDL's chosen video driver can show the game, and words the one-line errors and
 * waiting lines for displays that cannot be used. Both check_video_driver and no_driver_error
 * collect one DisplayProbe per usable display through displays_answers, which asks a display only
 * when its answer was not handed in. The headline builder then turns those probes into what
 * happened plus advice. The order of the probes, X before Wayland, carries through to the text.
 * Hint parsing is shared, so the may_use checks read SDL_VIDEODRIVER alike. Nothing is kept
 * between calls, but asking a display can block for up to kProbeWait.
 */
#include "display/video_driver.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/logger.hpp"
#include "utils/printable.hpp"

namespace velk {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// SDL reads the hint as a comma-separated list of driver names in any letter case.
bool names_driver(std::string_view asked, std::string_view driver) {
  // For "wayland,X11" and driver "x11", the first pass compares "wayland" and drops 8 characters,
  // the second compares the remaining "X11" and matches. Blanks are not trimmed, so they count as
  // part of a name.
  while (!asked.empty()) {
    const std::size_t comma = asked.find(',');
    if (same_name(asked.substr(0, comma), driver)) return true;
    // Without this break the last name would loop for ever: npos + 1 wraps to 0, and nothing would
    // be removed from the text.
    if (comma == std::string_view::npos) break;
    asked.remove_prefix(comma + 1);
  }
  return false;
}

// Keeps an unset variable (unset) apart from one set to nothing (""), which the log would
// otherwise show alike.
std::string shown(const char* variable) {
  return variable == nullptr ? std::string("unset") : fmt::format("\"{}\"", printable_text(variable));
}

// An empty variable counts as naming no display, the same as an unset one.
bool named(const char* variable) { return variable != nullptr && *variable != '\0'; }

// The X server's words for a client it does not let in.
bool not_authorised(std::string_view reason) {
  // The search minds letter case, so "uthori" leaves out the first letter to match both
  // "Authorization" and "authorization". One fragment found is enough.
  for (std::string_view word : {"uthori", "protocol specified", "MAGIC-COOKIE", "Invalid", "denied"}) {
    if (reason.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// Rounds down to whole seconds: 3000 ms gives 3, and so does 3999 ms.
long long seconds(std::chrono::milliseconds wait) {
  return std::chrono::duration_cast<std::chrono::seconds>(wait).count();
}

std::string display_name(const DisplayProbe& probe) {
  return fmt::format("the {} display {}", probe.wayland ? "Wayland" : "X", printable_text(probe.name));
}

// What happened at one display.
std::string what_happened(const DisplayProbe& probe) {
  // The name is made printable here, while the reason goes in as it is because DisplayProbe
  // already holds it printable.
  switch (probe.answer) {
    case DisplayAnswer::NoServer:
      return fmt::format("no server answers at {} ({})", display_name(probe), probe.reason);
    case DisplayAnswer::Silent:
      // A probe that recorded no wait has 0 in `waited`; kProbeWait stands in, so the text says 3
      // s and not 0 s.
      return fmt::format("{} took the connection but gave no answer in {} s", display_name(probe),
                         seconds(probe.waited.count() > 0 ? probe.waited : kProbeWait));
    case DisplayAnswer::ConnectUnanswered:
      return fmt::format("{} has not answered the connection in {} s", display_name(probe),
                         seconds(probe.waited.count() > 0 ? probe.waited : kProbeWait));
    case DisplayAnswer::Refused:
      return fmt::format("{} refused the connection: \"{}\"", display_name(probe), probe.reason);
    case DisplayAnswer::Answers:
      return fmt::format("{} answers, yet SDL could not open it", display_name(probe));
    case DisplayAnswer::Unknown:
      break;
  }
  // Reached for Unknown only, whose reason may be empty; the shorter form then avoids a dangling
  // colon.
  if (!probe.reason.empty())
    return fmt::format("SDL could not open {}: {}", display_name(probe), probe.reason);
  return fmt::format("SDL could not open {}", display_name(probe));
}

enum class Advice { ServerRunning, Cookie, ServerSaid, None };

// Picks the advice by kind, not by text, so that no_display_headline can compare two displays and
// word shared advice once, in the plural.
Advice advice_for(const DisplayProbe& probe) {
  switch (probe.answer) {
    case DisplayAnswer::NoServer:
    case DisplayAnswer::Silent:
    case DisplayAnswer::ConnectUnanswered:
      return Advice::ServerRunning;
    case DisplayAnswer::Refused:
      return not_authorised(probe.reason) ? Advice::Cookie : Advice::ServerSaid;
    // Answers and Unknown give no hint of a cause, so they get no advice.
    default:
      return Advice::None;
  }
}

// What to do, for one display (`one`) or for both displays alike.
std::string advice_text(Advice advice, bool one) {
  switch (advice) {
    case Advice::ServerRunning:
      return one ? "is its server running?" : "are their servers running?";
    case Advice::Cookie:
      return one ? "velk may not use it without its cookie: run velk as the user who started that display, "
                   "or point XAUTHORITY at the display's cookie file"
                 : "velk may not use them without their cookies: run velk as the user who started those "
                   "displays, or point XAUTHORITY at their cookie file";
    case Advice::ServerSaid:
      return one ? "its server said why" : "their servers said why";
    case Advice::None:
      break;
  }
  return {};
}

// The first line of the error: with no display named, name one; with
// displays named, what their servers said (a display that runs but refuses
// velk is told apart from one that does not run), and what to do. play.sh
// helps only with the bundled demo.
constexpr std::string_view kPlaySh = " (scripts/play.sh plays velk's bundled demo without a display)";

// Takes no, one or two probes: beyond one, exactly the first two are described.
std::string no_display_headline(std::span<const DisplayProbe> probes) {
  if (probes.empty())
    return "no display: set DISPLAY, or run scripts/play.sh for a headless run with frames and sound "
           "recorded";
  std::string text = "no display: ";
  if (probes.size() == 1) {
    text += what_happened(probes[0]);
    const std::string advice = advice_text(advice_for(probes[0]), true);
    if (!advice.empty()) text += "; " + advice;
    return text + std::string(kPlaySh);
  }
  text += fmt::format("neither display can be used: {}; and {}", what_happened(probes[0]),
                      what_happened(probes[1]));
  const Advice first = advice_for(probes[0]), second = advice_for(probes[1]);
  // Shared advice becomes a sentence of its own: two displays without a server end in ". Are their
  // servers running?". The empty check must come before advice[0] is read.
  if (first == second) {
    const std::string advice = advice_text(first, false);
    if (!advice.empty()) text += ". " + std::string(1, char(std::toupper(advice[0]))) + advice.substr(1);
  } else {
    // Differing advice is tied to each display by name, as in ". For :0, velk may not use it
    // without its cookie...; for wayland-0, is its server running?". A display without advice is
    // skipped and leaves the flag set, so the next one still opens the sentence.
    bool first_advice = true;
    for (const DisplayProbe& probe : probes) {
      const std::string advice = advice_text(advice_for(probe), true);
      if (advice.empty()) continue;
      text += fmt::format("{} {}, {}", first_advice ? ". For" : "; for", printable_text(probe.name), advice);
      first_advice = false;
    }
  }
  return text + std::string(kPlaySh);
}

}  // namespace

// The empty test is needed because names_driver finds nothing in an empty hint, whereas an unset
// hint leaves SDL free to try any driver.
bool may_use_x11(std::string_view asked) { return asked.empty() || names_driver(asked, "x11"); }

bool may_use_wayland(std::string_view asked) { return asked.empty() || names_driver(asked, "wayland"); }

std::optional<std::string> drivers_without_x11(std::string_view asked, const char* display,
                                               std::span<const std::string> drivers) {
  // SDL's choice is left alone when DISPLAY is unset or empty, when the hint already rules X11
  // out, or when DISPLAY parses. The parse comes last, as it matters only if the other two leave
  // X11 in play.
  if (!named(display) || !may_use_x11(asked) || parse_x_display(display)) return std::nullopt;
  std::string list;
  // Puts a comma only before a name that follows a kept one, so dropping x11 leaves no stray
  // comma: "x11,wayland" gives "wayland", and "x11" alone gives an empty text.
  const auto add = [&](std::string_view driver) {
    if (same_name(driver, "x11")) return;
    if (!list.empty()) list += ',';
    list += driver;
  };
  if (asked.empty()) {
    for (const std::string& driver : drivers) add(driver);
    return list;
  }
  while (!asked.empty()) {
    const std::size_t comma = asked.find(',');
    add(asked.substr(0, comma));
    if (comma == std::string_view::npos) break;
    asked.remove_prefix(comma + 1);
  }
  return list;
}

// `connected` separates a connection still pending from a server that took it and stays quiet,
// since the likely causes differ. With the present constants the line reports 3 s waited and a
// limit of 20 s.
std::string waiting_for_display_line(std::string_view display, bool wayland, bool connected) {
  const char* kind = wayland ? "Wayland" : "X";
  if (!connected)
    return fmt::format(
        "velk waits for the {} display {}: it has not answered the connection in {} s (a host or a server "
        "slow to take it, or a firewall that drops it); velk gives up after {} s",
        kind, printable_text(display), seconds(kProbeWait), seconds(kDisplayWait));
  return fmt::format(
      "velk waits for the {} display {}: it took the connection but has not answered in {} s (a busy {}, or "
      "a program holding it); velk gives up after {} s",
      kind, printable_text(display), seconds(kProbeWait), wayland ? "compositor" : "server",
      seconds(kDisplayWait));
}

std::string stalled_display_line(const DisplayProbe& probe, std::string_view xauthority,
                                 const std::optional<std::string>& xauthority_kind) {
  // A stalled server outranks the cookie file: the file is blamed only when the probe did not
  // itself time out and the file has a kind that blocks. With no kind, the ordinary headline for
  // one display is used.
  if (probe.answer == DisplayAnswer::Silent || probe.answer == DisplayAnswer::ConnectUnanswered ||
      !xauthority_kind) {
    const DisplayProbe probes[] = {probe};
    return no_display_headline(probes);
  }
  return fmt::format(
      "no display: the X display {} kept velk waiting: X reads the display's cookie from {}, which is {}, "
      "not a file of cookies; point XAUTHORITY at the display's cookie file{}",
      printable_text(probe.name), printable_text(xauthority), *xauthority_kind, kPlaySh);
}

Error no_display_error(std::string_view chosen, const char* display, const char* wayland_display,
                       std::span<const DisplayProbe> probes) {
  // The user is told what each display said and what to do, in one line. How
  // SDL came to its driver is for whoever reads the log closely.
  VELK_DEBUG(
      "velk::display",
      "SDL found no display it could open (DISPLAY {}, WAYLAND_DISPLAY {}) and fell back to its \"{}\" "
      "driver, which shows nothing",
      shown(display), shown(wayland_display), printable_text(chosen));
  return Error(no_display_headline(probes), ErrorKind::Unsupported);
}

namespace {

// What the displays named (those SDL may use, given `asked`) said.
std::vector<DisplayProbe> displays_answers(std::string_view asked, const char* display,
                                           const char* wayland_display, const DisplayProbe* x_answer,
                                           const DisplayProbe* wayland_answer) {
  std::vector<DisplayProbe> probes;
  // X goes in first, which fixes the order in the message. An answer already had is copied,
  // sparing the user a second wait of up to kProbeWait.
  if (named(display) && may_use_x11(asked))
    probes.push_back(x_answer != nullptr ? *x_answer
                                         : probe_x_display(display, default_xauthority(), kProbeWait));
  if (named(wayland_display) && may_use_wayland(asked))
    probes.push_back(
        wayland_answer != nullptr
            ? *wayland_answer
            : probe_wayland_display(wayland_display, std::getenv("XDG_RUNTIME_DIR"), kProbeWait));
  return probes;
}

}  // namespace

Result<void> check_video_driver(std::string_view chosen, std::string_view asked, const char* display,
                                const char* wayland_display, const DisplayProbe* x_answer,
                                const DisplayProbe* wayland_answer) {
  constexpr std::array<std::string_view, 2> kNoScreen = {"offscreen", "dummy"};
  bool shows_nothing = false;
  for (std::string_view name : kNoScreen) shows_nothing = shows_nothing || same_name(chosen, name);
  // With "offscreen" chosen, an empty hint goes on to the error, while a hint of "offscreen" or
  // "x11,offscreen" lets it pass, since the user named it.
  if (!shows_nothing || names_driver(asked, chosen)) return {};
  // The empty hint passed here makes both may_use checks true, so each named display is asked
  // about whatever `asked` holds.
  const std::vector<DisplayProbe> probes =
      displays_answers({}, display, wayland_display, x_answer, wayland_answer);
  return std::unexpected(no_display_error(chosen, display, wayland_display, probes));
}

Error no_driver_error(std::string_view asked, std::string_view sdl_error, const char* display,
                      const char* wayland_display, const DisplayProbe* x_answer,
                      const DisplayProbe* wayland_answer) {
  VELK_DEBUG("velk::display", "SDL started no video driver (SDL_VIDEODRIVER {}): {}",
             asked.empty() ? std::string("unset") : fmt::format("\"{}\"", printable_text(asked)),
             sdl_error.empty() ? std::string("none was left to try") : printable_text(sdl_error));
  // With such a hint displays_answers would return no probes, and the headline would tell the user
  // to set DISPLAY, which cannot help a driver that uses neither display.
  if (!may_use_x11(asked) && !may_use_wayland(asked))
    return Error(fmt::format("no display: SDL_VIDEODRIVER asks for \"{}\", which SDL could not start ({}){}",
                             printable_text(asked), printable_text(sdl_error), kPlaySh),
                 ErrorKind::Unsupported);
  // Here the real hint is passed on: with "x11" a set WAYLAND_DISPLAY is neither asked nor
  // mentioned, as SDL was not to try it.
  const std::vector<DisplayProbe> probes =
      displays_answers(asked, display, wayland_display, x_answer, wayland_answer);
  return Error(no_display_headline(probes), ErrorKind::Unsupported);
}

}  // namespace velk
