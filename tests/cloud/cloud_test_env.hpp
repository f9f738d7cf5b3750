#pragma once
// Shared pieces of the cloud tests: the ports of the loopback services, pointing the layer's
// clients at them (and AWS_ENDPOINT_URL at a closed loopback port, so a missed per-service
// override fails instead of leaving the machine), small scripted TCP servers, and a log capture.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <spdlog/sinks/base_sink.h>

namespace cloud_test {

inline std::map<std::string, std::string> read_ports() {
  std::ifstream in(std::string(TOLVANE_CLOUD_STATE_DIR) + "/ports.env");
  if (!in) throw std::runtime_error("cloud services are not running (no ports.env)");
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

inline std::string local_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// A loopback port that nothing listens on.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Services {
  int dynamodb = 0, s3 = 0, standin = 0;
  // Forwards to dynalite; GET /__drop_next makes it lose the next answer.
  int flaky_dynamodb = 0;

  static Services load() {
    const auto ports = read_ports();
    return {std::stoi(ports.at("DYNAMODB_PORT")), std::stoi(ports.at("S3_PORT")),
            std::stoi(ports.at("STANDIN_PORT")), std::stoi(ports.at("FLAKY_DYNAMODB_PORT"))};
  }

  // Points every client at the services; the generic variable at a closed port.
  void use() const {
    ::setenv("AWS_ENDPOINT_URL", local_url(closed_port()).c_str(), 1);
    ::setenv("AWS_ENDPOINT_URL_S3", local_url(s3).c_str(), 1);
    ::setenv("AWS_ENDPOINT_URL_DYNAMODB", local_url(dynamodb).c_str(), 1);
    ::setenv("AWS_ENDPOINT_URL_LAMBDA", local_url(standin).c_str(), 1);
    ::setenv("AWS_ENDPOINT_URL_COGNITO_IDENTITY", local_url(standin).c_str(), 1);
  }
};

// A plain unsigned GET (listing s3rver's bucket, the stand-in's statistics).
inline std::string http_get(const std::string& url) {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return body;
}

// Keys of a bucket below a prefix, through s3rver's ListObjectsV2 (it takes unsigned requests).
inline std::vector<std::string> list_keys(int s3_port, const std::string& bucket,
                                          const std::string& prefix) {
  const std::string xml =
      http_get(local_url(s3_port) + "/" + bucket + "?list-type=2&max-keys=1000&prefix=" + prefix);
  std::vector<std::string> keys;
  const std::regex key_re("<Key>([^<]*)</Key>");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), key_re); it != std::sregex_iterator();
       ++it) {
    keys.push_back((*it)[1]);
  }
  return keys;
}

// A loopback TCP server on its own thread. Each connection gets the next canned answer; an empty
// answer means: accept, read, and never answer (a service that hangs); closing() means: read the
// request and close the connection without a word (an answer lost on the way). It keeps the
// requests it read.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : open_) ::close(c);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  static std::string closing() { return std::string(1, '\x01'); }

  static std::string answer(int status, const std::string& body,
                            const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
           extra_headers + "\r\n" + body;
  }

 private:
  void run() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      const size_t i = static_cast<size_t>(connections_++);
      const std::string reply = i < answers_.size() ? answers_[i] : answers_.back();
      const std::string request = read_request(c);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (reply == closing()) {
        ::close(c);
        continue;
      }
      if (reply.empty()) {
        open_.push_back(c);  // never answers; closed at destruction
        continue;
      }
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  // Headers and as many body bytes as Content-Length gives.
  static std::string read_request(int c) {
    std::string text;
    char buf[65536];
    for (;;) {
      const auto end = text.find("\r\n\r\n");
      if (end != std::string::npos) {
        static const std::regex length_re("\r\n[Cc]ontent-[Ll]ength: *([0-9]+)");
        std::smatch m;
        const std::string head = text.substr(0, end);
        const size_t body = std::regex_search(head, m, length_re) ? std::stoul(m[1]) : 0;
        if (text.size() >= end + 4 + body) return text;
      }
      const ssize_t got = ::recv(c, buf, sizeof buf, 0);
      if (got <= 0) return text;
      text.append(buf, static_cast<size_t>(got));
    }
  }

  std::vector<std::string> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<int> open_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Collects formatted messages; safe from any thread.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(this->mutex_);
    return text_;
  }
  bool contains(const std::string& s) { return text().find(s) != std::string::npos; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    this->formatter_->format(msg, buf);
    text_.append(buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace cloud_test
