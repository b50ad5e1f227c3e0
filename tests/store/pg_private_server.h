// PostgreSQL servers of a test's own, started and stopped with
// tools/pg-test-server.sh, so that restarting, killing or promoting one
// disturbs no other test (POSIX: popen, mkdtemp; only the *_posix_test.cc
// files include it).
#ifndef SEFTA_TESTS_STORE_PG_PRIVATE_SERVER_H_
#define SEFTA_TESTS_STORE_PG_PRIVATE_SERVER_H_

#if SEFTA_HAVE_LIBPQ

#include <stdlib.h>

#include <cstdio>
#include <string>

#include "store/pg_test_server.h"

class PrivateServer {
 public:
  // A server of its own; with a primary, a streaming standby of it that
  // the primary waits for at every commit.
  explicit PrivateServer(const PrivateServer* primary = nullptr) {
    char folder[] = "/tmp/sefta-pgr.XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    dir_ = folder;
    std::string uri;
    const bool started =
        primary == nullptr
            ? Script("start", &uri)
            : Script("standby", &uri, " '" + primary->dir_ + "'");
    if (started && !uri.empty()) uri_ = uri;
  }
  ~PrivateServer() {
    if (!dir_.empty()) Script("stop", nullptr);
  }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  // Empty when the server did not start.
  const std::string& uri() const { return uri_; }
  // The folder of its Unix socket.
  const std::string& dir() const { return dir_; }
  // pg_ctl restart -m fast.
  bool Restart() { return Script("restart", nullptr); }
  // pg_ctl stop -m immediate: the server ends at once, as in a crash.
  bool Kill() { return Script("kill", nullptr); }
  // A standby becomes a primary (pg_ctl promote, waiting until it is one).
  bool Promote() { return Script("promote", nullptr); }

 private:
  bool Script(const std::string& action, std::string* output,
              const std::string& more = "") {
    const std::string command =
        "bash '" + PgServerScript() + "' " + action + " '" + dir_ + "'" + more;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    std::string text;
    char chunk[256];
    while (fgets(chunk, sizeof chunk, pipe) != nullptr) text += chunk;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.pop_back();
    }
    if (output != nullptr) *output = text;
    return pclose(pipe) == 0;
  }

  std::string dir_;
  std::string uri_;
};

#endif  // SEFTA_HAVE_LIBPQ

#endif  // SEFTA_TESTS_STORE_PG_PRIVATE_SERVER_H_
