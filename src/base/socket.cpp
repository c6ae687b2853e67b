/*
 * Wraps IPv4 UDP sockets. Listen4 creates, configures and binds a socket, then records the address
 * the kernel actually bound. RecvBatch owns reusable buffers and fills many datagrams per recvmmsg
 * call. SendMany pushes prepared messages with sendmmsg. The per-datagram paths hand back errno
 * values, through IoResult or the errs span, rather than building Error objects. listenError and
 * ReadError turn an errno into text only when a message is needed. ErrClosed is one shared object,
 * so IsClosed can match it through Is.
 */
#include "base/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace base {

// The four bytes are copied as they are, so b[0] is the first octet on the wire.
// From({192,168,1,1}, p) and Bytes() round-trip to the same array.
UDPAddr4 UDPAddr4::From(std::array<uint8_t, 4> b, int port) {
  UDPAddr4 a;
  std::memcpy(&a.ip, b.data(), 4);
  a.port = port;
  return a;
}

std::array<uint8_t, 4> UDPAddr4::Bytes() const {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &ip, 4);
  return b;
}

std::string UDPAddr4::String() const {
  auto b = Bytes();
  return Sprintf("%d.%d.%d.%d:%d", b[0], b[1], b[2], b[3], port);
}

// Built once, on the first call, so every wrapped error refers to the same object.
const Error& ErrClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}

bool IsClosed(const std::optional<Error>& err) { return err.has_value() && Is(*err, ErrClosed()); }

// htons puts the port in network order. ip is already in network order, so it is copied unchanged.
sockaddr_in ToSockaddr(const UDPAddr4& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = a.ip;
  sa.sin_port = htons(static_cast<uint16_t>(a.port));
  return sa;
}

namespace {

Error listenError(const UDPAddr4& laddr, std::string_view op, int err) {
  return Errorf("listen udp4 %s: %s: %s", laddr.String(), op, ErrnoText(err));
}

// Failure carries an empty Error. Listen4 ignores its text and builds the message from errno.
Status setInt(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof value) < 0) return Fail(Error::New(""));
  return {};
}

}  // namespace

// Each early return drops s, and its Fd closes the socket, so a failed Listen4 leaves no open
// descriptor. Options are set before bind. Afterwards getsockname fills local_, so port 0 in laddr
// yields the port the kernel chose.
Result<UDPSocket> UDPSocket::Listen4(const UDPAddr4& laddr, const ListenOptions& o) {
  int raw = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (raw < 0) return Fail(listenError(laddr, "socket", errno));
  UDPSocket s;
  s.fd_ = Fd(raw);
  if (o.pktinfo && !setInt(raw, IPPROTO_IP, IP_PKTINFO, 1))
    return Fail(listenError(laddr, "setsockopt", errno));
  // Sends wait for buffer space like a blocking socket, but never long enough
  // to hold up a stop.
  timeval sndTimeout{0, 100000};
  if (setsockopt(raw, SOL_SOCKET, SO_SNDTIMEO, &sndTimeout, sizeof sndTimeout) < 0)
    return Fail(listenError(laddr, "setsockopt", errno));
  if (!o.device.empty() &&
      setsockopt(raw, SOL_SOCKET, SO_BINDTODEVICE, o.device.data(),
                 static_cast<socklen_t>(o.device.size())) < 0)
    return Fail(listenError(laddr, "setsockopt", errno));
  // Checked before ToSockaddr casts the port to 16 bits. A port of 70000 fails with EINVAL as
  // "bind" instead of binding 4464.
  if (laddr.port < 0 || laddr.port > 0xffff) return Fail(listenError(laddr, "bind", EINVAL));
  sockaddr_in sa = ToSockaddr(laddr);
  if (bind(raw, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0)
    return Fail(listenError(laddr, "bind", errno));
  socklen_t len = sizeof sa;
  if (getsockname(raw, reinterpret_cast<sockaddr*>(&sa), &len) < 0)
    return Fail(listenError(laddr, "getsockname", errno));
  s.local_.ip = sa.sin_addr.s_addr;
  s.local_.port = ntohs(sa.sin_port);
  return s;
}

namespace {

// Returns ipi_ifindex of the first IP_PKTINFO message, or 0 when there is none, as on a socket
// listened without pktinfo. memcpy is used because CMSG_DATA gives no alignment for in_pktinfo.
int pktinfoIndex(msghdr* msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      return pi.ipi_ifindex;
    }
  }
  return 0;
}

}  // namespace

// Each control slot is 64 bytes and must hold one pktinfo message. If it did not fit, the kernel
// would cut the control data and the interface index would be lost.
static_assert(CMSG_SPACE(sizeof(in_pktinfo)) <= 64);

// bufs_ holds n slots of bufSize bytes back to back, with slot i at i * bufSize. Every other
// vector has one entry per slot.
RecvBatch::RecvBatch(size_t n, size_t bufSize)
    : bufSize_(bufSize), bufs_(n * bufSize, Pages::Populate::OnTouch), iov_(n), from_(n), control_(n), hdrs_(n) {}

IoResult RecvBatch::Read(const UDPSocket& s) {
  // The headers are rebuilt on every call because recvmmsg overwrites msg_namelen, msg_controllen,
  // msg_flags and msg_len. Left as they are, they would shrink the name and control space of the
  // next read.
  for (size_t i = 0; i < hdrs_.size(); i++) {
    iov_[i] = iovec{bufs_.bytes() + i * bufSize_, bufSize_};
    msghdr& m = hdrs_[i].msg_hdr;
    m.msg_name = &from_[i];
    m.msg_namelen = sizeof from_[i];
    m.msg_iov = &iov_[i];
    m.msg_iovlen = 1;
    m.msg_control = control_[i].b;
    m.msg_controllen = sizeof control_[i].b;
    m.msg_flags = 0;
    hdrs_[i].msg_len = 0;
  }
  for (;;) {
    // A null timeout sets no overall limit. r is the number of slots filled, and calls interrupted
    // by a signal are retried.
    int r = recvmmsg(s.fd(), hdrs_.data(), static_cast<unsigned>(hdrs_.size()), MSG_WAITFORONE,
                     nullptr);
    if (r >= 0) return {static_cast<size_t>(r), 0};
    if (errno != EINTR) return {0, errno};
  }
}

std::span<const uint8_t> RecvBatch::Payload(size_t i) const {
  size_t n = hdrs_[i].msg_len;
  // Clamped to the slot size, so a span never reaches into the next slot.
  return {bufs_.bytes() + i * bufSize_, n > bufSize_ ? bufSize_ : n};
}

DatagramInfo RecvBatch::Info(size_t i) const {
  DatagramInfo info;
  const sockaddr_in& from = from_[i];
  // from stays zero unless the kernel wrote a full AF_INET address. That is the case for the empty
  // datagrams returned after shutdown.
  if (hdrs_[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in) && from.sin_family == AF_INET) {
    info.from.ip = from.sin_addr.s_addr;
    info.from.port = ntohs(from.sin_port);
  }
  // const_cast is needed only because the CMSG macros take a non-const msghdr; nothing is written.
  info.ifindex = pktinfoIndex(const_cast<msghdr*>(&hdrs_[i].msg_hdr));
  return info;
}

// errs must have at least msgs.size() entries, and at is the first message not yet tried. Example
// with five messages where message 2 fails: the first call returns 2 and sets errs[0..1] to 0. The
// next call returns -1, so errs[2] gets errno. The third call sends messages 3 and 4, and SendMany
// returns 4.
size_t UDPSocket::SendMany(std::span<mmsghdr> msgs, std::span<int> errs) const {
  size_t count = msgs.size();
  size_t sent = 0;
  size_t at = 0;
  int flags = MSG_NOSIGNAL;
  while (at < count) {
    int r = sendmmsg(fd_.get(), &msgs[at], static_cast<unsigned>(count - at), flags);
    // A return of 0 counts as a failure (EIO), so at still advances and the loop cannot spin.
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      // The first message of the call failed: count it and go on with the rest.
      int err = r < 0 ? errno : EIO;
      // The buffer stayed full for the whole send timeout: waiting that long
      // again for each of the rest would hold the port up.
      if (err == EAGAIN || err == EWOULDBLOCK) flags |= MSG_DONTWAIT;
      errs[at++] = err;
      continue;
    }
    for (int i = 0; i < r; i++) errs[at++] = 0;
    sent += static_cast<size_t>(r);
  }
  return sent;
}

void UDPSocket::EnableBroadcast() const {
  int one = 1;
  (void)setsockopt(fd_.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
}

Error UDPSocket::ReadError(int err) const {
  // EBADF means the descriptor was closed, for example by Close. Wrapping ErrClosed with %w lets
  // IsClosed recognize the error.
  if (err == EBADF) return Errorf("read udp4 %s: %w", local_.String(), ErrClosed());
  return Errorf("read udp4 %s: %s", local_.String(), ErrnoText(err));
}

}  // namespace base
