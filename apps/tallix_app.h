// tallix, the flow monitor: captures from one device, feeds every packet to a flow table, prints
// one line per exported flow and publishes its statistics once a second.
#pragma once

#include <stdint.h>

#include "tarvex.h"
#include "tarvex_vela.h"

// The whole program; returns the exit status.
int tallix_main(int argc, char **argv);

// The capture loop alone on a handle and table the caller opened: runs until shutdown is
// requested, the receive fails or a capture file ends, and returns the number of packets it
// processed. A receive failure and the end of a file also request shutdown.
uint64_t tallix_packet_consumer(tarvex *ring, tarvex_vela_table *table);
bool tallix_shutdown_requested();
