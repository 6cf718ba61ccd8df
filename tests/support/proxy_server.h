#pragma once
// Starts Debian's tinyproxy for one test: a real HTTP proxy on 127.0.0.1, configured in a scratch folder
// so that it runs as whoever runs the test (root in CI included), optionally asking for a user name and
// password. Its log says which tunnels it opened. The destructor ends it and removes the folder.
//
//   ProxyServer proxy;                      // or ProxyServer({"user", "secret"}) for Basic authentication
//   proxy.url();                            // "http://127.0.0.1:<port>"
//   proxy.connects();                       // "127.0.0.1:8443", one per CONNECT it was asked for

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvanta::testing {

// A loopback port nothing listens on right now.
inline int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free loopback port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

inline bool accepts_connections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

class ProxyServer {
 public:
  using Credentials = std::pair<std::string, std::string>;

  explicit ProxyServer(std::optional<Credentials> basic_auth = std::nullopt) {
    char pattern[] = "/tmp/korvanta-proxy-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    log_ = dir_ + "/tinyproxy.log";
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(basic_auth);
    if (pid_ <= 0) throw std::runtime_error("tinyproxy did not start");
  }
  ~ProxyServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The host:port of every tunnel asked for, in order.
  std::vector<std::string> connects() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    const std::string marker = "): CONNECT ";
    for (std::string line; std::getline(in, line);) {
      auto at = line.find(marker);
      if (at == std::string::npos) continue;
      std::istringstream rest(line.substr(at + marker.size()));
      std::string target;
      rest >> target;
      out.push_back(target);
    }
    return out;
  }

 private:
  void start(const std::optional<Credentials>& basic_auth) {
    port_ = free_loopback_port();
    const std::string config = dir_ + "/tinyproxy.conf";
    {
      std::ofstream out(config);
      // No User or Group line: it stays the user who started it.
      out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 600\nLogFile \"" << log_
          << "\"\nLogLevel Connect\nMaxClients 64\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
      if (basic_auth) out << "BasicAuth " << basic_auth->first << " " << basic_auth->second << "\n";
    }
    pid_t pid = fork();
    if (pid == 0) {
      const char* argv[] = {"tinyproxy", "-d", "-c", config.c_str(), nullptr};
      execvp(argv[0], const_cast<char* const*>(argv));
      _exit(127);
    }
    // Listening, or gone (the port was taken meanwhile): a deadline only bounds a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts_connections(port_)) {
        pid_ = pid;
        return;
      }
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  std::string dir_, log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace korvanta::testing
