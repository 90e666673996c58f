/*
 * Device filter hooks: the filter engine of a NIC opened by the zero-copy device back end.
 *
 * The back end asks for an engine when it opens a device, hands each filter text to it and
 * releases it at close. No device of this system filters in hardware: fexa_rdif_init gives no
 * engine for any device, so the back end refuses every filter and the capture core runs it in
 * user space. An engine put behind these hooks must keep their contract: one handle per opened
 * device, nonzero from fexa_rdif_set_filter only when the device now filters, and release in
 * fexa_rdif_destroy.
 */
#ifndef FEXA_RDIF_H
#define FEXA_RDIF_H

#ifdef __cplusplus
extern "C" {
#endif

/* The filter engine of the device, or NULL when it has none (always, here). */
void *fexa_rdif_init(const char *device_name);
/* Nonzero when the engine now filters with `filter`; 0 here. */
int fexa_rdif_set_filter(void *engine, const char *filter);
/* Clears the engine's filter; 0 here. */
int fexa_rdif_reset(void *engine);
/* Releases an engine (with the standard allocator); NULL is ignored. */
void fexa_rdif_destroy(void *engine);

#ifdef __cplusplus
}
#endif

#endif /* FEXA_RDIF_H */
