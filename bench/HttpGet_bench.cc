// HttpGet against libcurl's easy interface: both fetch the same small answer from the
// same loopback server, each request on a fresh connection, alternating so that both see
// the same machine state. Prints the median time per request of each and their ratio
// (HttpGet / libcurl; the goal is at most 1). Exits 1 when a ratio is above 1 or a
// request did not get the whole answer.
//
// The server costs little per request, so that its cost does not pull the ratio toward
// 1: one thread started before the timing, accepting in a loop, reading each request to
// its blank line and writing a prepared answer, nothing recorded.
//
//   build/release/bin/HttpGet_bench [rounds]      (default 2000 rounds per answer size)
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "framework/HttpClient.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Answer(size_t total) {
  const std::string start = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ";
  // The body length whose digits make the whole answer total bytes.
  for (size_t digits = 1;; ++digits) {
    const size_t body = total - start.size() - digits - 4;
    if (std::to_string(body).size() == digits) return start + std::to_string(body) + "\r\n\r\n" + std::string(body, 'a');
  }
}

struct CurlSink {
  char* data;
  size_t size = 0;
  size_t capacity;
};

size_t CurlWrite(char* ptr, size_t, size_t n, void* user) {
  auto* sink = static_cast<CurlSink*>(user);
  const size_t take = std::min(n, sink->capacity - sink->size);
  std::copy(ptr, ptr + take, sink->data + sink->size);
  sink->size += take;
  return n;
}

// Serves "/large" with one answer and every other path with the other, one
// connection at a time, on 127.0.0.1 and a port of the system's choice.
class LeanServer {
 public:
  LeanServer(std::string small, std::string large) : m_small(std::move(small)), m_large(std::move(large)) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 64) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("HttpGet_bench: server");
      std::exit(1);
    }
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~LeanServer() {
    m_stop = true;
    ::shutdown(m_fd, SHUT_RDWR);  // wakes the accept
    m_thread.join();
    ::close(m_fd);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

 private:
  void Serve() {
    char request[4096];
    while (!m_stop) {
      const int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      size_t got = 0;
      while (got < sizeof request - 1) {
        const ssize_t n = recv(c, request + got, sizeof request - 1 - got, 0);
        if (n <= 0) break;
        got += size_t(n);
        request[got] = '\0';
        if (std::strstr(request, "\r\n\r\n") != nullptr) break;
      }
      const std::string& answer = got >= 11 && std::memcmp(request, "GET /large ", 11) == 0 ? m_large : m_small;
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  const std::string m_small;
  const std::string m_large;
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void Fail(const char* what) {
  std::fprintf(stderr, "HttpGet_bench: %s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const std::string small = Answer(300);
  const std::string large = Answer(3072);

  LeanServer server(small, large);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) Fail("curl_easy_init failed");
  std::vector<char> buffer(8192);
  CurlSink sink{buffer.data(), 0, buffer.size()};
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERPWD, "admin:1234");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);

  std::printf("%-8s %8s %14s %14s %8s\n", "answer", "rounds", "HttpGet (us)", "libcurl (us)", "ratio");
  bool good = true;
  for (const auto& [path, answer] : {std::pair{std::string("/small"), &small}, std::pair{std::string("/large"), &large}}) {
    const std::string url = server.Url(path);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    std::vector<double> ours;
    std::vector<double> theirs;
    const int warmUp = std::min(rounds, 100);
    for (int i = 0; i < warmUp + rounds; ++i) {
      int size = int(buffer.size());
      int headerLength = 0;
      int socket = -1;
      auto t0 = Clock::now();
      const int result = HttpGet(url.c_str(), "admin", "1234", buffer.data(), &size, &headerLength, &socket,
                                 HTTP_MODE_CLOSE, 1, 2000);
      auto t1 = Clock::now();
      if (result != 1 || size_t(size) != answer->size()) Fail("HttpGet did not get the whole answer");

      sink.size = 0;
      auto t2 = Clock::now();
      const CURLcode code = curl_easy_perform(curl);
      auto t3 = Clock::now();
      const size_t body = answer->size() - (answer->find("\r\n\r\n") + 4);  // libcurl hands over the body only
      if (code != CURLE_OK || sink.size != body) Fail("libcurl did not get the whole answer");
      if (i < warmUp) continue;
      ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      theirs.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    }
    const double a = Median(ours);
    const double b = Median(theirs);
    std::printf("%-8s %8d %14.1f %14.1f %8.3f%s\n", (std::to_string(answer->size()) + " B").c_str(), rounds, a, b,
                a / b, a / b <= 1 ? "" : "  GOAL MISSED: above 1");
    good = good && a / b <= 1;
  }
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  std::printf("%s\n", good ? "goals met" : "GOALS MISSED");
  return good ? 0 : 1;
}
