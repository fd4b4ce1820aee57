#include "image/exclude.h"

#include <algorithm>
#include <unordered_map>

#include "common/pack_error.h"
#include "common/text.h"
#include "image/upcase.h"

namespace pack {

namespace {

using Pattern = Exclusions::Pattern;
using Component = Exclusions::Component;
using Token = Exclusions::Token;
using CharSet = Exclusions::CharSet;

char32_t fold(char32_t c) { return c < 0x10000 ? upcase_unit(static_cast<char16_t>(c)) : c; }

// Every character that Windows takes for the same as an upper-case one: a set matches a
// character when it holds any character of the same case class.
const std::vector<char32_t>& same_case_class(char32_t upper) {
  static const std::unordered_map<char32_t, std::vector<char32_t>> lower = [] {
    std::unordered_map<char32_t, std::vector<char32_t>> made;
    for (char32_t c = 0; c < 0x10000; ++c) {
      char32_t u = fold(c);
      if (u != c) made[u].push_back(c);
    }
    return made;
  }();
  static const std::vector<char32_t> none;
  auto found = lower.find(upper);
  return found == lower.end() ? none : found->second;
}

bool set_holds(const CharSet& set, char32_t c) {
  auto in = [&](char32_t x) {
    return std::any_of(set.ranges.begin(), set.ranges.end(),
                       [&](const Exclusions::CharRange& r) { return r.low <= x && x <= r.high; });
  };
  char32_t upper = fold(c);
  bool held = in(c) || in(upper);
  for (char32_t other : same_case_class(upper)) held = held || in(other);
  return held != set.negated;
}

bool token_matches(const Pattern& pattern, const Token& token, char32_t c) {
  switch (token.kind) {
    case Token::literal:
      return fold(token.character) == fold(c);
    case Token::one:
      return true;
    case Token::set:
      return set_holds(pattern.sets[token.set_index], c);
    case Token::star:
      break;
  }
  return false;
}

// One component against one name component; a star backtracks only to the last star seen,
// which is enough when stars cannot cross a separator.
bool component_matches(const Pattern& pattern, const Component& component,
                       const std::u32string& text) {
  const std::vector<Token>& tokens = component.tokens;
  size_t p = 0, t = 0, star = SIZE_MAX, resume = 0;
  while (t < text.size()) {
    if (p < tokens.size() && tokens[p].kind == Token::star) {
      star = p++;
      resume = t;
    } else if (p < tokens.size() && token_matches(pattern, tokens[p], text[t])) {
      ++p;
      ++t;
    } else if (star != SIZE_MAX) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < tokens.size() && tokens[p].kind == Token::star) ++p;
  return p == tokens.size();
}

// Whether the pattern matches the name's first `n` components.
bool pattern_matches(const Pattern& pattern, const std::vector<std::u32string>& name, size_t n) {
  if (!pattern.anchored) return component_matches(pattern, pattern.components[0], name[n - 1]);
  // reach[j]: the components so far match the name's first j.
  std::vector<bool> reach(n + 1, false), next(n + 1);
  reach[0] = true;
  const size_t count = pattern.components.size();
  for (size_t i = 0; i < count; ++i) {
    const Component& component = pattern.components[i];
    std::fill(next.begin(), next.end(), false);
    if (component.any_depth) {
      // "**" last stands for what is inside: at least one more component.
      size_t least = i + 1 == count ? 1 : 0;
      auto first = std::find(reach.begin(), reach.end(), true);
      if (first != reach.end()) {
        size_t from = static_cast<size_t>(first - reach.begin()) + least;
        for (size_t j = from; j <= n; ++j) next[j] = true;
      }
    } else {
      for (size_t j = 0; j < n; ++j) {
        if (reach[j] && component_matches(pattern, component, name[j])) next[j + 1] = true;
      }
    }
    reach.swap(next);
  }
  return reach[n];
}

std::u32string code_points(const std::u16string& units) {
  std::u32string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t unit = units[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      out.push_back(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                    (units[i + 1] - 0xDC00));
      ++i;
    } else {
      out.push_back(unit);
    }
  }
  return out;
}

// Characters a backslash may make literal: those a pattern gives a meaning to and that
// Windows names may hold. Before any other character a backslash is far more likely meant
// as a folder separator than as an escape, so it is refused rather than read either way.
bool escapable(char32_t c, bool in_set) {
  const std::u32string outside = U"[]!# ", inside = U"[]!^-";
  return (in_set ? inside : outside).find(c) != std::u32string::npos;
}

class PatternParser {
 public:
  PatternParser(const std::string& text, const std::u32string& points)
      : text_(text), points_(points) {}

  [[noreturn]] void refuse(const std::string& why) const {
    throw PackError("the exclude pattern " + in_quotes(text_) + " " + why);
  }

  // The tokens of points_[from, to), one component.
  Component component(Pattern* pattern, size_t from, size_t to) const {
    Component made;
    bool only_stars = to - from >= 2;
    for (size_t i = from; i < to; ++i) only_stars = only_stars && points_[i] == U'*';
    if (only_stars && pattern->anchored) {
      made.any_depth = true;
      return made;
    }
    for (size_t i = from; i < to; ++i) {
      char32_t c = points_[i];
      if (c == U'\\') {
        char32_t next = points_[++i];  // a lone one at the end is refused before
        if (!escapable(next, false)) refuse_escape(next);
        made.tokens.push_back({Token::literal, next, 0});
      } else if (c == U'*') {
        if (made.tokens.empty() || made.tokens.back().kind != Token::star) {
          made.tokens.push_back({Token::star, 0, 0});
        }
      } else if (c == U'?') {
        made.tokens.push_back({Token::one, 0, 0});
      } else if (c == U'[') {
        pattern->sets.push_back(set(&i, to));
        made.tokens.push_back({Token::set, 0, pattern->sets.size() - 1});
      } else {
        made.tokens.push_back({Token::literal, c, 0});
      }
    }
    bool dots = !made.tokens.empty() && made.tokens.size() <= 2;
    for (const Token& token : made.tokens) {
      dots = dots && token.kind == Token::literal && token.character == U'.';
    }
    if (dots) refuse("has a '.' or '..' component");
    return made;
  }

  // The end of the set that starts at `at`, by the same rules as the component reader.
  size_t set_end(size_t at, size_t to) const {
    size_t i = at + 1;
    if (i < to && (points_[i] == U'!' || points_[i] == U'^')) ++i;
    bool first = true;
    for (; i < to; ++i, first = false) {
      if (points_[i] == U'\\') {
        ++i;
      } else if (points_[i] == U']' && !first) {
        return i;
      }
    }
    return SIZE_MAX;
  }

 private:
  [[noreturn]] void refuse_escape(char32_t c) const {
    std::u16string unit;
    if (c < 0x10000) unit.push_back(static_cast<char16_t>(c));
    refuse("has a '\\' before " + in_quotes(utf16_to_utf8(unit)) +
           ": a backslash makes only '[', ']', '!', '#' and a space literal, as in an ignore "
           "file; separate folders with '/'");
  }

  // A set from the '[' at *at to its ']', where *at is left.
  CharSet set(size_t* at, size_t to) const {
    CharSet made;
    size_t i = *at + 1;
    if (points_[i] == U'!' || points_[i] == U'^') {
      made.negated = true;
      ++i;
    }
    bool have_previous = false;
    char32_t previous = 0;
    for (bool first = true; first || points_[i] != U']'; first = false, ++i) {
      char32_t c = points_[i];
      if (c == U'\\') {
        c = points_[++i];
        if (!escapable(c, true)) refuse_escape(c);
      } else if (c == U'-' && have_previous && i + 1 < to && points_[i + 1] != U']') {
        char32_t high = points_[++i];
        if (high == U'\\') {
          high = points_[++i];
          if (!escapable(high, true)) refuse_escape(high);
        }
        if (high < previous) refuse("has a range whose end comes before its start");
        made.ranges.back().high = high;
        have_previous = false;
        continue;
      }
      made.ranges.push_back({c, c});
      have_previous = true;
      previous = c;
    }
    *at = i;
    return made;
  }

  const std::string& text_;
  const std::u32string& points_;
};

}  // namespace

void Exclusions::add(const std::string& text) {
  auto refuse = [&](const std::string& why) {
    throw PackError("the exclude pattern " + in_quotes(text) + " " + why);
  };
  if (text.empty()) refuse("is empty");
  std::u16string units;
  try {
    units = utf8_to_utf16(text);
  } catch (const PackError&) {
    refuse("is not valid UTF-8");
  }
  std::u32string points = code_points(units);
  for (char32_t c : points) {
    if (c < 0x20 || c == 0x7F) refuse("holds a control character, which no Windows name holds");
  }
  if (points.find(U"[:") != std::u32string::npos) {
    refuse(
        "names a class of characters such as [:alpha:], which is not supported: list the "
        "characters, as in [a-z]");
  }
  if (points.find(U':') != std::u32string::npos) refuse("holds a ':', which no name holds");
  if (points[0] == U'#') {
    refuse(
        "starts with '#', which makes a line of an ignore file a comment; write '\\#' for a "
        "name that starts with '#'");
  }
  // Trailing spaces go, unless a backslash keeps them; escapes are read from the left.
  size_t kept = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    bool escaped = points[i] == U'\\';
    if (escaped && ++i == points.size()) {
      refuse("ends with a lone '\\', which an ignore file never matches");
    }
    if (escaped || points[i] != U' ') kept = i + 1;
  }
  points.resize(kept);
  if (points.empty()) refuse("is blank");

  Pattern made;
  made.text = text;
  size_t start = 0, end = points.size();
  if (points[0] == U'!') {
    made.negated = true;
    start = 1;
  }
  if (start < end && points[start] == U'/') {
    made.anchored = true;
    ++start;
  }
  if (end > start && points[end - 1] == U'/') {
    made.folders_only = true;
    --end;
  }
  if (start >= end) refuse("names no file or folder");

  // Components end at separators outside sets and escapes.
  PatternParser parser(text, points);
  std::vector<std::pair<size_t, size_t>> spans;
  size_t from = start;
  for (size_t i = start; i < end; ++i) {
    if (points[i] == U'\\') {
      ++i;
    } else if (points[i] == U'[') {
      size_t close = parser.set_end(i, end);
      if (close == SIZE_MAX) {
        refuse("has a '[' without its ']' (write '\\[' for the character itself)");
      }
      for (size_t k = i; k < close; ++k) {
        if (points[k] == U'/') refuse("has a '/' inside [...], where it matches nothing");
      }
      i = close;
    } else if (points[i] == U'/') {
      spans.emplace_back(from, i);
      from = i + 1;
    }
  }
  spans.emplace_back(from, end);
  made.anchored = made.anchored || spans.size() > 1;
  for (const auto& [first, last] : spans) {
    if (first == last) refuse("has an empty component");
    made.components.push_back(parser.component(&made, first, last));
  }
  patterns_.push_back(std::move(made));
}

const std::string* Exclusions::excluding(const std::string& stored_name) const {
  if (patterns_.empty()) return nullptr;
  std::u16string units;
  try {
    units = utf8_to_utf16(stored_name);
  } catch (const PackError&) {
    for (unsigned char c : stored_name) units.push_back(c);
  }
  std::vector<std::u32string> name;
  size_t start = 0;
  for (;;) {
    size_t end = units.find(u'\\', start);
    name.push_back(
        code_points(units.substr(start, end == std::u16string::npos ? end : end - start)));
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  // Folders from the top, then the file: the last pattern that matches each decides, and
  // nothing below a folder left out comes back.
  for (size_t n = 1; n <= name.size(); ++n) {
    bool folder = n < name.size();
    for (auto pattern = patterns_.rbegin(); pattern != patterns_.rend(); ++pattern) {
      if (pattern->folders_only && !folder) continue;
      if (!pattern_matches(*pattern, name, n)) continue;
      if (!pattern->negated) return &pattern->text;
      break;
    }
  }
  return nullptr;
}

namespace {

// UTF-16 text of either byte order, to UTF-8; throws at an unpaired surrogate.
std::string from_utf16(const std::string& bytes, size_t start, bool big_endian) {
  if ((bytes.size() - start) % 2 != 0) {
    throw PackError("the exclude file looks like UTF-16 but has an odd number of bytes");
  }
  std::u16string units;
  for (size_t i = start; i < bytes.size(); i += 2) {
    auto hi = static_cast<unsigned char>(bytes[i + (big_endian ? 0 : 1)]);
    auto lo = static_cast<unsigned char>(bytes[i + (big_endian ? 1 : 0)]);
    units.push_back(static_cast<char16_t>(hi << 8 | lo));
  }
  bool valid = true;
  std::string text = utf16_to_utf8(units, &valid);
  if (!valid) {
    throw PackError(std::string("the exclude file is UTF-16 (") + (big_endian ? "big" : "little") +
                    "-endian) but holds an unpaired surrogate, which is no character");
  }
  return text;
}

bool valid_utf8(const std::string& line) {
  try {
    utf8_to_utf16(line);
    return true;
  } catch (const PackError&) {
    return false;
  }
}

}  // namespace

std::vector<std::string> exclude_file_patterns(const std::string& bytes) {
  std::string text;
  auto starts = [&](const char* mark) { return bytes.compare(0, 2, mark, 2) == 0; };
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text = bytes.substr(3);
  } else if (starts("\xFF\xFE")) {
    text = from_utf16(bytes, 2, false);
  } else if (starts("\xFE\xFF")) {
    text = from_utf16(bytes, 2, true);
  } else if (bytes.find('\0') != std::string::npos) {
    // No pattern holds a NUL: text with them is UTF-16 without a mark, and the side the
    // zero bytes of its ASCII characters stand on gives the byte order.
    size_t even = 0, odd = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\0') ++(i % 2 == 0 ? even : odd);
    }
    text = from_utf16(bytes, 0, even > odd);
  } else {
    text = bytes;
  }
  std::vector<std::string> patterns;
  size_t start = 0, line_number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('\0') != std::string::npos) {
      throw PackError("the exclude file holds a NUL character on line " +
                      std::to_string(line_number) + ": it is not a text file of patterns");
    }
    if (!valid_utf8(line)) {
      throw PackError("line " + std::to_string(line_number) +
                      " of the exclude file is neither UTF-8 nor UTF-16 text");
    }
    if (line.empty() || line[0] == '#') continue;
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    patterns.push_back(line);
  }
  return patterns;
}

}  // namespace pack
