// The built program as the host runs it: exit codes, the one error word on standard error,
// nothing on standard output, and what happens to the output file.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <limits>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "reference_pitch.h"
#include "shape.h"
#include "test_files.h"
#include "voice_quality.h"

namespace stretch {
namespace {

struct Outcome {
  int exit_code = -1;
  std::string out, err;
};

// Runs the program with `args`, collecting both output streams until it exits. A
// `file_size_limit` above 0 caps the size of any file the program writes.
Outcome run_tool(const std::vector<std::string>& args, rlim_t file_size_limit = 0, const char* cwd = nullptr) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (cwd && ::chdir(cwd) != 0) ::_exit(126);
    if (file_size_limit > 0) {
      // A write past the limit then fails with EFBIG instead of killing the process.
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{file_size_limit, file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> argv;
    std::string program = STRETCH_TOOL_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome outcome;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

std::vector<float> tone_frames(std::size_t n, double hz, double rate) {
  std::vector<float> f(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    f[2 * i] = f[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
  }
  return f;
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    input = dir.file("in.pcm");
    reference = dir.file("ref.pcm");
    output = dir.file("out.pcm");
    write_pcm(input, tone_frames(4800, 220, 48000));
    write_pcm(reference, tone_frames(16000, 200, 16000));
  }
  std::vector<std::string> args(std::string target = "200", std::string a = "0", std::string b = "0",
                                std::string strength = "1") {
    return {input, reference, output, target, a, b, strength};
  }
  TempDir dir;
  std::string input, reference, output;
};

TEST_F(Cli, SuccessWritesAsManyFramesAsTheInputAndPrintsNothing) {
  for (std::size_t frames : {std::size_t{1}, std::size_t{4800}}) {
    write_pcm(input, tone_frames(frames, 220, 48000));
    Outcome r = run_tool(args("180", "-2", "3", "0.8"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_bytes(output).size(), frames * 8);
  }
  // A run over an existing output replaces it, leaving no temporary file behind.
  write_bytes(output, "old");
  EXPECT_EQ(run_tool(args()).exit_code, 0);
  EXPECT_EQ(read_bytes(output).size(), 4800u * 8);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

TEST_F(Cli, UsageAndOpeningProblemsExitTwoSilentlyAndTouchNoOutput) {
  auto six = args();
  six.pop_back();
  auto eight = args();
  eight.push_back("1");
  const std::vector<std::vector<std::string>> cases = {
      six,
      eight,
      {},
      {dir.file("missing.pcm"), reference, output, "200", "0", "0", "1"},
      {input, dir.file("missing.pcm"), output, "200", "0", "0", "1"},
      {input, reference, dir.file("no-folder/out.pcm"), "200", "0", "0", "1"},
      {input, reference, dir.path().string(), "200", "0", "0", "1"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(output);
    Outcome r = run_tool(c);
    EXPECT_EQ(r.exit_code, 2) << (c.empty() ? "" : c[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::exists(output));
    // An existing output survives a usage error.
    write_bytes(output, "keep");
    EXPECT_EQ(run_tool(c).exit_code, 2);
    EXPECT_EQ(read_bytes(output), "keep");
  }
}

struct FailureCase {
  const char* name;
  std::string input_bytes;      // empty: the fixture's valid input
  std::string reference_bytes;  // empty: the fixture's valid reference
  std::vector<std::string> shape;
  const char* error;
};

TEST_F(Cli, FailuresExitOneWithTheirWordAndKeepTheOldOutput) {
  const std::string zero;
  const std::string nan_frame = [] {
    float f[2] = {std::nanf(""), 0.0f};
    return std::string(reinterpret_cast<const char*>(f), sizeof f);
  }();
  const std::string inf_frames = [] {
    std::vector<float> f(3200, 0.25f);
    f[1601] = std::numeric_limits<float>::infinity();
    return std::string(reinterpret_cast<const char*>(f.data()), f.size() * sizeof(float));
  }();
  const FailureCase cases[] = {
      {"empty reference", "", "\x01", {"200", "0", "0", "1"}, "invalid_pcm_length"},
      {"12-byte reference", "", std::string(12, '\0'), {"200", "0", "0", "1"}, "invalid_pcm_length"},
      {"target too high", "", "", {"700", "0", "0", "1"}, "invalid_shape_parameter"},
      {"formant A out of range", "", "", {"200", "-12.5", "0", "1"}, "invalid_shape_parameter"},
      {"formant B trailing blank", "", "", {"200", "0", "3 ", "1"}, "invalid_shape_parameter"},
      {"strength nan", "", "", {"200", "0", "0", "nan"}, "invalid_shape_parameter"},
      {"no number", "", "", {"abc", "0", "0", "1"}, "invalid_shape_parameter"},
      {"bad input length", std::string(12, '\0'), "", {"200", "0", "0", "1"}, "invalid_pcm_length"},
      // The arguments are read before the input's length is checked.
      {"bad input and bad argument", std::string(12, '\0'), "", {"700", "0", "0", "1"}, "invalid_shape_parameter"},
      // A bad reference is found before the arguments are read.
      {"bad reference and bad argument", "", std::string(12, '\0'), {"700", "0", "0", "1"}, "invalid_pcm_length"},
      {"nan input", nan_frame, "", {"200", "0", "0", "1"}, "nonfinite_sample"},
      // One sample that is not finite would silently turn the pitch correction off.
      {"nan reference", "", nan_frame, {"200", "0", "0", "1"}, "invalid_pcm"},
      {"infinite reference", "", inf_frames, {"200", "0", "0", "1"}, "invalid_pcm"},
  };
  for (const auto& c : cases) {
    SetUp();
    if (!c.input_bytes.empty()) write_bytes(input, c.input_bytes);
    // "\x01" stands for an empty file.
    if (!c.reference_bytes.empty()) write_bytes(reference, c.reference_bytes == "\x01" ? zero : c.reference_bytes);
    write_bytes(output, "keep");
    Outcome r = run_tool({input, reference, output, c.shape[0], c.shape[1], c.shape[2], c.shape[3]});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, std::string(c.error) + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(read_bytes(output), "keep") << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3) << c.name;
  }
}

TEST_F(Cli, AFailedWriteIsReportedAndPublishesNothing) {
  write_bytes(output, "keep");
  // The input is 38,400 bytes; the output may not pass 4,096.
  Outcome r = run_tool(args(), 4096);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "pcm_write_failed\n");
  EXPECT_EQ(read_bytes(output), "keep");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

TEST_F(Cli, ArgumentTextsAtTheBounds) {
  for (const char* target : {"40", "600", " 440", "4.4e2", "+300"}) {
    Outcome r = run_tool(args(target));
    EXPECT_EQ(r.exit_code, 0) << target << ": " << r.err;
  }
  Outcome low = run_tool(args("39.999"));
  EXPECT_EQ(low.exit_code, 1);
  EXPECT_EQ(low.err, "invalid_shape_parameter\n");
}

// Starts the program with `args`, its output streams sent nowhere; returns its pid.
pid_t start_tool(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    std::vector<char*> argv;
    std::string program = STRETCH_TOOL_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// The hidden temporary outputs of runs for "out.pcm" found in `dir`.
std::vector<std::string> temporaries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".out.pcm.stretch-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Starts a run on a long input and signals it once its temporary output exists. Returns
// the wait status, or nothing when the run finished before the signal could reach it.
std::optional<int> signal_running_tool(const std::vector<std::string>& args, const std::filesystem::path& dir,
                                       int signal_number) {
  const pid_t pid = start_tool(args);
  int status = 0;
  // The temporary file is made before any audio is read; allow a loaded machine a minute.
  for (int waited_ms = 0; temporaries(dir).empty(); ++waited_ms) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return std::nullopt;
    if (waited_ms > 60000) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "no temporary output appeared";
      return status;
    }
    ::usleep(1000);
  }
  ::kill(pid, signal_number);
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return status;
}

TEST_F(Cli, StopSignalsRemoveTheTemporaryOutputAndKeepTheOldOne) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    write_bytes(output, "old");
    std::optional<int> status;
    // A run that ends before the signal arrives proves nothing: try again on a longer input.
    for (std::size_t seconds = 60; !status && seconds <= 960; seconds *= 2) {
      write_pcm(input, tone_frames(48000 * seconds, 220, 48000));
      status = signal_running_tool(args(), dir.path(), signal_number);
    }
    ASSERT_TRUE(status.has_value()) << "every run finished before it could be signalled";
    EXPECT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
    EXPECT_EQ(WTERMSIG(*status), signal_number);
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(read_bytes(output), "old");
  }
}

TEST_F(Cli, LeftoversOfKilledRunsAreRemovedByTheNextRun) {
  // A real leftover: a run killed outright (SIGKILL) cannot clean up after itself.
  std::optional<int> status;
  for (std::size_t seconds = 60; !status && seconds <= 960; seconds *= 2) {
    write_pcm(input, tone_frames(48000 * seconds, 220, 48000));
    status = signal_running_tool(args(), dir.path(), SIGKILL);
  }
  ASSERT_TRUE(status.has_value()) << "every run finished before it could be killed";
  const std::vector<std::string> killed = temporaries(dir.path());
  ASSERT_EQ(killed.size(), 1u);

  // Made-up neighbours: only leftovers of this target's runs, this user's, older than the
  // next run and whose process is gone, may go.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const auto hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  const auto in_an_hour = std::filesystem::file_time_type::clock::now() + std::chrono::hours(1);
  struct Neighbour {
    std::string name;
    bool folder;
    std::filesystem::file_time_type written;
    bool removed;
  } neighbours[] = {
      {".out.pcm.stretch-" + dead + "-0", false, hour_ago, true},
      {".out.pcm.stretch-" + dead + "-7", false, hour_ago, true},
      {".out.pcm.stretch-" + std::to_string(::getpid()) + "-0", false, hour_ago, false},  // its run is alive
      {".out.pcm.stretch-" + dead + "-1", false, in_an_hour, false},                    // newer than the run
      {".out.pcm.stretch-" + dead + "-2", true, hour_ago, false},                       // a folder
      {".out.pcm.stretch-" + dead, false, hour_ago, false},                             // not the pattern
      {".out.pcm.stretch-x-0", false, hour_ago, false},
      {".other.pcm.stretch-" + dead + "-0", false, hour_ago, false},                    // another target
  };
  for (const auto& n : neighbours) {
    const std::string path = dir.file(n.name);
    if (n.folder) {
      std::filesystem::create_directory(path);
    } else {
      write_bytes(path, "partial");
    }
    std::filesystem::last_write_time(path, n.written);
  }
  const std::string foreign = ".out.pcm.stretch-" + dead + "-4";
  if (::geteuid() == 0) {
    write_bytes(dir.file(foreign), "partial");
    std::filesystem::last_write_time(dir.file(foreign), hour_ago);
    ASSERT_EQ(::chown(dir.file(foreign).c_str(), 65534, 65534), 0);
  }

  write_pcm(input, tone_frames(4800, 220, 48000));
  ASSERT_EQ(run_tool(args()).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file(killed[0]))) << "the killed run's file";
  for (const auto& n : neighbours) {
    EXPECT_EQ(std::filesystem::exists(dir.file(n.name)), !n.removed) << n.name;
  }
  if (::geteuid() == 0) {
    EXPECT_TRUE(std::filesystem::exists(dir.file(foreign))) << "another user's file";
  }
  EXPECT_EQ(read_bytes(output).size(), 4800u * 8);
}

TEST_F(Cli, ARelativeOutputThatDoesNotExistYetFindsTheLeftoversBesideIt) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string leftover = dir.file(".fresh.pcm.stretch-" + std::to_string(gone) + "-0");
  write_bytes(leftover, "partial");
  std::filesystem::last_write_time(leftover, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  write_pcm(input, tone_frames(4800, 220, 48000));
  ASSERT_FALSE(std::filesystem::exists(dir.file("fresh.pcm")));
  Outcome r = run_tool({input, reference, "fresh.pcm", "200", "0", "0", "1"}, 0, dir.path().c_str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_bytes(dir.file("fresh.pcm")).size(), 4800u * 8);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

// The program picks its block from the reference's pitch. A voice with a vibrato of 4% at
// 5 Hz, shifted with a steady reference tone, must keep its own glide, moved by the interval
// the program derives from its own reading of that reference, and its level: the input's
// when the formants move along, the ideal output's when they are kept.
struct GlideThroughProgram {
  const char* name;
  quality::Voice voice;
  double reference_hz, target_hz, formant_a, formant_b;
  bool level_of_ideal;
  double level_tolerance_db;
};

class CliGlide : public Cli, public ::testing::WithParamInterface<GlideThroughProgram> {};

TEST_P(CliGlide, AVoiceKeepsItsGlidesThroughTheProgram) {
  using namespace quality;
  const GlideThroughProgram& c = GetParam();
  constexpr std::size_t kFrames = 3 * 48000, kFrom = 48000, kTo = kFrames - 6000;
  const auto mono = c.voice.render(kFrames, 1.0);
  write_pcm(input, quality::stereo(mono, 0.9));
  const auto steady = tone_frames(32000, c.reference_hz, 16000);
  write_pcm(reference, steady);
  auto text = [](double v) {
    std::ostringstream o;
    o << v;
    return o.str();
  };
  Outcome r = run_tool(args(text(c.target_hz), text(c.formant_a), text(c.formant_b), "1"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto out = left(read_pcm(output));
  ASSERT_EQ(out.size(), kFrames);

  const auto settings =
      derive_shape_settings(estimate_reference_pitch(steady, 32000), {c.target_hz, c.formant_a, c.formant_b, 1});
  const double ratio = std::exp2(settings.transpose_semitones / 12);
  ASSERT_NEAR(ratio, std::exp2(5.0 / 12), 0.01);
  const auto ideal = c.voice.render(kFrames, ratio);
  const auto track = pitch_track(out, kFrom, kTo);
  const TrackAgreement agreement = compare_tracks(track, pitch_track(ideal, kFrom, kTo));
  EXPECT_GT(agreement.voiced, int(track.size()) * 9 / 10);
  EXPECT_LE(agreement.worst_cents, 8.0) << "cents off the voice's own glide";
  const auto& level_reference = c.level_of_ideal ? ideal : mono;
  EXPECT_NEAR(rms_db(out, kFrom, kTo) - rms_db(level_reference, kFrom, kTo), 0.0, c.level_tolerance_db);
}

// Both move the voice up a fourth: a 220 Hz voice with its formants moved along, and a
// 100 Hz voice with its formants kept (formant shifts of 0).
INSTANTIATE_TEST_SUITE_P(
    Voices, CliGlide,
    ::testing::Values(
        GlideThroughProgram{"HighVoiceFormantsMoved",
                            {"gliding", 220, {{850, 130}, {1350, 150}, {2900, 220}, {3900, 260}}, 300, 0.04},
                            220, 293.66, 5, 5, false, 0.25},
        GlideThroughProgram{"LowVoiceFormantsKept",
                            {"gliding", 100, {{600, 110}, {1100, 130}, {2500, 200}, {3500, 250}}, 300, 0.04},
                            100, 133.48, 0, 0, true, 0.15}),
    [](const ::testing::TestParamInfo<GlideThroughProgram>& info) { return std::string(info.param.name); });

// A high voice moved down an octave with its formants kept keeps its glide through the
// program too (the reference's pitch gives the block).
TEST_F(Cli, AHighVoiceMovedDownAnOctaveKeepsItsGlideThroughTheProgram) {
  using namespace quality;
  constexpr std::size_t kFrames = 3 * 48000, kFrom = 48000, kTo = kFrames - 6000;
  const Voice voice{"gliding", 220, {{850, 130}, {1350, 150}, {2900, 220}, {3900, 260}}, 300, 0.04};
  write_pcm(input, quality::stereo(voice.render(kFrames, 1.0), 0.9));
  const auto steady = tone_frames(32000, 220, 16000);
  write_pcm(reference, steady);
  Outcome r = run_tool(args("110", "0", "0", "1"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto out = left(read_pcm(output));
  ASSERT_EQ(out.size(), kFrames);

  const auto settings = derive_shape_settings(estimate_reference_pitch(steady, 32000), {110, 0, 0, 1});
  const double ratio = std::exp2(settings.transpose_semitones / 12);
  ASSERT_NEAR(ratio, 0.5, 0.01);
  const auto ideal = voice.render(kFrames, ratio);
  const auto expected = pitch_track(ideal, kFrom, kTo);
  const int ideal_voiced = static_cast<int>(std::count_if(expected.begin(), expected.end(), [](double hz) { return hz > 0; }));
  const TrackAgreement agreement = compare_tracks(pitch_track(out, kFrom, kTo), expected);
  EXPECT_GE(agreement.voiced, ideal_voiced * 8 / 10) << "of " << ideal_voiced << " frames voiced in the ideal output";
  EXPECT_LE(agreement.worst_cents, 8.0) << "cents off the voice's own glide";
}

// A hiss that stops dead before a pause keeps out of the pause through the program too (the
// reference's pitch gives the block, the formant settings whether the envelope is warped).
TEST_F(Cli, AHissThatEndsInAPauseStaysOutOfItThroughTheProgram) {
  using namespace quality;
  constexpr std::size_t kFrames = 2 * 48000;
  const Voice voice{"high", 220, {{850, 130}, {1350, 150}, {2900, 220}, {3900, 260}}};
  const HissThenVoice fixture = hiss_then_voice(voice, kFrames, 48000);
  write_pcm(input, quality::stereo(fixture.mono, 0.9));
  write_pcm(reference, tone_frames(32000, 220, 16000));
  for (const char* formant : {"0", "5"}) {
    SCOPED_TRACE(testing::Message() << "formant shift " << formant);
    Outcome r = run_tool(args("293.66", formant, formant, "1"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto out = left(read_pcm(output));
    ASSERT_EQ(out.size(), kFrames);
    EXPECT_GE(fixture.pause_under_hiss_db(out), 24.0);
  }
}

// A burst or an abrupt onset stays out of the silence before it through the program too (the
// reference's pitch gives the block and the formant base).
TEST_F(Cli, OnsetsStayOutOfTheSilenceBeforeThemThroughTheProgram) {
  using namespace quality;
  const Voice voice{"male", 120, {{650, 110}, {1100, 130}, {2500, 200}, {3500, 250}}};
  struct Case {
    const char* fixture;
    const char* target;  // 5 semitones under or over the reference's 120.3 Hz
    const char* formant;
    double bound_db;     // a multi-resolution shifter's figure on this fixture
  };
  const Plosives bursts = plosives(voice, 4), words = word_onsets(voice, 4);
  write_pcm(reference, tone_frames(32000, 120, 16000));
  for (const Case& c : {Case{"plosives", "90.13", "0", -36.4}, Case{"plosives", "160.58", "5", -27.4},
                        Case{"word onsets", "90.13", "0", -44.5}, Case{"word onsets", "160.58", "5", -35.9}}) {
    SCOPED_TRACE(testing::Message() << c.fixture << ", target " << c.target << " Hz, formant shift " << c.formant);
    const Plosives& fixture = std::string_view(c.fixture) == "plosives" ? bursts : words;
    write_pcm(input, quality::stereo(fixture.mono, 0.9));
    Outcome r = run_tool(args(c.target, c.formant, c.formant, "1"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto out = left(read_pcm(output));
    ASSERT_EQ(out.size(), fixture.mono.size());
    EXPECT_LE(fixture.pre_echo_db(out), c.bound_db) << "dB before the onsets against after them";
  }
}

// The voice both click tests run through the program: off the bin grid, with one click 10 dB
// under its peak at 2 s, and a steady reference tone at its pitch.
struct ClickInVoice {
  quality::Voice voice;
  std::vector<float> mono;
  quality::VoiceWithClick fixture;
  std::vector<float> steady;
};
ClickInVoice click_in_voice(std::size_t frames) {
  const quality::Voice voice{"off the grid", 104.3, {{600, 110}, {1100, 130}, {2500, 200}, {3500, 250}}};
  auto mono = voice.render(frames, 1.0, 0.08, 5000);
  auto fixture = quality::voice_with_click(mono, 2 * 48000 + 137, 10.0);
  return {voice, std::move(mono), std::move(fixture), tone_frames(32000, 104.3, 16000)};
}

// A click inside a voice leaves the voice's harmonics on their tracks through the program too
// (the reference's pitch gives the block and the formant base).
TEST_F(Cli, AClickLeavesTheHarmonicsOfAVoiceOnTheirTracksThroughTheProgram) {
  using namespace quality;
  constexpr std::size_t kFrames = 3 * 48000;
  const auto [voice, mono, fixture, steady] = click_in_voice(kFrames);
  write_pcm(reference, steady);
  struct Case {
    const char* target;
    const char* formant;
    double most_db;
  };
  for (const Case& c : {Case{"52.15", "0", -10.0}, Case{"78.13", "-5", -32.0}}) {
    SCOPED_TRACE(testing::Message() << "target " << c.target << " Hz, formant shift " << c.formant);
    write_pcm(input, quality::stereo(mono, 0.9));
    Outcome r = run_tool(args(c.target, c.formant, c.formant, "1"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto alone = left(read_pcm(output));
    write_pcm(input, quality::stereo(fixture.mono, 0.9));
    r = run_tool(args(c.target, c.formant, c.formant, "1"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto out = left(read_pcm(output));
    ASSERT_EQ(out.size(), kFrames);
    ASSERT_EQ(alone.size(), kFrames);

    const auto settings = derive_shape_settings(estimate_reference_pitch(steady, 32000),
                                                {std::stod(c.target), std::stod(c.formant), std::stod(c.formant), 1});
    const double f0 = voice.f0 * std::exp2(settings.transpose_semitones / 12);
    EXPECT_LE(fixture.harmonic_change_db(out, alone, f0, 8), c.most_db);
  }
}

// Nor does it leave a copy of the voice at its unshifted pitch around the click (here with the
// formants moved along: the old reset left it 35 dB under the shifted harmonics).
TEST_F(Cli, AClickInsideAVoiceLeavesNoCopyOfItAtTheUnshiftedPitchThroughTheProgram) {
  using namespace quality;
  constexpr std::size_t kFrames = 3 * 48000;
  const auto [voice, mono, fixture, steady] = click_in_voice(kFrames);
  write_pcm(reference, steady);
  write_pcm(input, quality::stereo(mono, 0.9));
  Outcome r = run_tool(args("85.04", "-3.5", "-3.5", "1"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto alone = left(read_pcm(output));
  write_pcm(input, quality::stereo(fixture.mono, 0.9));
  r = run_tool(args("85.04", "-3.5", "-3.5", "1"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto out = left(read_pcm(output));
  ASSERT_EQ(out.size(), kFrames);
  ASSERT_EQ(alone.size(), kFrames);

  const auto settings = derive_shape_settings(estimate_reference_pitch(steady, 32000), {85.04, -3.5, -3.5, 1});
  const double ratio = std::exp2(settings.transpose_semitones / 12);
  EXPECT_LE(fixture.unshifted_trace_db(out, alone, voice.f0, ratio, 12), -40.0);
}

// A voice's lines halfway between its harmonics stay under them through the program, moved
// up a fourth with the formants kept (the old gain lifted them 8 dB against the harmonics,
// and a tracker read the octave below in every frame).
TEST_F(Cli, LinesHalfwayBetweenTheHarmonicsStayUnderThemThroughTheProgram) {
  using namespace quality;
  constexpr std::size_t kFrames = 3 * 48000, kFrom = 48000, kTo = kFrames - 6000;
  const auto steady = tone_frames(32000, 220, 16000);
  write_pcm(reference, steady);
  const auto settings = derive_shape_settings(estimate_reference_pitch(steady, 32000), {293.66, 0, 0, 1});
  const double ratio = std::exp2(settings.transpose_semitones / 12);
  ASSERT_NEAR(ratio, std::exp2(5.0 / 12), 0.01);
  const HalfwayLines voice = halfway_lines(220, ratio, -40.0, kFrames);
  write_pcm(input, quality::stereo(voice.mono, 0.9));
  Outcome r = run_tool(args("293.66", "0", "0", "1"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto out = left(read_pcm(output));
  ASSERT_EQ(out.size(), kFrames);
  EXPECT_LE(voice.worst_rise_db(out, kFrom), 3.0);
  const auto track = pitch_track(out, kFrom, kTo);
  const int close = frames_on_pitch(track, 220 * ratio).close;
  EXPECT_GE(close, int(track.size()) * 9 / 10) << close << " of " << track.size() << " frames within 20 cents";
}

}  // namespace
}  // namespace stretch
