/*
 * The rule set: per-protocol filter actions and shunt limits set by protocol name, and the INI-like
 * rules file that fills them and a few global settings of the table.
 *
 * The rules file is outside input. Only regular files are read, lines are cut to a bounded length,
 * every copy is bounded, numbers are parsed without overflow and every index is checked against
 * the array it lands in.
 */
#include <ctype.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vela_internal.h"


namespace {

constexpr size_t kLineSize = 1024;  /* the first 1023 characters of a line are read, the rest skipped */
constexpr size_t kNameSize = 128;   /* at most 127 characters of a protocol name or master.app pair */
constexpr size_t kActionSize = 64;  /* at most 63 characters of an action keyword */
constexpr uint32_t kMaxShunt = 255; /* the shunt arrays hold one byte per protocol */

/* Whole-text decimal: digits only, no sign. A value past max saturates at max. */
bool parse_decimal(const char *text, uint32_t max, uint32_t *out) {
  if (!isdigit(static_cast<unsigned char>(*text))) return false;
  uint32_t value = 0;
  for (const char *c = text; *c != '\0'; c++) {
    if (!isdigit(static_cast<unsigned char>(*c))) return false;
    uint32_t digit = static_cast<uint32_t>(*c - '0');
    value = value > (max - digit) / 10 ? max : value * 10 + digit;
  }
  *out = value;
  return true;
}

uint8_t action_of(const char *value) {
  char text[kActionSize];
  size_t n = strnlen(value, sizeof(text) - 1);
  memcpy(text, value, n);
  text[n] = '\0';
  return utils_string2action(text);
}

enum class Rule { filter, shunt };

/* The one procedure behind the filter and shunt setters and the rules file. */
void set_by_name(tarvex_vela_table *table, tarvex_vela_rule_set *rules, const char *text, Rule rule,
                 uint8_t value) {
  const tarvex_vela_dpi_hooks *dpi = tarvex_vela_dpi;
  if (dpi == nullptr || table->lemra_handle == nullptr || text == nullptr) return;
  char name[kNameSize];
  size_t n = strnlen(text, sizeof(name) - 1);
  memcpy(name, text, n);
  name[n] = '\0';

  /* Index: a single id N is N; a master.app pair is (master << bits) | app, which lands in the
   * array only when both ids are below P = 1 << bits. */
  uint64_t index;
  bool in_range;
  char *dot = strchr(name, '.');
  if (dot == nullptr) {
    uint16_t id = dpi->protocol_id(table->lemra_handle, name);
    if (id == 0) {
      if (tarvex_vela_debug_enabled()) printf("[VELA] Error: unknown protocol '%s'\n", name);
      return;
    }
    index = id;
    in_range = index < rules->size;
  } else {
    *dot = '\0';
    uint16_t master = dpi->protocol_id(table->lemra_handle, name);
    uint16_t app = dpi->protocol_id(table->lemra_handle, dot + 1);
    *dot = '.';
    if (master == 0 || app == 0) {
      if (tarvex_vela_debug_enabled()) printf("[VELA] Error: unknown protocol '%s'\n", name);
      return;
    }
    uint32_t bits = table->protocol_bits;
    if (bits >= 32) return;
    uint64_t side = uint64_t{1} << bits;
    index = (uint64_t{master} << bits) | app;
    in_range = master < side && app < side && index < rules->size;
  }
  if (!in_range) {
    if (tarvex_vela_debug_enabled())
      printf("[VELA] Error: protocol '%s' #%" PRIu64 " out of %u supported protocols\n", name, index, rules->size);
    return;
  }
  if (rule == Rule::shunt) {
    if (rules->shunt == nullptr) return;
    if (tarvex_vela_debug_enabled()) printf("[VELA] Shunting protocol %" PRIu64 " after %u packets\n", index, value);
    rules->shunt[index] = value;
  } else {
    if (rules->filter == nullptr) return;
    rules->filter[index] = value;
  }
}

/* A [global] number: a value that is not a number leaves the setting as it was. */
bool global_number(const char *key, const char *value, uint32_t max, uint32_t *out) {
  if (parse_decimal(value, max, out)) return true;
  if (tarvex_vela_debug_enabled()) printf("[VELA] Error: invalid value '%s' for %s\n", value, key);
  return false;
}

void apply_global(tarvex_vela_table *table, const char *key, const char *value) {
  uint32_t number;
  if (strcasecmp(key, "default") == 0) {
    table->default_action = action_of(value);
  } else if (strcasecmp(key, "dpi_min_num_tcp_packets") == 0) {
    if (global_number(key, value, UINT16_MAX, &number)) table->dpi.min_tcp_packets = static_cast<uint16_t>(number);
  } else if (strcasecmp(key, "dpi_min_num_udp_packets") == 0) {
    if (global_number(key, value, UINT16_MAX, &number)) table->dpi.min_udp_packets = static_cast<uint16_t>(number);
  } else if (strcasecmp(key, "flow_idle_timeout") == 0) {
    /* The hashes expire flows with their own copies; the table keeps its creation value. */
    if (global_number(key, value, UINT32_MAX, &number)) {
      table->ipv4_hash->idle_timeout = number;
      table->ipv6_hash->idle_timeout = number;
    }
  } else if (strcasecmp(key, "flow_lifetime_timeout") == 0) {
    if (global_number(key, value, UINT32_MAX, &number)) table->lifetime_timeout = number;
  }
}

/* Opens a rules file for reading, or gives -1. Only a regular file (a symbolic link is followed)
 * is read: a FIFO would block the open, and a device such as /dev/zero would never end. The
 * open does not wait, whatever the path names. */
int open_regular_file(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Reads the next line into `line` without its line feed: its first size - 1 characters, the rest of
 * a longer line being skipped, so that no tail of a line is ever taken for a line of its own (the
 * tail of an overlong comment would be applied). False at the end of the file. */
bool next_line(FILE *file, char *line, size_t size) {
  size_t n = 0;
  int c = getc_unlocked(file); /* the stream is this reader's alone */
  if (c == EOF) return false;
  for (; c != EOF && c != '\n'; c = getc_unlocked(file))
    if (n + 1 < size) line[n++] = static_cast<char>(c);
  line[n] = '\0';
  return true;
}

} /* namespace */

extern "C" {

int utils_configuration_file_iterator(const char *path, utils_configuration_handler handler, tarvex_vela_table *table,
                                      tarvex_vela_rule_set *rules) {
  if (path == nullptr || handler == nullptr) return -1;
  int fd = open_regular_file(path);
  if (fd < 0) return -1;
  FILE *file = fdopen(fd, "r");
  if (file == nullptr) {
    close(fd);
    return -1;
  }

  char line[kLineSize];
  char section[kLineSize] = "";
  while (next_line(file, line, sizeof(line))) {
    char *text = utils_trim(line);
    bool leading_blank = text != line;
    size_t length = strlen(text);
    if (length < 2 || text[0] == '#' || text[0] == ';') continue;

    if (text[0] == '[') {
      const char *end = strchr(text + 1, ']');
      size_t n = end != nullptr ? static_cast<size_t>(end - (text + 1)) : length - 1;
      memcpy(section, text + 1, n);
      section[n] = '\0';
      continue;
    }

    char *split = strchr(text, '=');
    if (split == nullptr) split = strpbrk(text, " \t");
    const char *key, *value;
    if (split != nullptr) {
      *split = '\0';
      key = utils_trim(text);
      value = utils_trim(split + 1);
    } else {
      key = leading_blank ? text : "";
      value = "";
    }
    handler(section, key, value, table, rules);
  }
  /* A file that could not be read to its end has not been applied as written. */
  int rc = ferror(file) ? -1 : 0;
  fclose(file);
  return rc;
}

void tarvex_vela_conf_rule_handler(const char *section, const char *key, const char *value, tarvex_vela_table *table,
                                   tarvex_vela_rule_set *rules) {
  if (table == nullptr) return;
  if (section == nullptr) section = "";
  if (key == nullptr) key = "";
  if (value == nullptr) value = "";
  if (tarvex_vela_debug_enabled()) printf("[VELA] Evaluating rule [%s] %s = %s\n", section, key, value);

  tarvex_vela_rule_set *target = rules != nullptr ? rules : &table->rules;
  if (strcasecmp(section, "shunt") == 0) {
    uint32_t packets = 0;
    if (!parse_decimal(value, kMaxShunt, &packets)) packets = 0;
    uint8_t limit = static_cast<uint8_t>(packets);
    if (strcasecmp(key, "default") == 0)
      target->default_shunt = limit;
    else if (strcasecmp(key, "tcp") == 0)
      target->tcp_shunt = limit;
    else if (strcasecmp(key, "udp") == 0)
      target->udp_shunt = limit;
    else
      set_by_name(table, target, key, Rule::shunt, limit);
  } else if (strcasecmp(section, "filter") == 0) {
    set_by_name(table, target, key, Rule::filter, action_of(value));
  } else if (strcasecmp(section, "global") == 0 && rules == nullptr) {
    apply_global(table, key, value);
  }
}

int tarvex_vela_load_configuration(tarvex_vela_table *table, const char *path) {
  if (table == nullptr || tarvex_vela_dpi == nullptr || table->lemra_handle == nullptr) return -1;
  return utils_configuration_file_iterator(path, tarvex_vela_conf_rule_handler, table, nullptr);
}

int tarvex_vela_load_configuration_ext(tarvex_vela_table *table, const char *path, tarvex_vela_rule_set *rules) {
  if (table == nullptr || rules == nullptr) return -1;
  uint8_t bits = 0;
  uint32_t side = tarvex_vela_table_rule_side(table, &bits);
  if (side == 0) return -1;
  uint32_t size = side * side;
  if (rules->filter != nullptr && rules->shunt != nullptr && rules->size == size) {
    memset(rules->filter, 0, size);
    memset(rules->shunt, 0, size);
  } else {
    /* Arrays of another size (or only one of them) would be indexed for P x P: replace them. */
    uint8_t *filter, *shunt;
    if (tarvex_vela_rule_arrays_alloc(size, &filter, &shunt) != 0) return -1;
    free(rules->filter);
    free(rules->shunt);
    rules->filter = filter;
    rules->shunt = shunt;
    rules->size = size;
  }
  table->protocol_bits = bits;
  rules->default_shunt = rules->tcp_shunt = rules->udp_shunt = 0;
  return utils_configuration_file_iterator(path, tarvex_vela_conf_rule_handler, table, rules);
}

void tarvex_vela_set_shunt_protocol_by_name(tarvex_vela_table *table, const char *name, uint8_t packets) {
  set_by_name(table, &table->rules, name, Rule::shunt, packets);
}

void tarvex_vela_set_filter_protocol_by_name(tarvex_vela_table *table, const char *name, uint32_t action) {
  set_by_name(table, &table->rules, name, Rule::filter, static_cast<uint8_t>(action));
}

void tarvex_vela_set_filter_all_protocols(tarvex_vela_table *table, uint8_t action) {
  if (table->lemra_handle == nullptr || table->rules.filter == nullptr) return;
  memset(table->rules.filter, action, table->rules.size);
}

} /* extern "C" */
