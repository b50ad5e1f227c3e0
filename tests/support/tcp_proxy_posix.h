// A TCP proxy on the loopback interface that stands between a client and a
// server listening on a Unix socket, and breaks connections on command: the
// network faults of a remote database, on one machine (POSIX).
//
// The proxy listens on 127.0.0.1 at a port of the kernel's choice and
// forwards each connection it accepts to the Unix socket `upstream`. One
// thread serves every connection with poll, so a cut is exact: after the
// n-th byte from client to server has been written to the server, both
// sides are closed before anything more passes in either direction. The
// client's side is closed with a reset (as a router or a dead host's
// kernel would), the server's side with a plain close, so the server reads
// the n bytes and then the end of the stream.
//
// Every member may be called from any thread while the proxy serves.
#ifndef SEFTA_TESTS_SUPPORT_TCP_PROXY_POSIX_H_
#define SEFTA_TESTS_SUPPORT_TCP_PROXY_POSIX_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class TcpProxy {
 public:
  // Starts listening and serving; ok() tells whether that worked.
  explicit TcpProxy(std::string upstream);
  // Stops serving and closes every connection.
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  bool ok() const { return port_ != 0; }
  // The port on 127.0.0.1 that clients connect to.
  int port() const { return port_; }

  // Cuts the connection that carries the `bytes`-th client byte from now on,
  // once that byte has reached the server (0: at the next byte the client
  // sends, of which none passes). One cut per call.
  void CutAfter(uint64_t bytes);
  // No cut armed.
  void Disarm();
  // While set, every new connection is reset at once, as by a server that is
  // gone; connections already made go on.
  void RefuseConnections(bool refuse);

  // Bytes passed from clients to the server so far.
  uint64_t clientBytes() const { return clientBytes_.load(); }
  // Connections cut by CutAfter, and connections refused, so far.
  int cuts() const { return cuts_.load(); }
  int refused() const { return refused_.load(); }

 private:
  struct Pair;
  void Serve();
  void Wake();

  const std::string upstream_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;

  std::mutex mutex_;  // guards the commands below
  bool stop_ = false;
  bool refuse_ = false;
  int64_t budget_ = -1;  // client bytes until the cut; -1: none armed

  std::atomic<uint64_t> clientBytes_{0};
  std::atomic<int> cuts_{0};
  std::atomic<int> refused_{0};
};

#endif  // SEFTA_TESTS_SUPPORT_TCP_PROXY_POSIX_H_
