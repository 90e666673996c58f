/* One call into one library, for a program that links that library's target alone; the library is
 * chosen by defining ONE_TARVEX, ONE_TARVEX_VELA_STATIC, ONE_FEXA, ONE_TARVEX_EXTRACT or ONE_TARVEX_KIRO.
 * The headers are taken by their folder, as <tarvex/X.h>. */
#include <stdint.h>
#include <stdio.h>

#if defined(ONE_TARVEX)
#include <tarvex/tarvex.h>
static void call(void) {
  uint32_t version = 0;
  tarvex_version_noring(&version);
  printf("tarvex %u\n", version);
}
#elif defined(ONE_TARVEX_VELA_STATIC)
#include <tarvex/tarvex_vela.h>
static void call(void) {
  char text[64] = {0};
  tarvex_vela_version(text);
  printf("vela %s\n", text);
}
#elif defined(ONE_FEXA)
#include <tarvex/fexa.h>
static void call(void) {
  fexa_free(fexa_parse("udp", NULL));
  printf("fexa parsed\n");
}
#elif defined(ONE_TARVEX_EXTRACT)
#include <tarvex/zpak.h>
static void call(void) { printf("zpak %d\n", is_plain_pcap("/nonexistent")); }
#elif defined(ONE_TARVEX_KIRO)
#include <tarvex/tarvex_kiro.h>
static void call(void) { printf("kiro %s\n", tarvex_kiro_version()); }
#else
#error "define the library to call (ONE_<target name>)"
#endif

int main(void) {
  call();
  return 0;
}
