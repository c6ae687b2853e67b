// UDP over IPv4, wrapped once: sockets are close-on-exec, a batch read waits
// for its first datagram only (shutting the socket's reading down ends the
// wait), and set-up errors read like "listen udp4 0.0.0.0:37020: bind:
// address already in use".
// The per-datagram calls report errno values, so an empty queue or a failed
// send costs no allocation; Error values are made only when a text is needed.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sys.h"

namespace base {

// An IPv4 address and port; the address in network byte order.
struct UDPAddr4 {
  uint32_t ip = 0;
  int port = 0;

  static UDPAddr4 From(std::array<uint8_t, 4> b, int port);
  std::array<uint8_t, 4> Bytes() const;
  // "192.168.1.1:37020".
  std::string String() const;
  bool operator==(const UDPAddr4&) const = default;
};

// The sentinel of a read or write on a closed descriptor.
const Error& ErrClosed();
// True for the error of a read or write on a socket that is already closed.
bool IsClosed(const std::optional<Error>& err);

struct ListenOptions {
  bool pktinfo = false;  // IP_PKTINFO: report the arrival interface
  std::string device;    // SO_BINDTODEVICE when not empty
};

// What one read learned besides the payload.
struct DatagramInfo {
  UDPAddr4 from;
  int ifindex = 0;  // arrival interface; 0 when not known
};

// The outcome of one call: n bytes or messages, or the errno value.
struct IoResult {
  size_t n = 0;
  int err = 0;
  bool ok() const { return err == 0; }
};

class UDPSocket;

// Storage for reading up to n datagrams in one call, each cut to bufSize
// bytes; allocated once and reused, so reading allocates nothing.
class RecvBatch {
 public:
  RecvBatch(size_t n, size_t bufSize);
  size_t capacity() const { return hdrs_.size(); }
  // Waits for one datagram, then takes what else is waiting, at most
  // capacity() in all; n is the count. Once the socket's reading is shut
  // down it returns at once, with empty datagrams that have no source.
  IoResult Read(const UDPSocket& s);
  std::span<const uint8_t> Payload(size_t i) const;
  DatagramInfo Info(size_t i) const;

 private:
  size_t bufSize_;
  // Mapped on its own and left unfilled: a page of it becomes resident only
  // once a datagram lands there, so a quiet port costs next to nothing. From
  // the heap it would reuse pages other work had already touched.
  Pages bufs_;
  std::vector<iovec> iov_;
  std::vector<sockaddr_in> from_;
  struct alignas(cmsghdr) controlBuf {
    char b[64];
  };
  std::vector<controlBuf> control_;
  std::vector<mmsghdr> hdrs_;
};

class UDPSocket {
 public:
  UDPSocket() = default;

  // socket + options + bind. A port outside 0..65535 fails as bind does.
  [[nodiscard]] static Result<UDPSocket> Listen4(const UDPAddr4& laddr, const ListenOptions& o);

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  const UDPAddr4& LocalAddr() const { return local_; }

  // Sends the prepared messages in order, in one sendmmsg call where possible.
  // The call stops at a message that fails: that one is counted as failed and
  // the rest are sent by the next call, so one bad destination costs one more
  // call and loses no other copy. errs[i] receives 0 or the errno of msgs[i].
  // Returns how many were sent.
  size_t SendMany(std::span<mmsghdr> msgs, std::span<int> errs) const;

  // The Error of a failed read, in the form "read udp4 0.0.0.0:37020: reason";
  // EBADF wraps ErrClosed().
  Error ReadError(int err) const;

  // Sets SO_BROADCAST; an error is ignored, as a later send then reports it.
  void EnableBroadcast() const;

  void Close() { fd_.Reset(); }

 private:
  Fd fd_;
  UDPAddr4 local_;
};

sockaddr_in ToSockaddr(const UDPAddr4& a);

}  // namespace base
