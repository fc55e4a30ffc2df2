#include "testing/net_kit.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace bm::testkit {

TestPki::TestPki() {
  const std::string d = dir_.path() + "/";
  auto ca = [&](const std::string& name) {
    make("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
         name + ".key -out " + d + name + ".pem -days 2 -subj '/CN=Test " + name +
         "' -addext basicConstraints=critical,CA:TRUE -addext "
         "keyUsage=critical,keyCertSign,cRLSign");
    return d + name + ".pem";
  };
  ca1 = ca("ca1");
  ca2 = ca("ca2");
  server = issue("server", "ca1", "DNS:localhost,IP:127.0.0.1,IP:::1");
  name_only = issue("name_only", "ca1", "DNS:localhost");
  other_name = issue("other_name", "ca1", "DNS:other.example");
  server_ca2 = issue("server_ca2", "ca2", "DNS:localhost,IP:127.0.0.1");
  make("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
       "self.key -out " + d +
       "self.pem -days 2 -subj /CN=localhost -addext "
       "subjectAltName=DNS:localhost,IP:127.0.0.1");
  self_signed = {d + "self.pem", d + "self.key"};
}

bool TestPki::make(const std::string& cmd) {
  if (!ok_) {
    return false;
  }
  auto r = runCommand(cmd + " 2>&1");
  if (r.exit_code != 0) {
    ok_ = false;
    error_ = cmd + ": " + r.output;
  }
  return ok_;
}

CertKey TestPki::issue(const std::string& name, const std::string& ca, const std::string& san) {
  const std::string d = dir_.path() + "/";
  dir_.write(name + ".ext", "subjectAltName=" + san +
                                "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  make("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + name +
       ".key -out " + d + name + ".csr -subj /CN=" + name);
  make("openssl x509 -req -in " + d + name + ".csr -CA " + d + ca + ".pem -CAkey " + d + ca +
       ".key -CAcreateserial -out " + d + name + ".pem -days 2 -extfile " + d + name + ".ext");
  return {d + name + ".pem", d + name + ".key"};
}

std::string python3() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

HttpFake::HttpFake(const Options& o) {
  std::vector<std::string> argv = o.prefix;
  argv.insert(argv.end(), {python3(), o.script.empty() ? BM_HTTPFAKE : o.script, "--host", o.host});
  if (!o.tls.cert.empty()) {
    argv.insert(argv.end(), {"--cert", o.tls.cert, "--key", o.tls.key});
  }
  argv.insert(argv.end(), o.extra_args.begin(), o.extra_args.end());
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  std::string line = readLine(15000);
  try {
    auto j = nlohmann::json::parse(line);
    port_ = j.at("port").get<uint16_t>();
  } catch (const std::exception&) {
    port_ = 0;
  }
}

HttpFake::~HttpFake() {
  if (to_child_ >= 0) {
    close(to_child_);
  }
  if (from_child_ >= 0) {
    close(from_child_);
  }
  stopChild(pid_, SIGKILL);
}

std::string HttpFake::readLine(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      return "";
    }
    pollfd p{from_child_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) {
      return "";
    }
    char buf[65536];
    ssize_t n = read(from_child_, buf, sizeof buf);
    if (n <= 0) {
      return "";
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

nlohmann::json HttpFake::command(const nlohmann::json& cmd) {
  std::string line = cmd.dump() + "\n";
  if (write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return {{"error", "write failed"}};
  }
  std::string answer = readLine(15000);
  try {
    return nlohmann::json::parse(answer);
  } catch (const std::exception&) {
    return {{"error", "no answer"}};
  }
}

void HttpFake::script(const std::string& method, const std::string& path, nlohmann::json answers) {
  (void)command({{"cmd", "script"}, {"method", method}, {"path", path}, {"answers", answers}});
}

nlohmann::json HttpFake::records() { return command({{"cmd", "records"}})["records"]; }
nlohmann::json HttpFake::conns() { return command({{"cmd", "conns"}})["conns"]; }

bool portOpen(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

ProxyProcess::~ProxyProcess() { stopChild(pid_, SIGKILL); }

std::string fakePath(const std::string& name) {
  std::string httpfake = BM_HTTPFAKE;
  return httpfake.substr(0, httpfake.rfind('/') + 1) + name;
}

std::unique_ptr<ProxyProcess> ProxyProcess::tinyproxy(const TempDir& dir,
                                                      const std::vector<std::string>& extra,
                                                      const std::string& netns) {
  std::unique_ptr<ProxyProcess> p(new ProxyProcess());
  for (int attempt = 0; attempt < 5 && !p->ok(); ++attempt) {
    uint16_t port = freePort();
    std::string conf = "Port " + std::to_string(port) + "\nListen 127.0.0.1\nLogLevel Connect\n";
    for (const auto& l : extra) {
      conf += l + "\n";
    }
    std::string path = dir.write("tinyproxy" + std::to_string(attempt) + ".conf", conf);
    p->log_path_ = dir.file("tinyproxy" + std::to_string(attempt) + ".log");
    std::vector<std::string> argv = {"tinyproxy", "-d", "-c", path};
    if (!netns.empty()) {
      argv.insert(argv.begin(), {"ip", "netns", "exec", netns});
    }
    // tinyproxy in the foreground logs to its standard output.
    int log_fd = ::open(p->log_path_.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    pid_t pid = spawn(argv, p->log_path_, log_fd);
    ::close(log_fd);
    auto ready = [&] {
      if (netns.empty()) {
        return portOpen(port);
      }
      return runCommand("ip netns exec " + netns + " bash -c '</dev/tcp/127.0.0.1/" +
                        std::to_string(port) + "' 2>/dev/null")
                 .exit_code == 0;
    };
    if (waitFor(ready, std::chrono::milliseconds(5000))) {
      p->pid_ = pid;
      p->port_ = port;
    } else {
      stopChild(pid, SIGKILL);
    }
  }
  return p;
}

std::unique_ptr<ProxyProcess> ProxyProcess::microsocks(const TempDir& dir, const std::string& user,
                                                       const std::string& password) {
  std::unique_ptr<ProxyProcess> p(new ProxyProcess());
  for (int attempt = 0; attempt < 5 && !p->ok(); ++attempt) {
    uint16_t port = freePort();
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!user.empty()) {
      argv.insert(argv.end(), {"-u", user, "-P", password});
    }
    p->log_path_ = dir.file("microsocks" + std::to_string(attempt) + ".log");
    pid_t pid = spawn(argv, p->log_path_);
    if (waitFor([&] { return portOpen(port); }, std::chrono::milliseconds(5000))) {
      p->pid_ = pid;
      p->port_ = port;
    } else {
      stopChild(pid, SIGKILL);
    }
  }
  return p;
}

}  // namespace bm::testkit
