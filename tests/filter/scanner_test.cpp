// The scanner on its own: which texts become which tokens with which values, and which errors
// it reports on the way (never printed).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fexa_test_support.h"
#include "grammar.hpp"

using fexa_test::ErrorMessages;
using fexa_test::OutputCapture;

namespace {

// Maps a token kind to the short name used in the expected strings. Kinds from 1 to 127 that have
// no entry are characters the scanner returns as themselves, so '(' prints as "'('"; any other
// unknown kind prints as "kind" and its number.
std::string token_name(int kind) {
  static const std::map<int, std::string> names = {
      {TOK_DST, "DST"},       {TOK_SRC, "SRC"},         {TOK_OUTER, "OUTER"},         {TOK_INNER, "INNER"},
      {TOK_LINK, "LINK"},     {TOK_IP, "IP"},           {TOK_IP6, "IP6"},             {TOK_SCTP, "SCTP"},
      {TOK_TCP, "TCP"},       {TOK_UDP, "UDP"},         {TOK_ICMP, "ICMP"},           {TOK_HOST, "HOST"},
      {TOK_NET, "NET"},       {TOK_MASK, "MASK"},       {TOK_PORT, "PORT"},           {TOK_PORTRANGE, "PORTRANGE"},
      {TOK_PROTO, "PROTO"},   {TOK_L7PROTO, "L7PROTO"}, {TOK_DEVICE, "DEVICE"},       {TOK_INTERFACE, "INTERFACE"},
      {TOK_VLAN, "VLAN"},     {TOK_MPLS, "MPLS"},       {TOK_GTP, "GTP"},             {TOK_LOCAL, "LOCAL"},
      {TOK_REMOTE, "REMOTE"}, {TOK_DIRECTION, "DIR"},   {TOK_NOT, "NOT"},             {TOK_AND, "AND"},
      {TOK_OR, "OR"},         {TOK_GEQ, ">="},          {TOK_LEQ, "<="},              {TOK_NEQ, "!="},
      {TOK_EQ, "=="},         {TOK_MAC, "MAC"},         {TOK_NUM, "NUM"},             {TOK_IPV4, "IPV4"},
      {TOK_IPV6, "IPV6"},     {TOK_WORD, "WORD"},       {TOK_QUOTED, "QUOTED"},       {TOK_FEXA_YYerror, "ERROR"}};
  auto it = names.find(kind);
  if (it != names.end()) return it->second;
  // A kind below 128 is the character itself. For example, kind 40 becomes "'('".
  if (kind > 0 && kind < 128) return std::string("'") + char(kind) + "'";
  return "kind" + std::to_string(kind);
}

// Adds the token's value in parentheses, but only for kinds that carry one. Other kinds print just
// their name, so a value left in `v` by an earlier token is never shown.
std::string token_text(int kind, const fexa::SemanticValue &v) {
  std::string name = token_name(kind);
  switch (kind) {
    // The cast keeps the whole 32-bit range readable, so the largest literal prints as
    // "NUM(4294967295)".
    case TOK_NUM: return name + "(" + std::to_string(uint32_t(v.number)) + ")";
    case TOK_MAC: {
      // 18 bytes hold six two-digit bytes (12), five colons (5) and the NUL (1).
      char text[18];
      std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", v.mac[0], v.mac[1], v.mac[2], v.mac[3],
                    v.mac[4], v.mac[5]);
      return name + "(" + text + ")";
    }
    case TOK_IPV4:
    case TOK_IPV6:
    case TOK_WORD:
    // Text-carrying tokens print the text exactly as the scanner kept it. For example,
    // "010.0000.3.4" is not normalised.
    case TOK_QUOTED: return name + "(" + v.text + ")";
    default: return name;
  }
}

struct Scan {
  std::string tokens;  // token texts joined by spaces
  std::vector<std::string> errors;
};

// Runs the scanner to its end token (kind 0) and collects each token's text and the error messages
// reported on the way. The ErrorMessages object is created first so that reports from init and
// from every yylex call land in it.
Scan scan(const std::string &text) {
  ErrorMessages errors;
  Scan result;
  void *buffer = nullptr;
  // EXPECT is used rather than ASSERT because gtest's ASSERT cannot return from a function that
  // returns a value. A failed init is reported, and the scan still goes on.
  EXPECT_EQ(fexa_lex_init(&buffer, text.c_str()), 0);
  // One value is reused for every token.
  fexa::SemanticValue value{};
  for (int kind; (kind = fexa::yylex(&value)) != 0;) {
    if (!result.tokens.empty()) result.tokens += " ";
    result.tokens += token_text(kind, value);
    // A MAC's bytes go back to fexa::memory() once printed. Word and quoted texts are left for
    // fexa_lex_cleanup, which TokenTextsLiveUntilCleanup relies on.
    if (kind == TOK_MAC) fexa::memory().release(value.mac);
  }
  fexa_lex_cleanup(buffer);
  result.errors = errors.messages();
  return result;
}

// Errors default to an empty list, so a two-field case expects the text to scan without any
// report.
struct Case {
  std::string text;
  std::string tokens;
  std::vector<std::string> errors = {};
};

void expect_scans(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    Scan s = scan(c.text);
    EXPECT_EQ(s.tokens, c.tokens) << "scanning '" << c.text << "'";
    EXPECT_EQ(s.errors, c.errors) << "errors of '" << c.text << "'";
  }
}

// Besides the keywords, the cases show that a lone "=" scans as "==", all six link-layer words
// give the same LINK kind, and empty or whitespace-only input yields no token and no error.
TEST(Scanner, KeywordsAndOperators) {
  expect_scans({
      {"dst src outer inner", "DST SRC OUTER INNER"},
      {"ether link ppp slip fddi tr wlan", "LINK LINK LINK LINK LINK LINK LINK"},
      {"ip ip6 sctp tcp udp icmp", "IP IP6 SCTP TCP UDP ICMP"},
      {"host net mask port portrange proto l7proto", "HOST NET MASK PORT PORTRANGE PROTO L7PROTO"},
      {"device interface vlan mpls gtp local remote", "DEVICE INTERFACE VLAN MPLS GTP LOCAL REMOTE"},
      {"dir direction", "DIR DIR"},
      {"not ! and AND && or OR ||", "NOT NOT AND AND AND OR OR OR"},
      {">= <= != == =", ">= <= != == =="},
      {"& ( ) * + - / : < > [ ] |", "'&' '(' ')' '*' '+' '-' '/' ':' '<' '>' '[' ']' '|'"},
      {"!tcp&&(udp)", "NOT TCP AND '(' UDP ')'"},
      {"tcp[13]&2!=0", "TCP '[' NUM(13) ']' '&' NUM(2) != NUM(0)"},
      // Only "and" and "or" have upper-case forms; other keywords are case-sensitive words.
      {"And NOT TCP Or", "WORD(And) WORD(NOT) WORD(TCP) WORD(Or)"},
      // A keyword wins only at its own length.
      {"tcp6 hosts ip66 tr1", "WORD(tcp6) WORD(hosts) WORD(ip66) WORD(tr1)"},
      {"  \t\r\n ", ""},
      {"", ""},
  });
}

// Worked values: "017" is 1*8+7 = 15, and "019" is 1*8+9 = 17 because each digit is taken at face
// value. An oversized literal still yields a token, carrying the low 32 bits (0 and 1 here),
// together with its error.
TEST(Scanner, Numbers) {
  expect_scans({
      {"0 7 65535 4294967295", "NUM(0) NUM(7) NUM(65535) NUM(4294967295)"},
      {"0x1F 0X0a 0xffffffff", "NUM(31) NUM(10) NUM(4294967295)"},
      // A leading 0 reads the digits at their face value in base 8.
      {"017 09 019", "NUM(15) NUM(9) NUM(17)"},
      {"0x 0x1g 1abc _1", "WORD(0x) WORD(0x1g) WORD(1abc) WORD(_1)"},
      // A literal beyond 32 bits is refused instead of wrapping to a small number.
      {"4294967296", "NUM(0)", {"number 4294967296 does not fit in 32 bits"}},
      {"0x100000001", "NUM(1)", {"number 0x100000001 does not fit in 32 bits"}},
  });
}

TEST(Scanner, AddressLiterals) {
  expect_scans({
      {"00:11:22:33:44:55", "MAC(00:11:22:33:44:55)"},
      {"a-b-c-d-e-f", "MAC(0a:0b:0c:0d:0e:0f)"},
      {"0.1.2.3.4.5", "MAC(00:01:02:03:04:05)"},
      {"0011.2233.44aa", "MAC(00:11:22:33:44:aa)"},
      {"0011223344AA", "MAC(00:11:22:33:44:aa)"},
      // Twelve digits are a MAC before they are a number.
      {"123456789012", "MAC(12:34:56:78:90:12)"},
      {"1.2 10.1.2 1.2.3.4 010.0000.3.4", "IPV4(1.2) IPV4(10.1.2) IPV4(1.2.3.4) IPV4(010.0000.3.4)"},
      {"1.2.3.4.5", "IPV4(1.2.3.4) NUM(5)", {"illegal char '.'"}},
      {"eth0.1", "WORD(eth0) NUM(1)", {"illegal char '.'"}},
      {"::1 fe80:: :: 1:2:3:4:5:6:7:8", "IPV6(::1) IPV6(fe80::) IPV6(::) IPV6(1:2:3:4:5:6:7:8)"},
      {"::ffff:1.2.3.4 64:ff9b::10.0.0.1", "IPV6(::ffff:1.2.3.4) IPV6(64:ff9b::10.0.0.1)"},
      {"1:2:3:4:5:6:7::", "IPV6(1:2:3:4:5:6:7::)"},
      {"::ffff:300.1.2.3", "", {"bogus IPv6 address ::ffff:300.1.2.3"}},
      {"1:2:3:4:5:6:7", "NUM(7)", {"bogus ethernet address 1:2:3:4:5:6:"}},
      {"aa:bb:cc:dd:", "", {"bogus ethernet address aa:bb:cc:dd:"}},
      {"a:b", "WORD(a) ':' WORD(b)"},
      {"1:", "NUM(1) ':'"},
  });
}

// A dash joined to digits on either side makes a word, while a lone dash is the '-' character.
// Either quote kind keeps newlines and the other kind of quote inside.
TEST(Scanner, WordsRangesAndQuotes) {
  expect_scans({
      {"eth0 dns 1-100 1- -5 -", "WORD(eth0) WORD(dns) WORD(1-100) WORD(1-) WORD(-5) '-'"},
      {"'a b' \"x\ny\" ''", "QUOTED(a b) QUOTED(x\ny) QUOTED()"},
      {"'it\"s'", "QUOTED(it\"s)"},
      {"key 'value'", "WORD(key) QUOTED(value)"},
  });
}

// A run of illegal bytes is reported once and skipped whole. An unclosed quote is reported alone,
// and the rest scans normally. Each stray "." is its own error.
TEST(Scanner, IllegalTextIsReportedAndSkipped) {
  expect_scans({
      {"a@b", "WORD(a) WORD(b)", {"illegal token: @"}},
      {"#$%,;?\\^`{}~ tcp", "TCP", {"illegal token: #$%,;?\\^`{}~"}},
      {"host\x01\x7f\x80\xff", "HOST", {"illegal token: \x01\x7f\x80\xff"}},
      {"'abc", "WORD(abc)", {"illegal token: '"}},
      {". tcp .", "TCP", {"illegal char '.'", "illegal char '.'"}},
      {"fe80::1%eth0", "IPV6(fe80::1) WORD(eth0)", {"illegal token: %"}},
  });
}

// One input triggers every kind of report seen above while output is captured.
TEST(Scanner, ErrorsAreNeverPrinted) {
  OutputCapture output;
  scan("1:2:3:4:5:6:7 ::ffff:300.1.2.3 # . 4294967296");
  EXPECT_EQ(output.text(), "");
}

// Both tokens are read before either value is checked, so the first text must survive the scanner
// moving on.
TEST(Scanner, TokenTextsLiveUntilCleanup) {
  void *buffer = nullptr;
  ASSERT_EQ(fexa_lex_init(&buffer, "alpha 'beta gamma'"), 0);
  fexa::SemanticValue first{}, second{};
  ASSERT_EQ(fexa::yylex(&first), TOK_WORD);
  ASSERT_EQ(fexa::yylex(&second), TOK_QUOTED);
  char *copy = fexa::yystrdup("delta");
  // Every text is still readable after the scanner moved on.
  EXPECT_STREQ(first.text, "alpha");
  EXPECT_STREQ(second.text, "beta gamma");
  EXPECT_STREQ(copy, "delta");
  fexa::SemanticValue end{};
  EXPECT_EQ(fexa::yylex(&end), 0);
  // A second call after the end must again report end of input rather than read past it.
  EXPECT_EQ(fexa::yylex(&end), 0);
  fexa_lex_cleanup(buffer);
}

}  // namespace
