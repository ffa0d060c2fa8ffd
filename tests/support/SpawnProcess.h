// Starts a program as a child with posix_spawn, for tests and benchmarks that run real processes.
// Header-only and free of GoogleTest, so the benchmarks can use it too.
#pragma once

#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

// Runs args[0] (a path, not searched for) with args as its arguments and this process's
// environment. out_fd and err_fd, when not -1, become its standard output and error; cwd, when
// given, is its working directory; in_fd, when not -1, its standard input. Returns the child's
// pid, or -1 when it could not be started.
inline pid_t SpawnProcess(const std::vector<std::string>& args, int out_fd = -1, int err_fd = -1,
                          const char* cwd = nullptr, int in_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}
