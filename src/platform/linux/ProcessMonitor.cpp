/*
 * Listens to the kernel's process connector over a netlink socket and turns its fork, exec, exit
 * and user-id events into notices about whole processes. Open creates and binds the socket, then
 * sends the subscribe message; Receive reads datagrams without blocking and appends to the
 * caller's vector; Close unsubscribes and drops the socket. They share socket_, so Receive must
 * run between a successful Open and Close. Open answers with 0 or an errno value, Receive with a
 * Status.
 */
#include "platform/ProcessMonitor.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// One control message: netlink header, connector header, the multicast operation.
constexpr size_t kControlSize = NLMSG_LENGTH(sizeof(struct cn_msg) + sizeof(enum proc_cn_mcast_op));

}  // namespace

int ProcessMonitor::Open(int receive_buffer_bytes) {
  Close();
  receive_buffer_error_ = 0;
  UniqueFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
  if (!sock.valid()) return errno;
  // Bursts of process starts must not overflow the default buffer of a few hundred notices.
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer_bytes,
                   sizeof receive_buffer_bytes) != 0) {
    // SO_RCVBUFFORCE needs CAP_NET_ADMIN. Without it the plain option is tried, which the system's
    // limit caps; opening goes on either way and the errno is kept.
    receive_buffer_error_ = errno;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes,
                 sizeof receive_buffer_bytes);
  }
  struct sockaddr_nl addr = {};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  if (::bind(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) return errno;
  // SendControl sends through socket_, so the socket moves in before the subscription. On failure
  // errno is saved first, as closing the socket may change it.
  socket_ = std::move(sock);
  if (!SendControl(true)) {
    int err = errno;
    socket_.Reset();
    return err;
  }
  return 0;
}

void ProcessMonitor::Close() {
  if (!socket_.valid()) return;
  // The kernel counts listeners and stops building notices when none is left.
  SendControl(false);
  socket_.Reset();
}

bool ProcessMonitor::SendControl(bool listen) {
  alignas(struct nlmsghdr) char
      msg[NLMSG_SPACE(sizeof(struct cn_msg) + sizeof(enum proc_cn_mcast_op))] = {};
  auto* header = reinterpret_cast<struct nlmsghdr*>(msg);
  // 16 bytes of netlink header, 20 of connector header and 4 of operation make 40.
  header->nlmsg_len = kControlSize;
  header->nlmsg_type = NLMSG_DONE;
  header->nlmsg_pid = static_cast<__u32>(::getpid());
  auto* connector = static_cast<struct cn_msg*>(NLMSG_DATA(header));
  connector->id.idx = CN_IDX_PROC;
  connector->id.val = CN_VAL_PROC;
  connector->len = sizeof(enum proc_cn_mcast_op);
  enum proc_cn_mcast_op op = listen ? PROC_CN_MCAST_LISTEN : PROC_CN_MCAST_IGNORE;
  std::memcpy(connector->data, &op, sizeof op);
  for (;;) {
    ssize_t n = ::send(socket_.get(), msg, kControlSize, 0);
    if (n == static_cast<ssize_t>(kControlSize)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Existing entries of out stay. kDrained means the socket is empty for now, kOverflow that the
// kernel dropped notices, and kMore that the limit was reached and more may wait. error is written
// only with kFailed and may be null.
ProcessMonitor::Status ProcessMonitor::Receive(std::vector<ProcessNotice>& out, size_t max_notices,
                                               int* error) {
  alignas(struct nlmsghdr) char buf[8192];
  size_t appended = 0;
  // The limit is checked between datagrams: one holding several events is taken whole, so out may
  // grow slightly past it.
  while (appended < max_notices) {
    struct sockaddr_nl from = {};
    struct iovec iov = {buf, sizeof buf};
    struct msghdr msg = {};
    msg.msg_name = &from;
    // recvmsg overwrites this length, so it is set anew for each datagram.
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t len = ::recvmsg(socket_.get(), &msg, 0);
    if (len < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::kDrained;
      if (errno == ENOBUFS) return Status::kOverflow;
      if (error) *error = errno;
      return Status::kFailed;
    }
    // Only the kernel (port 0) speaks for the process connector; anything else is forged.
    if (msg.msg_namelen != sizeof from || from.nl_pid != 0) continue;
    int remaining = static_cast<int>(len);
    for (struct nlmsghdr* h = reinterpret_cast<struct nlmsghdr*>(buf); NLMSG_OK(h, remaining);
         h = NLMSG_NEXT(h, remaining)) {
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_NOOP) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct cn_msg) + sizeof(struct proc_event))) continue;
      const auto* cn = static_cast<const struct cn_msg*>(NLMSG_DATA(h));
      if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC) continue;
      if (cn->len < sizeof(struct proc_event)) continue;
      struct proc_event ev;
      // Copied out because the payload starts 36 bytes into the message, which does not suit the
      // event's 64-bit timestamp.
      std::memcpy(&ev, cn->data, sizeof ev);
      switch (ev.what) {
        case proc_event::PROC_EVENT_FORK:
          // A new thread shares its creator's thread group: not a process.
          if (ev.event_data.fork.child_pid != ev.event_data.fork.child_tgid) break;
          out.push_back({ProcessNotice::Kind::kFork, ev.event_data.fork.child_tgid,
                         ev.event_data.fork.parent_tgid, 0, 0, ev.timestamp_ns});
          ++appended;
          break;
        case proc_event::PROC_EVENT_EXEC:
          // Exec events carry no parent, hence -1; exit and user-id notices do the same.
          out.push_back({ProcessNotice::Kind::kExec, ev.event_data.exec.process_tgid, -1, 0, 0,
                         ev.timestamp_ns});
          ++appended;
          break;
        case proc_event::PROC_EVENT_EXIT:
          // Only the group leader's exit ends the process.
          if (ev.event_data.exit.process_pid != ev.event_data.exit.process_tgid) break;
          // The code is in wait-status form: exit(3) arrives as 768, that is 3 << 8.
          out.push_back({ProcessNotice::Kind::kExit, ev.event_data.exit.process_tgid, -1,
                         ev.event_data.exit.exit_code, 0, ev.timestamp_ns});
          ++appended;
          break;
        case proc_event::PROC_EVENT_UID:
          // set*uid() changes every thread; the leader's notice speaks for the process.
          if (ev.event_data.id.process_pid != ev.event_data.id.process_tgid) break;
          out.push_back({ProcessNotice::Kind::kUid, ev.event_data.id.process_tgid, -1, 0,
                         ev.event_data.id.r.ruid, ev.timestamp_ns});
          ++appended;
          break;
        default:
          break;
      }
    }
  }
  return Status::kMore;
}

}  // namespace platform
