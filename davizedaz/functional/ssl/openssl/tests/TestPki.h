// A throw-away PKI made with the openssl command at test time, and small
// child-process helpers for the peers a test starts (openssl, coturn).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testpki {

inline bool sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// dir/ca.pem, ca.key; leaf certificates signed by it on demand.
class Pki {
 public:
  Pki() {
    char tmpl[] = "/tmp/ostrel-pki-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
    ok_ = !dir_.empty() &&
          sh("cd " + dir_ + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                            "-keyout ca.key -out ca.pem -subj '/CN=Ostrel Test CA' -days 2 "
                            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
  }
  ~Pki() {
    if (!dir_.empty()) sh("rm -rf " + dir_);
  }
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // name.pem and name.key, subject CN=cn, optional subjectAltName text ("DNS:a,IP:1.2.3.4").
  bool leaf(const std::string& name, const std::string& cn, const std::string& san = "") {
    std::string ext = "basicConstraints=CA:FALSE\n";
    if (!san.empty()) ext += "subjectAltName=" + san + "\n";
    FILE* f = fopen(path(name + ".ext").c_str(), "w");
    if (!f) return false;
    fputs(ext.c_str(), f);
    fclose(f);
    return sh("cd " + dir_ + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
              name + ".key -out " + name + ".csr -subj '/CN=" + cn + "' && openssl x509 -req -in " + name +
              ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + name + ".pem -days 2 -extfile " + name +
              ".ext");
  }

 private:
  std::string dir_;
  bool ok_ = false;
};

// A child process with its standard input and output on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    out_ = fdopen(out[0], "r");
  }
  ~Child() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();  // the child's end is closed: the reader sees the end
    if (out_) fclose(out_);
  }
  // Reads output lines until one contains text (false at end of output).
  bool waitFor(const char* text) {
    char line[1024];
    while (out_ && fgets(line, sizeof line, out_)) {
      std::lock_guard<std::mutex> lock(mutex_);
      output_ += line;
      if (strstr(line, text)) return true;
    }
    return false;
  }
  // Goes on reading the output in the background: a chatty peer whose pipe
  // nobody reads stops at its next write once the pipe is full.
  void keepReading() {
    if (!out_ || reader_.joinable()) return;
    reader_ = std::thread([this] {
      char line[1024];
      while (fgets(line, sizeof line, out_)) {
        std::lock_guard<std::mutex> lock(mutex_);
        output_ += line;
      }
    });
  }
  void closeInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  std::string output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
  std::string output_;
  mutable std::mutex mutex_;
  std::thread reader_;
};

// Starts a program with its output in a file (its errors dropped), for peers
// whose output only their log matters of; -1 when it cannot start.
inline pid_t spawnQuiet(std::vector<std::string> args, const std::string& out = "/dev/null") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// coturn takes allocations once its relay servers are up, which it says in its log
// ("Total General servers"); its TCP listener opens before that.
inline bool turnServerReady(const std::string& log) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream f(log);
    std::stringstream text;
    text << f.rdbuf();
    if (text.str().find("Total General servers") != std::string::npos) return true;
    usleep(100000);
  }
  return false;
}

// 127.0.0.1:port, for probing whether a peer's port is up or free.
// Waits until a UDP socket is bound to port in this network namespace (a
// peer started in the background is ready once it is); false after 30 s.
inline bool waitUdpBound(int port) {
  char want[16];
  snprintf(want, sizeof want, ":%04X ", port);
  for (int i = 0; i < 3000; ++i) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    while (std::getline(f, line)) {
      const size_t at = line.find(want);
      if (at != std::string::npos && at < 30) return true;  // the local address column
    }
    usleep(10000);
  }
  return false;
}

inline sockaddr_in loopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace testpki
