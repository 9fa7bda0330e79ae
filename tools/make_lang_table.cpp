// Build step: writes the language table "lang" (lang.dat and lang.idx) into a
// folder from the captions file.
//
//   make_lang_table <captions file> <output folder>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/lang_table.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_lang_table <captions file> <output folder>\n");
    return 2;
  }
  const std::string source = argv[1];
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "make_lang_table: cannot read %s\n", source.c_str());
    return 1;
  }
  std::ostringstream contents;
  contents << in.rdbuf();
  try {
    const auto rows = korvalo::ParseCaptionFile(contents.str());
    korvalo::WriteLangTable(argv[2], rows);
  } catch (const korvalo::CaptionFileError& e) {
    std::fprintf(stderr, "%s: %s\n", source.c_str(), e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_lang_table: %s\n", e.what());
    return 1;
  }
  return 0;
}
