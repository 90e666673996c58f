// Silences the code under test while it lives: the C library's stderr (and, if asked, stdout)
// stream is swapped for one on /dev/null. The libraries explain every refusal on those streams,
// and a fuzzer's run would drown in them.
//
// Only the stream objects change, never descriptors 1 and 2: a sanitizer writes its reports to
// descriptor 2 itself, and libFuzzer prints its progress, its crash lines and the names of the
// inputs it saved through the stream it took at start-up. Pointing descriptor 2 elsewhere, even for
// one input at a time, would throw those away, and a fault would end the run without saying what
// or where.
//
// A library that writes to descriptor 2 directly stays audible; that is the price of never hiding
// a report.
#pragma once

#include <cstdio>

class QuietStdio {
 public:
  explicit QuietStdio(bool also_stdout = false) {
    FILE* sink = null_stream();
    if (sink == nullptr) return;
    std::fflush(stderr);
    saved_err_ = stderr;
    stderr = sink;
    if (also_stdout) {
      std::fflush(stdout);
      saved_out_ = stdout;
      stdout = sink;
    }
  }
  ~QuietStdio() {
    if (saved_err_ != nullptr) stderr = saved_err_;
    if (saved_out_ != nullptr) stdout = saved_out_;
  }
  QuietStdio(const QuietStdio&) = delete;
  QuietStdio& operator=(const QuietStdio&) = delete;

 private:
  // One for the whole run: opened at the first use, never closed, since a scope may begin while a
  // static of another object is being destroyed.
  static FILE* null_stream() {
    static FILE* const sink = std::fopen("/dev/null", "we");
    return sink;
  }
  FILE* saved_err_ = nullptr;
  FILE* saved_out_ = nullptr;
};
