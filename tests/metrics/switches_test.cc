/*
 * Checks how the metrics switches are worked out from environment variables and command-line
 * arguments, in two ways. In process, detail::ResolveSwitches is called with a fake getenv and a
 * handler that records every log message. End to end, a separate probe binary is spawned and its
 * single line of output is compared. RunProbe launches the probe with only the environment it is
 * given, collects its stdout through a pipe and kills it after a 60-second deadline, so a probe
 * that never exits reports status -1. The case tables fix which values and spellings turn
 * collection on, and that each switch is announced at most once, at info level.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/metrics.h"

// Read only to copy the sanitizer settings of this process into each probe's environment.
extern char** environ;

namespace quenbar::metrics {
namespace {

// Keeps the messages of the records it is given.
class Messages final : public log::Handler {
 public:
  // Every level is accepted, so nothing is filtered out before Handle; a record at a level other
  // than info is still kept but tagged, so it fails the comparison instead of vanishing.
  bool Enabled(log::Level) const override { return true; }
  Result<void> Handle(const log::Record& r) override {
    std::lock_guard lock(mu_);
    // For example, a warning with the message "X" is stored as "X (not info)".
    list_.push_back(r.message + (r.level == log::LevelInfo ? "" : " (not info)"));
    return {};
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) const override { return nullptr; }
  std::shared_ptr<log::Handler> WithGroup(std::string_view) const override { return nullptr; }
  std::vector<std::string> list() const {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  // Mutable so that the const list() can lock it; it guards list_ against records logged from
  // other threads.
  mutable std::mutex mu_;
  std::vector<std::string> list_;
};

// The expected announcements, compared as exact text and in order.
constexpr const char* kOn = "Enabling metrics collection";
constexpr const char* kOnExpensive = "Enabling expensive metrics collection";

TEST(Switches, EnvironmentAndArguments) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;  // program name first
    // Aggregate order is {enabled, expensive}, so {true, false} means only the basic switch is on.
    detail::Switches want;
    std::vector<std::string> announced;
  };
  const std::string prog = "quenbar-genesis";
  // From this table: RUVIK_METRICS accepts only 1, t, T, true, TRUE and True. An argument counts
  // when it is the exact lowercase word after any number of leading dashes, carries no "=value",
  // and may be the program name itself. Repeated switches are announced once.
  const Case cases[] = {
      {"nothing", {}, {prog}, {false, false}, {}},
      {"TRUE", {{"RUVIK_METRICS", "TRUE"}}, {prog}, {true, false}, {kOn}},
      {"1", {{"RUVIK_METRICS", "1"}}, {prog}, {true, false}, {kOn}},
      {"t", {{"RUVIK_METRICS", "t"}}, {prog}, {true, false}, {kOn}},
      {"T", {{"RUVIK_METRICS", "T"}}, {prog}, {true, false}, {kOn}},
      {"true", {{"RUVIK_METRICS", "true"}}, {prog}, {true, false}, {kOn}},
      {"True", {{"RUVIK_METRICS", "True"}}, {prog}, {true, false}, {kOn}},
      {"yes", {{"RUVIK_METRICS", "yes"}}, {prog}, {false, false}, {}},
      {"on", {{"RUVIK_METRICS", "on"}}, {prog}, {false, false}, {}},
      {"2", {{"RUVIK_METRICS", "2"}}, {prog}, {false, false}, {}},
      {"tRUE", {{"RUVIK_METRICS", "tRUE"}}, {prog}, {false, false}, {}},
      {"empty", {{"RUVIK_METRICS", ""}}, {prog}, {false, false}, {}},
      {"false", {{"RUVIK_METRICS", "false"}}, {prog}, {false, false}, {}},
      {"expensive alone", {{"RUVIK_METRICS_EXPENSIVE", "1"}}, {prog}, {false, true}, {kOnExpensive}},
      {"both variables",
       {{"RUVIK_METRICS", "true"}, {"RUVIK_METRICS_EXPENSIVE", "T"}},
       {prog},
       {true, true},
       {kOn, kOnExpensive}},
      {"bare word", {}, {prog, "metrics"}, {true, false}, {kOn}},
      {"one dash", {}, {prog, "-metrics"}, {true, false}, {kOn}},
      {"two dashes", {}, {prog, "--metrics"}, {true, false}, {kOn}},
      {"many dashes", {}, {prog, "-----metrics"}, {true, false}, {kOn}},
      {"with a value", {}, {prog, "--metrics=true"}, {false, false}, {}},
      {"other case", {}, {prog, "--Metrics"}, {false, false}, {}},
      {"longer word", {}, {prog, "--metrics2"}, {false, false}, {}},
      {"dashes only", {}, {prog, "--"}, {false, false}, {}},
      {"expensive word", {}, {prog, "---metrics.expensive"}, {false, true}, {kOnExpensive}},
      {"program name counts", {}, {"metrics"}, {true, false}, {kOn}},
      {"anywhere after other flags", {}, {prog, "--network", "devnet", "metrics"}, {true, false}, {kOn}},
      {"announced once",
       {{"RUVIK_METRICS", "1"}},
       {prog, "--metrics", "-metrics", "--metrics.expensive", "metrics.expensive"},
       {true, true},
       {kOn, kOnExpensive}},
  };
  for (const auto& c : cases) {
    auto messages = std::make_shared<Messages>();
    // Unset names give nullptr, which keeps an unset variable apart from the "empty" case, where
    // the variable is set to an empty value.
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    // A fresh handler for each case keeps announcements from carrying over between cases.
    detail::Switches got = detail::ResolveSwitches(getenv, c.args, log::NewLogger(messages));
    EXPECT_EQ(got.enabled, c.want.enabled) << c.name;
    EXPECT_EQ(got.expensive, c.want.expensive) << c.name;
    EXPECT_EQ(messages->list(), c.announced) << c.name;
  }
}

TEST(Switches, ArgumentsAreCapturedAtLoad) {
  // Filled before main runs, so the first entry is this test binary's own path.
  const auto& args = ProcessArguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("metrics_test"), std::string::npos) << args[0];
}

// The default status of -1 is also what a failed pipe or spawn returns, with empty output.
struct ProbeRun {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
};

// Runs the probe with exactly the given environment and arguments.
ProbeRun RunProbe(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // The first entry serves both as the path posix_spawn runs and as the child's program name.
  std::vector<std::string> argv_s = {QUENBAR_METRICS_PROBE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child does not inherit this process's environment, so a RUVIK_ variable set for the test
  // runner cannot leak into a case.
  std::vector<std::string> env_s = env;
  // Keep the sanitizers' settings so that their reports fail the run.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("ASAN_") || kv.starts_with("UBSAN_") || kv.starts_with("TSAN_") ||
        kv.starts_with("LSAN_")) {
      env_s.emplace_back(kv);
    }
  }
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipefd[2];
  // On pipe failure the run reports status -1 and no output.
  if (pipe(pipefd) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the write end; the child also closes its copy of the read end.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end; otherwise read would never see end-of-file while the
  // parent still held it open.
  close(pipefd[1]);
  ProbeRun run;
  if (rc != 0) {
    close(pipefd[0]);
    return run;
  }
  // A probe that does not end within the deadline is killed and reported
  // as killed (a meter worker holding the process open would never end).
  const auto deadline = start + std::chrono::seconds(60);
  char buf[256];
  for (;;) {
    // The remaining time is recomputed on each pass, so the 60 seconds cover the whole run rather
    // than each read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{pipefd[0], POLLIN, 0};
    // poll returns 0 on timeout and a negative value on error; both lead to a kill. A closed pipe
    // makes poll succeed, and the read below then returns 0.
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = read(pipefd[0], buf, sizeof buf);
    // Zero means end-of-file and a negative value means a read error; either ends collection.
    if (n <= 0) break;
    run.out.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  // Also reaps a killed child, so no zombie is left behind.
  waitpid(pid, &status, 0);
  // A child ended by SIGKILL is not WIFEXITED, so it is reported as -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(Switches, ProcessSwitchesEndToEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> env, args;
    std::string want;
  };
  // The probe's output must match exactly, including the trailing newline.
  const std::string off = "enabled=0 expensive=0 static=inert counter=0 meter=0 timer=0 worker=0\n";
  const std::string on = "enabled=1 expensive=0 static=working counter=3 meter=2 timer=1 worker=1\n";
  const Case cases[] = {
      {"off by default", {}, {}, off},
      {"variable", {"RUVIK_METRICS=true"}, {}, on},
      {"unparsable variable", {"RUVIK_METRICS=yes"}, {}, off},
      {"argument", {}, {"--network", "devnet", "--metrics"}, on},
      {"argument with a value", {}, {"--metrics=1"}, off},
      {"expensive only", {"RUVIK_METRICS_EXPENSIVE=1"}, {"metrics.expensive"},
       "enabled=0 expensive=1 static=inert counter=0 meter=0 timer=0 worker=0\n"},
      {"both", {}, {"-metrics", "---metrics.expensive"},
       "enabled=1 expensive=1 static=working counter=3 meter=2 timer=1 worker=1\n"},
  };
  for (const auto& c : cases) {
    // Each case gets only its listed variables; for example, "RUVIK_METRICS=yes" must stay off
    // here, just as in the in-process table.
    ProbeRun run = RunProbe(c.args, c.env);
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.out, c.want) << c.name;
  }
}

TEST(SwitchesThreads, MeterWorkerNeitherHoldsTheProcessNorRacesItsExit) {
  // The worker never ends: a process that waited for it would be killed at
  // the deadline. The stress run exits while threads still mark, tick and
  // register; a sanitizer report would change its status.
  for (const char* mode : {"", "stress"}) {
    std::vector<std::string> args = {"--metrics"};
    // "stress" becomes the first argument, before "--metrics"; the empty mode adds nothing.
    if (*mode != '\0') args.insert(args.begin(), mode);
    ProbeRun run = RunProbe(args, {});
    // Status 0 shows that the probe exited by itself before the deadline, since a kill yields -1.
    EXPECT_EQ(run.status, 0) << mode;
    EXPECT_EQ(run.out, "enabled=1 expensive=0 static=working counter=3 meter=2 timer=1 worker=1\n") << mode;
  }
}

}  // namespace
}  // namespace quenbar::metrics
