/*
 * Forwards bytes between TCP clients and a Unix-socket server from a single poll loop, with a
 * one-chunk buffer for each direction. The constructor sets up the listener and the wake pipe
 * before it starts the thread; from then on the loop alone touches the connections. Other threads
 * reach it through the fields under mutex_ and read its atomic counters. An armed byte budget
 * limits what is read from a client, and the connection is cut once those bytes have been sent on.
 */
#include "support/tcp_proxy_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr size_t kChunk = 16384;

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Closes with a reset instead of an orderly end: the peer's next read or
// write fails with ECONNRESET.
void Reset(int fd) {
  // Linger switched on with a time of zero makes close drop unsent data and send a reset.
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

int ConnectUnix(const std::string& path) {
  sockaddr_un address{};
  // A path that fills sun_path would leave no room for the ending zero, which the zeroed struct
  // supplies.
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Connects while the socket still blocks, so the result is known here; only then is it made
  // non-blocking for the poll loop.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address),
              sizeof address) != 0 ||
      !SetNonBlocking(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

// One client connection and its connection to the server. Bytes read from
// one side wait in its buffer until the other side has taken them all; only
// then is that side read again, so a budget of client bytes is exact.
struct TcpProxy::Pair {
  int client = -1;
  int server = -1;
  std::string toServer;
  std::string toClient;
  bool cutWhenSent = false;  // the budget ends with toServer
  bool serverEnded = false;  // close once toClient is sent
  bool closed = false;

  // Does nothing the second time, so a descriptor number the system has since reused is not closed
  // by mistake. The pair stays in the list, marked closed, until the round ends.
  void Close(bool cut) {
    if (closed) return;
    if (cut) {
      Reset(client);
    } else {
      close(client);
    }
    close(server);
    closed = true;
  }
};

TcpProxy::TcpProxy(std::string upstream) : upstream_(std::move(upstream)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads the choice back.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(listener_, reinterpret_cast<const sockaddr*>(&address),
           sizeof address) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) !=
          0 ||
      !SetNonBlocking(listener_) || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return;
  }
  // Set only after every step has worked, so ok() stays false after an early return. The
  // descriptors opened by then are closed in the destructor.
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

// The stop flag is set before the wake-up, so the loop finds it when poll returns. The descriptors
// are closed after the join, because the loop uses them until then. After a failed construction
// there is no thread to join.
TcpProxy::~TcpProxy() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
    }
    Wake();
    thread_.join();
  }
  if (listener_ >= 0) close(listener_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

// Replaces any budget still armed. No wake-up is needed, as the loop reads the budget just before
// it reads client bytes.
void TcpProxy::CutAfter(uint64_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  budget_ = static_cast<int64_t>(bytes);
}

void TcpProxy::Disarm() {
  std::lock_guard<std::mutex> guard(mutex_);
  budget_ = -1;
}

void TcpProxy::RefuseConnections(bool refuse) {
  std::lock_guard<std::mutex> guard(mutex_);
  refuse_ = refuse;
}

// The pipe does not block. If it is full the write fails, but the bytes already in it wake poll
// just as well.
void TcpProxy::Wake() {
  const char byte = 0;
  ssize_t ignored = write(wake_[1], &byte, 1);
  (void)ignored;
}

void TcpProxy::Serve() {
  std::vector<Pair> pairs;
  std::vector<pollfd> fds;
  char chunk[kChunk];
  for (;;) {
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});
    for (const Pair& pair : pairs) {
      // Each direction either reads or writes: an empty buffer asks for POLLIN on its source, a
      // filled one for POLLOUT on its destination. A slow receiver thus holds back its sender.
      short clientEvents = pair.toClient.empty() ? 0 : POLLOUT;
      if (pair.toServer.empty() && !pair.serverEnded) clientEvents |= POLLIN;
      short serverEvents = pair.toServer.empty() ? 0 : POLLOUT;
      if (pair.toClient.empty() && !pair.serverEnded) serverEvents |= POLLIN;
      fds.push_back({pair.client, clientEvents, 0});
      fds.push_back({pair.server, serverEvents, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      // Empties the pipe, or poll would return at once in each later round.
      while (read(wake_[0], chunk, sizeof chunk) > 0) {
      }
    }
    bool refuse;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stop_) break;
      // Copied so that the connect below runs without the mutex.
      refuse = refuse_;
    }
    if (fds[1].revents & POLLIN) {
      const int client =
          accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client >= 0) {
        // A failed connect resets the client just as a refusal does, but is not counted in
        // refused_.
        const int server = refuse ? -1 : ConnectUnix(upstream_);
        if (server < 0) {
          Reset(client);
          if (refuse) ++refused_;
        } else {
          Pair& pair = pairs.emplace_back();
          pair.client = client;
          pair.server = server;
        }
      }
    }
    // A pair accepted just now was not polled yet.
    const size_t polled = (fds.size() - 2) / 2;
    // Two fixed entries come first, then two for each pair. With three pairs polled, fds has 8
    // entries and `polled` is 3, so a fourth pair accepted above waits for the next round.
    for (size_t i = 0; i < polled; ++i) {
      Pair& pair = pairs[i];
      const short clientReady = fds[2 + 2 * i].revents;
      const short serverReady = fds[3 + 2 * i].revents;

      if ((clientReady & POLLOUT) && !pair.toClient.empty()) {
        const ssize_t sent = send(pair.client, pair.toClient.data(),
                                  pair.toClient.size(), MSG_NOSIGNAL);
        if (sent < 0 && !WouldBlock()) {
          pair.Close(false);
          continue;
        }
        if (sent > 0) pair.toClient.erase(0, static_cast<size_t>(sent));
      }
      if (pair.serverEnded && pair.toClient.empty()) {
        pair.Close(false);
        continue;
      }
      // Poll reports POLLHUP and POLLERR without being asked; the recv below then tells an end
      // from an error.
      if ((clientReady & (POLLIN | POLLHUP | POLLERR)) &&
          pair.toServer.empty()) {
        // Held across the recv, so that CutAfter or Disarm cannot change the budget between
        // reading and lowering it. The socket does not block, so the wait is short.
        std::unique_lock<std::mutex> guard(mutex_);
        // Reached after CutAfter(0): the pair is cut before anything is read.
        if (budget_ == 0) {
          budget_ = -1;
          guard.unlock();
          pair.Close(true);
          ++cuts_;
          continue;
        }
        size_t want = sizeof chunk;
        // Never reads past the budget. With 20000 bytes armed, a full first read takes 16384 and
        // leaves 3616, and the next takes at most 3616. At 0 the budget is disarmed and this pair
        // alone is marked for the cut.
        if (budget_ > 0) want = std::min(want, static_cast<size_t>(budget_));
        const ssize_t got = recv(pair.client, chunk, want, 0);
        if (got > 0) {
          pair.toServer.assign(chunk, static_cast<size_t>(got));
          if (budget_ > 0) {
            budget_ -= got;
            if (budget_ == 0) {
              budget_ = -1;
              pair.cutWhenSent = true;
            }
          }
        }
        guard.unlock();
        if (got == 0 || (got < 0 && !WouldBlock())) {
          pair.Close(false);  // the client has gone
          continue;
        }
      }

      if ((serverReady & POLLOUT) && !pair.toServer.empty()) {
        const ssize_t sent = send(pair.server, pair.toServer.data(),
                                  pair.toServer.size(), MSG_NOSIGNAL);
        if (sent < 0 && !WouldBlock()) {
          pair.Close(false);
          continue;
        }
        if (sent > 0) {
          // Counted when the server's socket takes the bytes, not when they are read from the
          // client.
          clientBytes_ += static_cast<uint64_t>(sent);
          pair.toServer.erase(0, static_cast<size_t>(sent));
        }
        // A partial send leaves bytes in toServer, so the cut waits for a later round.
        if (pair.toServer.empty() && pair.cutWhenSent) {
          pair.Close(true);
          ++cuts_;
          continue;
        }
      }
      if ((serverReady & (POLLIN | POLLHUP | POLLERR)) &&
          pair.toClient.empty() && !pair.serverEnded) {
        const ssize_t got = recv(pair.server, chunk, sizeof chunk, 0);
        if (got > 0) {
          pair.toClient.assign(chunk, static_cast<size_t>(got));
        } else if (got == 0 || !WouldBlock()) {
          // What the server said last (a FATAL message) still reaches the
          // client before the end.
          pair.serverEnded = true;
          if (pair.toClient.empty()) pair.Close(false);
        }
      }
    }
    // Erased only after the loop, since removing a pair earlier would shift the others away from
    // their poll entries.
    pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                               [](const Pair& pair) { return pair.closed; }),
                pairs.end());
  }
  for (Pair& pair : pairs) pair.Close(false);
}
