// Runs the command in this process, its standard output and error caught in
// memory, for tests that need what a child process hides: a fixed clock, or
// the thread the road runs on.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quenbar-genesis/command.h"

namespace quenbar::quenbar_genesis {

struct RunResult {
  int status = -1;
  std::string out, err;
};

// `env` gives everything but the two streams (its clock, say).
inline RunResult RunInProcess(const std::vector<std::string>& args, Environment env = {}) {
  char* outBuf = nullptr;
  char* errBuf = nullptr;
  size_t outLen = 0, errLen = 0;
  env.out = ::open_memstream(&outBuf, &outLen);
  env.err = ::open_memstream(&errBuf, &errLen);
  std::vector<std::string_view> views(args.begin(), args.end());
  RunResult r;
  r.status = Run("quenbar-genesis", views, env);
  std::fclose(env.out);
  std::fclose(env.err);
  r.out.assign(outBuf, outLen);
  r.err.assign(errBuf, errLen);
  std::free(outBuf);
  std::free(errBuf);
  return r;
}

}  // namespace quenbar::quenbar_genesis
