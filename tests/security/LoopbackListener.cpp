#include "LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace nivextest {

namespace {

// Waits up to 100 ms for a connection; -1 when none came (the loops look at their stop flag in
// between).
int AcceptSome(int fd) {
  // A poll error gives -1 just like a timeout, so callers simply go round their loop again. The
  // caller owns the returned socket and must close it.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 100) <= 0) return -1;
  return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Loops because a TCP read may return fewer bytes than asked for. The 5 s limit applies to each
// wait, not to the whole read. End of stream before size bytes gives false, and size 0 gives true
// without touching the socket.
bool ReadExactly(int fd, void* buf, size_t size) {
  char* p = static_cast<char*>(buf);
  while (size > 0) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 5000) <= 0) return false;
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* buf, size_t size) {
  const char* p = static_cast<const char*>(buf);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // by default end the whole test process.
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes, the owner stops, or 30 s pass idle.
void Relay(int a, int b, const std::atomic<bool>& stop) {
  char buf[16384];
  // rounds counts idle 100 ms waits in a row: it is set back to 0 whenever bytes are passed on, so
  // a busy tunnel may live as long as it likes.
  for (int rounds = 0; rounds < 300 && !stop.load(); ++rounds) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    const int n = poll(p, 2, 100);
    if (n < 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error has to lead to the read as well: the read then returns 0 or -1 and ends
      // the relay, where ignoring it would make poll return at once, round after round.
      if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = read(p[i].fd, buf, sizeof buf);
        // p[1 - i] is the opposite side: bytes read from a go to b, and those from b go to a.
        if (got <= 0 || !WriteAll(p[1 - i].fd, buf, static_cast<size_t>(got))) return;
        rounds = 0;
      }
    }
  }
}

// Reads until the end of a request head (or 64 KiB, or a second without a byte); text gets
// everything read, which may run past the head. False when no whole head came.
bool ReadRequestHead(int fd, std::string& text) {
  char buf[4096];
  // The whole text is searched each time because the blank line may be split between two reads.
  while (text.find("\r\n\r\n") == std::string::npos && text.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return false;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<size_t>(n));
  }
  // Checked again because the loop also ends at the size limit, with or without a complete head.
  return text.find("\r\n\r\n") != std::string::npos;
}

// The value of a header line of head (name in lower case), "" when there is none.
std::string HeadValue(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a line, so "range" does not match inside
  // "X-Range:". Lowering the case keeps the length, so positions found in lower also hold in head.
  // The first of several equal headers wins.
  const size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  // Skips the line break, the name and the colon. In "GET / HTTP/1.1\r\nRange: bytes=5-\r\n\r\n"
  // the match is at 14, so begin is 14 + 3 + 5 = 22, the space before the value.
  size_t begin = at + 3 + name.size();
  const size_t end = head.find("\r\n", begin);
  while (begin < end && head[begin] == ' ') ++begin;
  return head.substr(begin, end - begin);
}

// The period of CHostileServer's pattern: a prime, so a piece put at a wrong offset shows.
constexpr size_t kPatternPeriod = 65521;

const std::string& PatternTable() {
  static const std::string s_table = [] {
    // One period plus 65536 bytes, so a piece of up to 65536 bytes can be sent straight from the
    // table from any start below the period, without wrapping.
    std::string table(kPatternPeriod + 65536, '\0');
    for (size_t i = 0; i < table.size(); ++i) {
      const uint64_t x = (i % kPatternPeriod) * 2654435761u;
      // Gives characters 33 to 126, so the pattern never holds a space or a line break and can
      // also fill header lines. Offset 0 gives '!' (33); offset 1 gives 2654435761 >> 11 =
      // 1296111, which modulo 94 is 39, so 'H' (72).
      table[i] = static_cast<char>(33 + (x >> 11) % 94);
    }
    return table;
  }();
  return s_table;
}

}  // namespace

CCanaryListener::CCanaryListener() {
  m_nFd = ListenOnLoopback(m_nPort);
  // The port is set before the thread starts and does not change afterwards, so Port() needs no
  // lock. Without a listener no thread starts, and the destructor's checks skip both.
  if (m_nFd >= 0) m_thread = std::thread([this] { Loop(); });
}

CCanaryListener::~CCanaryListener() {
  m_bStop = true;
  // The join comes before the close, so the loop never polls a descriptor that is closed or
  // already reused for something else.
  if (m_thread.joinable()) m_thread.join();
  if (m_nFd >= 0) close(m_nFd);
}

void CCanaryListener::Loop() {
  while (!m_bStop.load()) {
    const int client = AcceptSome(m_nFd);
    if (client >= 0) {
      ++m_nConnections;
      close(client);
    }
  }
}

CRawAnswerServer::CRawAnswerServer(std::string answer) : m_strAnswer(std::move(answer)) {
  m_nFd = ListenOnLoopback(m_nPort);
  if (m_nFd >= 0) m_thread = std::thread([this] { Loop(); });
}

CRawAnswerServer::~CRawAnswerServer() {
  m_bStop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_nFd >= 0) close(m_nFd);
}

void CRawAnswerServer::Loop() {
  while (!m_bStop.load()) {
    const int client = AcceptSome(m_nFd);
    if (client < 0) continue;
    ++m_nConnections;
    std::string request;
    // The result is ignored on purpose of the contract: the answer goes out even when the head was
    // incomplete or never came. Clients are served one after another, so a silent one delays the
    // next.
    ReadRequestHead(client, request);
    WriteAll(client, m_strAnswer.data(), m_strAnswer.size());
    shutdown(client, SHUT_WR);
    close(client);
  }
}

CSocks5Recorder::CSocks5Recorder(int upstreamPort) : m_nUpstreamPort(upstreamPort) {
  m_nFd = ListenOnLoopback(m_nPort);
  if (m_nFd >= 0) m_thread = std::thread([this] { Loop(); });
}

CSocks5Recorder::~CSocks5Recorder() {
  m_bStop = true;
  if (m_thread.joinable()) m_thread.join();
  std::vector<std::thread> tunnels;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // The accept thread has ended, so no tunnel can be added after the swap. The joins happen
    // outside the lock because Serve takes it to record a request, and waiting for it with the
    // lock held would deadlock.
    tunnels.swap(m_vecTunnels);
  }
  for (std::thread& t : tunnels) t.join();
  if (m_nFd >= 0) close(m_nFd);
}

std::vector<Socks5Request> CSocks5Recorder::Requests() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_vecRequests;
}

void CSocks5Recorder::Loop() {
  while (!m_bStop.load()) {
    const int client = AcceptSome(m_nFd);
    if (client < 0) continue;
    std::lock_guard<std::mutex> guard(m_lock);
    // The thread closes client after Serve, which covers each early return there. Ended threads
    // stay in the list until the destructor joins them.
    m_vecTunnels.emplace_back([this, client] {
      Serve(client);
      close(client);
    });
  }
}

void CSocks5Recorder::Serve(int client) {
  // Greeting: version 5, the methods offered; "no authentication" is chosen.
  unsigned char head[2];
  if (!ReadExactly(client, head, 2) || head[0] != 5) return;
  // The method count is one byte, so 255 entries are enough for any greeting. The methods are read
  // only to move the stream on to the request; their values are not examined.
  unsigned char methods[255];
  if (!ReadExactly(client, methods, head[1])) return;
  const unsigned char choice[2] = {5, 0};
  if (!WriteAll(client, choice, 2)) return;

  // Request: version, command, reserved, address type, address, port.
  unsigned char req[4];
  if (!ReadExactly(client, req, 4) || req[0] != 5) return;
  Socks5Request record;
  record.nAddressType = req[3];
  if (req[3] == 1) {
    unsigned char ip[4];
    if (!ReadExactly(client, ip, 4)) return;
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, ip, text, sizeof text);
    record.strHost = text;
  } else if (req[3] == 3) {
    unsigned char len = 0;
    if (!ReadExactly(client, &len, 1)) return;
    std::string name(len, '\0');
    if (len > 0 && !ReadExactly(client, &name[0], len)) return;
    record.strHost = name;
  } else if (req[3] == 4) {
    unsigned char ip[16];
    if (!ReadExactly(client, ip, 16)) return;
    char text[INET6_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET6, ip, text, sizeof text);
    record.strHost = text;
  } else {
    return;
  }
  unsigned char port[2];
  if (!ReadExactly(client, port, 2)) return;
  // The port arrives high byte first: 0x1F, 0x90 gives 31 * 256 + 144 = 8080.
  record.nPort = (port[0] << 8) | port[1];
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_vecRequests.push_back(record);
  }
  // Whatever was asked for, the tunnel goes to the test's own server on loopback.
  const int upstream = req[1] == 1 ? ConnectLoopback(m_nUpstreamPort) : -1;
  unsigned char reply[10] = {
      5, static_cast<unsigned char>(upstream >= 0 ? 0 : 1), 0, 1, 127, 0, 0, 1, 0, 0};
  if (!WriteAll(client, reply, sizeof reply) || upstream < 0) {
    if (upstream >= 0) close(upstream);
    return;
  }
  // Passing the stop flag lets the destructor end an open tunnel within about one poll slice.
  Relay(client, upstream, m_bStop);
  close(upstream);
}

CHostileServer::CHostileServer(Handler handler)
    : m_handler(std::move(handler)), m_server([this](int client) { Serve(client); }) {
  PatternTable();  // built before a test's first request needs it
}

CHostileServer::~CHostileServer() = default;

std::string CHostileServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_server.Port()) + path;
}

std::vector<HostileRequest> CHostileServer::Requests() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_vecRequests;
}

char CHostileServer::PatternByte(uint64_t offset) {
  return PatternTable()[static_cast<size_t>(offset % kPatternPeriod)];
}

std::string CHostileServer::Pattern(uint64_t first, size_t count) {
  std::string out;
  out.reserve(count);
  while (out.size() < count) {
    const size_t at = static_cast<size_t>((first + out.size()) % kPatternPeriod);
    // Copies up to the end of the period and then starts again at 0. For first 65520 and count 3
    // it appends 1 byte from position 65520, then 2 from position 0.
    out.append(PatternTable(), at, std::min(count - out.size(), kPatternPeriod - at));
  }
  return out;
}

// Waits for room in the socket in short slices, so a stop ends a send to a client that stopped
// reading; false when the client is gone or the server stops.
bool CHostileServer::Send(int client, const char* data, size_t size) {
  while (size > 0) {
    if (m_server.Stopping()) return false;
    pollfd p{client, POLLOUT, 0};
    const int ready = poll(&p, 1, 100);
    if (ready < 0) return false;
    if (ready == 0) continue;
    const ssize_t n = send(client, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void CHostileServer::Serve(int client) {
  std::string text;
  if (!ReadRequestHead(client, text)) return;
  const size_t headEnd = text.find("\r\n\r\n") + 4;
  const std::string head = text.substr(0, headEnd);
  HostileRequest request;
  const size_t space = head.find(' ');
  const size_t second = head.find(' ', space + 1);
  if (space == std::string::npos || second == std::string::npos) return;
  request.strMethod = head.substr(0, space);
  request.strPath = head.substr(space + 1, second - space - 1);
  request.strPath = request.strPath.substr(0, request.strPath.find('?'));
  request.strRange = HeadValue(head, "range");
  // An upload's body is read before the answer, so closing afterwards cannot reset the
  // connection under an answer the client has not read yet.
  const std::string length = HeadValue(head, "content-length");
  uint64_t bodyLeft = length.empty() ? 0 : std::stoull(length);
  bodyLeft -= std::min<uint64_t>(bodyLeft, text.size() - headEnd);
  char buf[16384];
  while (bodyLeft > 0 && !m_server.Stopping()) {
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    const ssize_t n = read(client, buf, std::min<uint64_t>(bodyLeft, sizeof buf));
    if (n <= 0) return;
    bodyLeft -= static_cast<uint64_t>(n);
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_vecRequests.push_back(request);
  }

  const HostileAnswer answer = m_handler(request);
  if (answer.bEndlessHead) {
    // Header lines of a thousand pattern bytes each, for as long as the client takes them.
    std::string lines;
    while (lines.size() < 65536) lines += "X-Pad: " + Pattern(lines.size(), 1000) + "\r\n";
    if (!Send(client, answer.strHead.data(), answer.strHead.size())) return;
    while (Send(client, lines.data(), lines.size())) {
    }
    return;
  }
  const std::string out = answer.strHead + "Connection: close\r\n\r\n" + answer.strBody;
  if (!Send(client, out.data(), out.size())) return;
  m_nBodyBytes += answer.strBody.size();
  if (answer.bEndless) {
    const auto start = std::chrono::steady_clock::now();
    const size_t piece =
        answer.nBytesPerSecond > 0
            ? static_cast<size_t>(std::clamp<uint64_t>(answer.nBytesPerSecond / 20, 1, 65536))
            : 65536;
    const std::string& table = PatternTable();
    uint64_t offset = answer.nEndlessFrom;
    uint64_t sent = 0;
    while (!m_server.Stopping()) {
      if (answer.nBytesPerSecond > 0) {
        const auto due = start + std::chrono::microseconds(sent * 1000000 / answer.nBytesPerSecond);
        if (due > std::chrono::steady_clock::now()) {
          std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
              due - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
          continue;
        }
      }
      const size_t at = static_cast<size_t>(offset % kPatternPeriod);
      if (!Send(client, table.data() + at, piece)) break;
      offset += piece;
      sent += piece;
      m_nBodyBytes += piece;
    }
  }
  // The client reads to the end; whatever it still sends is read and dropped.
  shutdown(client, SHUT_WR);
  for (int i = 0; i < 10 && !m_server.Stopping(); ++i) {
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 100) != 0 && read(client, buf, sizeof buf) <= 0) break;
  }
}

}  // namespace nivextest
