// stretch-tool: reshapes a raw stereo PCM voice towards a target pitch measured against a
// reference recording. Exit 0 on success, 2 for a usage or opening problem (no text),
// 1 with one error word on standard error for any other failure.
#include <cstdio>
#include <string_view>
#include <vector>

#include "pcm_file.h"
#include "stretch_run.h"

int main(int argc, char** argv) {
  stretch::remove_temporary_output_on_signals();
  std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  stretch::RunOutcome outcome = stretch::run_stretch(arguments);
  if (!outcome.error.empty()) std::fprintf(stderr, "%s\n", outcome.error.c_str());
  return outcome.exit_code;
}
