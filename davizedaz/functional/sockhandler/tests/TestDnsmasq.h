// dnsmasq as the tests' name server on 127.0.0.1:53, inside the test's own
// network and mount namespaces (the runner points /etc/resolv.conf at it).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace dnstest {

class Dnsmasq {
 public:
  // Serves `hosts` (a hosts file's text) from a fresh directory made from
  // `dirTemplate` (ending in XXXXXX); `extra` adds SRV records and forwarders.
  // Returns once dnsmasq has read the hosts file. With `echoLog` its log goes
  // to the test's stderr.
  bool start(const std::string& dirTemplate, const std::string& hosts, const std::vector<std::string>& extra,
             bool echoLog) {
    std::vector<char> tmpl(dirTemplate.begin(), dirTemplate.end());
    tmpl.push_back('\0');
    if (!mkdtemp(tmpl.data())) return false;
    dir_ = tmpl.data();
    std::ofstream(dir_ + "/hosts") << hosts;
    std::vector<std::string> args = {
        "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--pid-file=",
        "--user=root", "--listen-address=127.0.0.1", "--bind-interfaces", "--log-facility=-",
        "--addn-hosts=" + dir_ + "/hosts"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    int rc = posix_spawnp(&pid_, "dnsmasq", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return false;
    }
    FILE* log = fdopen(out[0], "r");
    char line[512];
    bool ready = false;
    while (!ready && fgets(line, sizeof line, log)) {
      if (echoLog) fputs(line, stderr);
      ready = strstr(line, "/hosts - ") != nullptr;
    }
    // Keep draining its log so it never blocks on a full pipe.
    std::thread([log, echoLog] {
      char rest[512];
      while (fgets(rest, sizeof rest, log))
        if (echoLog) fputs(rest, stderr);
      fclose(log);
    }).detach();
    return ready;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      const std::string cmd = "rm -rf " + dir_;
      if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir_.c_str());
      dir_.clear();
    }
  }

  // The directory of the hosts file; tests may keep files of their own there.
  const std::string& dir() const { return dir_; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
};

}  // namespace dnstest
