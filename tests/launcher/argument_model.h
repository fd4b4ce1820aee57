// A splitter written from the platform's documented rules for reading a command line, used as
// an independent judge of the quoting, and a source of random troublesome arguments.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "text/utf16.h"

using Text = std::basic_string<Utf16>;

inline bool is_separator(Utf16 unit) { return unit == U16(' ') || unit == U16('\t'); }

// Argument 0 is the program name: up to the next double quote when it starts with one (no
// escapes), otherwise up to the first space or tab. The rest:
// - spaces and tabs outside quotes separate arguments; a run of them counts once;
// - 2n backslashes and a double quote give n backslashes, and the quote opens or closes quoting;
// - 2n+1 backslashes and a double quote give n backslashes and a literal quote;
// - backslashes not followed by a double quote are literal;
// - inside quotes, two double quotes give one literal quote and end the quoting.
inline std::vector<Text> split_command_line(const Text& line) {
  std::vector<Text> arguments;
  size_t i = 0;
  Text first;
  if (i < line.size() && line[i] == U16('"')) {
    for (++i; i < line.size() && line[i] != U16('"'); ++i) first += line[i];
    if (i < line.size()) ++i;
  } else {
    for (; i < line.size() && !is_separator(line[i]); ++i) first += line[i];
  }
  arguments.push_back(first);
  while (i < line.size() && is_separator(line[i])) ++i;

  Text current;
  bool started = false;
  bool quoted = false;
  while (i < line.size()) {
    Utf16 unit = line[i];
    if (is_separator(unit) && !quoted) {
      if (started) arguments.push_back(current);
      current.clear();
      started = false;
      ++i;
      continue;
    }
    started = true;
    if (unit == U16('\\')) {
      size_t run = 0;
      while (i + run < line.size() && line[i + run] == U16('\\')) ++run;
      i += run;
      if (i < line.size() && line[i] == U16('"')) {
        current.append(run / 2, U16('\\'));
        if (run % 2 == 1) {
          current += U16('"');
          ++i;
        }
      } else {
        current.append(run, U16('\\'));
      }
    } else if (unit == U16('"')) {
      if (quoted && i + 1 < line.size() && line[i + 1] == U16('"')) {
        current += U16('"');
        quoted = false;
        i += 2;
      } else {
        quoted = !quoted;
        ++i;
      }
    } else {
      current += unit;
      ++i;
    }
  }
  if (started) arguments.push_back(current);
  return arguments;
}

// Command-line tails with what each splits into after argument 0 ("prog").
struct SplitExample {
  const Utf16* tail;
  std::vector<Text> arguments;
};

inline std::vector<SplitExample> documented_split_examples() {
  return {
      {U16("\"a b c\" d e"), {U16("a b c"), U16("d"), U16("e")}},
      {U16("\"ab\\\"c\" \"\\\\\" d"), {U16("ab\"c"), U16("\\"), U16("d")}},
      {U16("a\\\\\\b d\"e f\"g h"), {U16("a\\\\\\b"), U16("de fg"), U16("h")}},
      {U16("a\\\\\\\"b c d"), {U16("a\\\"b"), U16("c"), U16("d")}},
      {U16("a\\\\\\\\\"b c\" d e"), {U16("a\\\\b c"), U16("d"), U16("e")}},
      {U16("a\"b\"\" c d"), {U16("ab\""), U16("c"), U16("d")}},
      {U16("\"\" x \"\""), {U16(""), U16("x"), U16("")}},
      {U16("  a\t\tb  "), {U16("a"), U16("b")}},
      {U16("a\nb\vc\rd"), {U16("a\nb\vc\rd")}},
  };
}

// The units that quoting has to get right, backslashes weighted up, plus non-ASCII units
// (a surrogate pair's halves included, which may come out alone).
inline Utf16 random_unit(std::mt19937& random, bool allow_quote) {
  static const Utf16 units[] = {U16(' '),
                                U16('\t'),
                                U16('"'),
                                U16('\\'),
                                U16('\\'),
                                U16('\\'),
                                U16('a'),
                                U16('b'),
                                U16('\n'),
                                U16('\v'),
                                U16('\r'),
                                static_cast<Utf16>(0x00E9),
                                static_cast<Utf16>(0x4E2D),
                                static_cast<Utf16>(0xD83D),
                                static_cast<Utf16>(0xDE00)};
  for (;;) {
    Utf16 unit = units[random() % (sizeof units / sizeof units[0])];
    if (allow_quote || unit != U16('"')) return unit;
  }
}

inline Text random_argument(std::mt19937& random, size_t max_length) {
  Text argument;
  size_t length = random() % (max_length + 1);
  for (size_t i = 0; i < length; ++i) argument += random_unit(random, true);
  return argument;
}

// Argument 0 is read without escapes, so it is kept free of double quotes and does not end in
// a backslash, as a module path never does.
inline Text random_argument_zero(std::mt19937& random) {
  Text argument = U16("C:");
  size_t length = random() % 12;
  for (size_t i = 0; i < length; ++i) argument += random_unit(random, false);
  return argument + U16("p.exe");
}

inline std::vector<Text> random_arguments(std::mt19937& random) {
  std::vector<Text> arguments{random_argument_zero(random)};
  size_t count = random() % 8;
  for (size_t i = 0; i < count; ++i) arguments.push_back(random_argument(random, 10));
  return arguments;
}
