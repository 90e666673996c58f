// The texts tallix prints: help, version, one line per exported flow, the statistics. Built here
// from plain values, apart from the capture and the flow table, so that each can be checked on its
// own.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "tarvex_vela.h"

// Where the help points for an example host categories file.
#define TALLIX_CATEGORIES_EXAMPLE "apps/tallix-categories.example"

// The help, its first line the program's name.
void tallix_print_help(FILE *out);
// "TARVEX VELA v.<text>\n" with the text tarvex_vela_version wrote.
void tallix_print_version(FILE *out, const char *vela_version_text);

// Text of a tarvex_vela_flow_status and of a tarvex_vela_action; "" for any other value.
const char *tallix_flow_status_text(uint32_t status);
const char *tallix_flow_action_text(uint32_t action);

// One "[Flow] ..." line, newline included. l7_name is the flow's protocol name with L7 detection
// on, NULL with it off (no "l7:" part then).
void tallix_print_flow(FILE *out, const tarvex_vela_flow_key *key, const tarvex_vela_flow_value *value,
                       uint8_t action, const char *l7_name);

// What one statistics tick shows.
struct tallix_stats_input {
  uint64_t duration_ms;  // since the first tick
  uint64_t active_flows;
  uint64_t created_flows;
  uint64_t errors;  // no room + no memory
  uint64_t packets;
  uint64_t dropped;
  uint64_t bytes;
  double pps;
  double gbps;
};

// The statistics text (no trailing newline) into buf; returns buf.
char *tallix_stats_text(char *buf, size_t size, const tallix_stats_input &in);
