// Load on a running server over loopback: N keep-alive clients POST /tokenize for a fixed
// time, then the counts by status, requests per second and the server's resident memory
// before and after. Bounded in clients and time; stops by itself.
//
//   model_server_load PORT KEY_FILE SERVER_PID [CLIENTS=64] [SECONDS=10]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "http_client.h"

using namespace fw::model_server::testing;

static long resident_kb(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: model_server_load PORT KEY_FILE SERVER_PID [CLIENTS] [SECONDS]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::stoi(argv[1]));
  std::ifstream kf(argv[2], std::ios::binary);
  std::stringstream ks;
  ks << kf.rdbuf();
  const std::string key = ks.str();
  const long pid = std::stol(argv[3]);
  const int clients = std::min(argc > 4 ? std::stoi(argv[4]) : 64, 512);
  const int seconds = std::min(argc > 5 ? std::stoi(argv[5]) : 10, 120);

  const std::string body = R"({"content":"The lighthouse keeper counted the ships that never came back."})";
  const std::string req = request("POST", "/tokenize", body, key);

  // Warm-up so the first figure is not the allocator's.
  for (int i = 0; i < 200; ++i) exchange(port, "POST", "/tokenize", body, key);
  const long rss_before = resident_kb(pid);

  std::mutex m;
  std::map<int, long> statuses;
  std::atomic<long> broken{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&] {
      std::map<int, long> mine;
      auto client = std::make_unique<RawClient>(port);
      while (std::chrono::steady_clock::now() < end) {
        std::optional<HttpResponse> r;
        if (client->send(req)) r = client->read(std::chrono::seconds(10));
        if (!r) {
          ++broken;
          client = std::make_unique<RawClient>(port);
          continue;
        }
        ++mine[r->status];
      }
      std::lock_guard l(m);
      for (auto [s, n] : mine) statuses[s] += n;
    });
  }
  // Resident memory once every client is connected, and at the end: flat means no growth
  // with the number of requests.
  std::this_thread::sleep_for(std::chrono::seconds(std::max(1, seconds / 5)));
  const long rss_early = resident_kb(pid);
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_after = resident_kb(pid);

  long total = 0, failed = 0;
  std::printf("clients %d, %.1f s\n", clients, elapsed);
  for (auto [s, n] : statuses) {
    std::printf("status %d: %ld\n", s, n);
    total += n;
    if (s != 200 && s != 409) failed += n;
  }
  std::printf("broken connections: %ld\n", broken.load());
  std::printf("requests per second: %.0f (answered 200: %.0f/s)\n", total / elapsed, statuses[200] / elapsed);
  std::printf("server RSS: %ld kB idle, %ld kB with all clients connected, %ld kB at the end\n", rss_before,
              rss_early, rss_after);
  return failed == 0 && broken == 0 ? 0 : 1;
}
