// What a program or a print function wrote, taken apart for tests. Header-only.
#ifndef TARVEX_TEST_PRINTED_TEXT_H
#define TARVEX_TEST_PRINTED_TEXT_H

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace tvx::testing {

// What `write_to` wrote into the FILE it was given.
template <typename Write>
std::string written(Write write_to) {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  write_to(out);
  fclose(out);
  std::string s(text, size);
  free(text);
  return s;
}

// The lines of the text that begin with the prefix, without their newlines.
inline std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  return lines;
}

}  // namespace tvx::testing

#endif
