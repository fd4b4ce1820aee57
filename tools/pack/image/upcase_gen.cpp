// Writes the upper-case mapping that Windows applies to file names, from the Unicode character
// database (UnicodeData.txt): one "{unit, upper}," line per BMP unit that changes.
//
// Windows compares names unit by unit with one upper-case table: simple mappings only (no "ß"
// to "SS"), nothing for units outside the BMP (surrogates compare as they are), and only pairs
// that map back again, so that the special forms (dotless i, long s, final sigma, the title-case
// digraphs, the micro sign) keep their own identity.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s UnicodeData.txt output\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }
  std::map<unsigned long, unsigned long> upper, lower;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, ';');) fields.push_back(field);
    if (fields.size() < 14) continue;
    unsigned long code = std::stoul(fields[0], nullptr, 16);
    if (!fields[12].empty()) upper[code] = std::stoul(fields[12], nullptr, 16);
    if (!fields[13].empty()) lower[code] = std::stoul(fields[13], nullptr, 16);
  }
  std::ofstream out(argv[2]);
  size_t written = 0;
  out << "// Generated from " << argv[1] << "; do not edit.\n";
  for (const auto& [code, to] : upper) {
    if (code > 0xFFFF || to > 0xFFFF) continue;
    auto back = lower.find(to);
    if (back == lower.end() || back->second != code) continue;
    char text[32];
    std::snprintf(text, sizeof text, "{0x%04lX, 0x%04lX},\n", code, to);
    out << text;
    ++written;
  }
  if (!out || written < 1000) {
    std::fprintf(stderr, "%s: %s gave only %zu mappings\n", argv[0], argv[1], written);
    return 1;
  }
  return 0;
}
