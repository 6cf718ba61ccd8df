#pragma once
// Starts tests/support/https_server.py as a child process for one test: a real HTTPS server on
// 127.0.0.1 with a throwaway CA, scripted through a routes file. Header-only so that any test area can
// use it. The destructor stops the server and removes its temporary directory.
//
//   HttpsServer server;                       // or HttpsServer(HttpsServer::Plain) for plain HTTP
//   server.set_routes({{"/latest.json", {{"body", "{...}"}}}});
//   server.url("/latest.json");               // "https://127.0.0.1:<port>/latest.json"
//   server.ca_file();                         // PEM of the test CA
//   server.requests();                        // every request seen so far (method, path, headers)
//   server.answers();                         // every answer given so far (path, status, body bytes sent)

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_paths.h"

namespace korvanta::testing {

class HttpsServer {
 public:
  enum Mode { Tls, Plain };

  explicit HttpsServer(Mode mode = Tls) : mode_(mode) {
    char pattern[] = "/tmp/korvanta-https-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    routes_ = dir_ + "/routes.json";
    log_ = dir_ + "/requests.jsonl";
    sent_ = dir_ + "/sent.jsonl";
    set_routes(nlohmann::json::object());

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::string script = std::string(KORVANTA_SOURCE_DIR) + "/tests/support/https_server.py";
      std::vector<const char*> argv = {"/usr/bin/python3", script.c_str(), "--dir", dir_.c_str(),
                                       "--routes", routes_.c_str(), "--log", log_.c_str(), "--sent", sent_.c_str()};
      if (mode_ == Plain) argv.push_back("--plain");
      argv.push_back(nullptr);
      execv(argv[0], const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    auto info = nlohmann::json::parse(line, nullptr, false);
    if (info.is_discarded() || !info.contains("port")) {
      stop();
      throw std::runtime_error("the test HTTPS server did not start: " + line);
    }
    port_ = info["port"].get<int>();
    if (info["ca"].is_string()) ca_ = info["ca"].get<std::string>();
  }

  ~HttpsServer() { stop(); }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  const std::string& ca_file() const { return ca_; }
  const std::string& dir() const { return dir_; }
  std::string origin() const {
    return std::string(mode_ == Tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  std::string url(const std::string& path) const { return origin() + path; }

  // Replaces the routes; the server reads them on every request.
  void set_routes(const nlohmann::json& routes) const {
    std::string tmp = routes_ + ".tmp";
    std::ofstream(tmp) << routes.dump();
    std::filesystem::rename(tmp, routes_);
  }

  std::vector<nlohmann::json> requests() const { return read_lines(log_); }
  std::vector<nlohmann::json> answers() const { return read_lines(sent_); }

 private:
  static std::vector<nlohmann::json> read_lines(const std::string& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      // A line the server is still writing is left for the next read.
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (!line.empty() && !entry.is_discarded()) out.push_back(std::move(entry));
    }
    return out;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  Mode mode_;
  std::string dir_, routes_, log_, sent_, ca_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace korvanta::testing
