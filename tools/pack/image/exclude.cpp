/*
 * Turns glob patterns into lists of folded components and tests stored names against them.
 * Patterns pass through `add`, which normalises, checks and splits them; `excluding` folds and
 * splits each name the same way, so both sides compare code point by code point. Matching works on
 * two levels: `glob_matches` compares one component with one component, while `excluding` tracks
 * which prefixes of the name the pattern can cover. `exclude_file_patterns` only cuts text into
 * lines, leaving validation to `add`.
 */
#include "image/exclude.h"

#include <algorithm>

#include "common/pack_error.h"
#include "common/text.h"
#include "image/upcase.h"

namespace pack {

namespace {

// Characters as Windows compares them in names: upper-cased unit by unit, then joined into
// code points so that '?' takes a whole character.
std::u32string folded(const std::u16string& units) {
  std::u32string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t unit = upcase_unit(units[i]);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, one element for '?' to
      // take.
      out.push_back(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                    (units[i + 1] - 0xDC00));
      ++i;
    } else {
      out.push_back(unit);
    }
  }
  return out;
}

// Returns at least one part, even for empty text, and keeps empty parts so that `add` can refuse
// doubled separators.
std::vector<std::u32string> split(const std::u32string& text) {
  std::vector<std::u32string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(U'\\', start);
    parts.push_back(text.substr(start, end == std::u32string::npos ? end : end - start));
    if (end == std::u32string::npos) return parts;
    start = end + 1;
  }
}

// One component against one glob component; a star backtracks only to the last star seen.
bool glob_matches(const std::u32string& glob, const std::u32string& text) {
  size_t g = 0, t = 0, star = std::u32string::npos, resume = 0;
  while (t < text.size()) {
    if (g < glob.size() && (glob[g] == U'?' || glob[g] == text[t])) {
      ++g;
      ++t;
    } else if (g < glob.size() && glob[g] == U'*') {
      star = g++;
      resume = t;
    } else if (star != std::u32string::npos) {
      // The last star takes one more character and matching restarts after it: "*ab" on "aab"
      // fails at the second 'a', then succeeds with the star holding the first.
      g = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == U'*') ++g;
  return g == glob.size();
}

const std::u32string ANY_DEPTH = U"**";

}  // namespace

void Exclusions::add(const std::string& pattern) {
  auto refuse = [&](const std::string& why) {
    throw PackError("the exclude pattern " + in_quotes(pattern) + " " + why);
  };
  // Must come before `units.front()`, which needs a non-empty string.
  if (pattern.empty()) refuse("is empty");
  std::u16string units;
  try {
    units = utf8_to_utf16(pattern);
  } catch (const PackError&) {
    refuse("is not valid UTF-8");
  }
  std::replace(units.begin(), units.end(), u'/', u'\\');
  Pattern made;
  made.text = pattern;
  bool anchored = units.front() == u'\\';
  if (anchored) units.erase(0, 1);
  made.folders_only = !units.empty() && units.back() == u'\\';
  if (made.folders_only) units.pop_back();
  if (units.empty()) refuse("names no file or folder");
  anchored = anchored || units.find(u'\\') != std::u16string::npos;
  made.components = split(folded(units));
  for (std::u32string& component : made.components) {
    if (component.empty()) refuse("has an empty component");
    if (component == U"." || component == U"..") refuse("has a '.' or '..' component");
    if (component.find(U':') != std::u32string::npos) refuse("holds a ':', which no name holds");
    // Runs of stars inside a component mean what one star means.
    auto runs = std::unique(component.begin(), component.end(),
                            [](char32_t a, char32_t b) { return a == U'*' && b == U'*'; });
    // "***" shrinks to "*" and stays within one component; exactly "**" is spared because it spans
    // components.
    if (component != ANY_DEPTH) component.erase(runs, component.end());
  }
  if (!anchored) made.components.insert(made.components.begin(), ANY_DEPTH);
  patterns_.push_back(std::move(made));
}

// The pointer refers into `patterns_`, so a later `add` may invalidate it.
const std::string* Exclusions::excluding(const std::string& stored_name) const {
  if (patterns_.empty()) return nullptr;
  std::u16string units;
  try {
    units = utf8_to_utf16(stored_name);
  } catch (const PackError&) {
    // Invalid UTF-8 is matched byte by byte instead of throwing; the unsigned type keeps high
    // bytes from being sign-extended.
    for (unsigned char c : stored_name) units.push_back(c);
  }
  std::vector<std::u32string> name = split(folded(units));
  const size_t n = name.size();
  for (const Pattern& pattern : patterns_) {
    // reach[j]: the pattern's first i components match the name's first j.
    std::vector<bool> reach(n + 1, false), next(n + 1);
    reach[0] = true;
    for (const std::u32string& component : pattern.components) {
      std::fill(next.begin(), next.end(), false);
      for (size_t j = 0; j <= n; ++j) {
        if (!reach[j]) continue;
        if (component == ANY_DEPTH) {
          // Any number of components may be taken, so every prefix from the shortest reachable one
          // onwards is reachable too.
          std::fill(next.begin() + static_cast<std::ptrdiff_t>(j), next.end(), true);
          break;
        }
        if (j < n && glob_matches(component, name[j])) next[j + 1] = true;
      }
      reach.swap(next);
    }
    // A match of one of the name's folders leaves the file out with it.
    bool folder = std::find(reach.begin() + 1, reach.end() - 1, true) != reach.end() - 1;
    // For "logs/" and "logs\a.txt", `reach[1]` is set and the file goes; a file itself named
    // "logs" sets only `reach[n]`, which `folders_only` ignores.
    if (folder || (!pattern.folders_only && reach[n])) return &pattern.text;
  }
  return nullptr;
}

std::vector<std::string> exclude_file_patterns(const std::string& text) {
  std::vector<std::string> patterns;
  size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    // Leading blanks are kept, so an indented '#' begins a pattern, not a comment.
    if (!line.empty() && line[0] != '#') patterns.push_back(line);
  }
  return patterns;
}

}  // namespace pack
