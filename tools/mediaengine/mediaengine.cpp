// Plays the outside media engine: obtains the connection manager, configures
// it and lets go of it, printing what happens.
#include "ostrel/ostrelconnectionmanager.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

bool loopThreadRunning() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    found = found || name == "fsm-in-a-box";
  }
  closedir(dir);
  return found;
}

void usage() {
  fprintf(stderr,
          "usage: mediaengine [--local-ip IP] [--turn-server HOST] [--turn-user USER] [--turn-password PASSWORD]\n"
          "                   [--use-turn] [--users N]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string localIp = "127.0.0.1", turnServer, turnUser, turnPassword;
  bool useTurn = false;
  int users = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string number;
    bool ok = true;
    if (arg == "--local-ip") ok = value(localIp);
    else if (arg == "--turn-server") ok = value(turnServer);
    else if (arg == "--turn-user") ok = value(turnUser);
    else if (arg == "--turn-password") ok = value(turnPassword);
    else if (arg == "--use-turn") useTurn = true;
    else if (arg == "--users" && (ok = value(number))) users = atoi(number.c_str());
    else ok = false;
    if (!ok || users < 1) {
      usage();
      return 2;
    }
  }

  Lurcan::RefPtr<Ostrel::ConnectionManager> manager;
  for (int u = 0; u < users; ++u) manager = Ostrel::ConnectionManager::create();
  printf("created: users %d, loop thread %s, refcount %d\n", users, loopThreadRunning() ? "running" : "missing",
         manager.get_refcount());

  manager->set_local_ip(localIp);
  manager->configure(localIp, turnServer, turnUser, turnPassword, useTurn);
  // The password is the caller's secret: never printed.
  printf("configured: local %s, turn server '%s', user '%s', turn %s\n", localIp.c_str(), turnServer.c_str(),
         turnUser.c_str(), useTurn ? "on" : "off");

  for (int u = 0; u < users; ++u) {
    Ostrel::ConnectionManager::destroy();
    // A joined thread can linger in /proc for a moment.
    bool running = loopThreadRunning();
    for (int i = 0; i < 300 && running && u == users - 1; ++i) {
      usleep(10000);
      running = loopThreadRunning();
    }
    printf("destroyed: %d left, loop thread %s\n", users - u - 1, running ? "running" : "stopped");
  }
  manager.reset();
  return loopThreadRunning() ? 1 : 0;
}
