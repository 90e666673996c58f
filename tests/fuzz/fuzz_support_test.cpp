// What the fuzz harnesses rely on to report a fault: QuietStdio silences the code under test but
// none of the ways a report leaves the process, and the sanitizer builds stop at undefined
// behaviour instead of printing it and going on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "output_capture.h"
#include "quiet_stdio.h"

// The sanitizers' own report output (<sanitizer/common_interface_defs.h>); weak, since the plain
// build has no sanitizer runtime to define it.
extern "C" void __sanitizer_report_error_summary(const char* error_summary) __attribute__((weak));

namespace {

// A report as a sanitizer writes it: through the runtime's own output where there is one, else
// straight to descriptor 2, which is where that output goes.
void sanitizer_report(const char* line) {
  if (__sanitizer_report_error_summary != nullptr) {
    __sanitizer_report_error_summary(line);
  } else {
    const std::string text = std::string(line) + "\n";
    ASSERT_EQ(write(2, text.data(), text.size()), ssize_t(text.size()));
  }
}

TEST(QuietStdio, SilencesTheLibrariesButNoReport) {
  FILE* const fuzzer_stream = stderr;  // libFuzzer prints through the stream it found at start-up
  tvx::testing::OutputCapture capture;
  for (bool also_stdout : {false, true}) {
    QuietStdio quiet(also_stdout);
    std::fprintf(stderr, "library refusal\n");
    std::perror("library failure");
    if (also_stdout) std::printf("library chatter\n");
    sanitizer_report("SUMMARY: planted report");
    std::fprintf(fuzzer_stream, "==1==ERROR: libFuzzer: planted line\n");
    std::fflush(fuzzer_stream);
  }
  std::fprintf(stderr, "after\n");
  EXPECT_EQ(capture.text(),
            "SUMMARY: planted report\n==1==ERROR: libFuzzer: planted line\n"
            "SUMMARY: planted report\n==1==ERROR: libFuzzer: planted line\n"
            "after\n");
}

#ifdef TARVEX_UBSAN
[[gnu::noinline]] int add(int a, int b) { return a + b; }

TEST(SanitizerBuild, UndefinedBehaviourEndsTheProgram) {
  volatile int big = INT_MAX;
  EXPECT_DEATH(std::printf("%d\n", add(big, 1)), "signed integer overflow");
}
#endif

}  // namespace
