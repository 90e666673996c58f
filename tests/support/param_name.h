// Readable, stable names for the cases of parameterised tests: a name generator for
// INSTANTIATE_TEST_SUITE_P built from a case's own text, so that test names never depend on
// pointers or padding bytes of the parameter.
#ifndef TARVEX_TEST_PARAM_NAME_H
#define TARVEX_TEST_PARAM_NAME_H

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

namespace tvx::testing {

// Letters and digits as they are, every other character as a word, the parts joined by '_':
// "eth0.100@0-3" gives "eth0_dot_100_at_0_dash_3"; "" gives "empty".
inline std::string param_name(std::string_view text) {
  std::string name;
  auto add_word = [&name](const std::string& word) {
    if (!name.empty()) name += '_';
    name += word;
  };
  std::string run;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      run += c;
      continue;
    }
    if (!run.empty()) add_word(run), run.clear();
    switch (c) {
      case '.': add_word("dot"); break;
      case ',': add_word("comma"); break;
      case '@': add_word("at"); break;
      case '-': add_word("dash"); break;
      case ':': add_word("colon"); break;
      case '/': add_word("slash"); break;
      case '(': add_word("open"); break;
      case ')': add_word("close"); break;
      case ' ': add_word("space"); break;
      case '_': add_word("underscore"); break;
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "x%02X", static_cast<unsigned char>(c));
        add_word(hex);
      }
    }
  }
  if (!run.empty()) add_word(run);
  return name.empty() ? "empty" : name;
}

}  // namespace tvx::testing

#endif
