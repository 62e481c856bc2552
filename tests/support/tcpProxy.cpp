/*
 * Relays loopback TCP connections to an upstream port and can alter the JSON-RPC traffic inside
 * WebSocket ones. One background thread runs the poll loop: it accepts clients, dials the upstream
 * for each, and passes readable bytes through FromClient or FromUpstream, whose false result
 * closes both sockets of the pair. Tests steer it from other threads: the per-method tables sit
 * under methodsMu_, while mu_ guards the listener and the cut request. FromClient notes the ids of
 * requests to be swallowed or replaced, and FromUpstream later matches the node's answers against
 * those ids.
 */
#include "support/tcpProxy.hpp"

#include "support/anvil.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

namespace {

// Returns a connected socket that the caller must close, or -1, in which case nothing is left
// open.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data, so the rest is offered again until none is left.
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w <= 0) return false;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// Appends what is readable on fd to buf; false when that side is done.
bool ReadInto(int fd, std::string& buf) {
  char chunk[16384];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

// The size of the complete WebSocket frame at the front of buf, or 0 while it is incomplete.
size_t FrameSize(std::string_view buf) {
  // The length code sits in the second byte, so nothing can be told from fewer than two bytes.
  if (buf.size() < 2) return 0;
  auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(buf[i])); };
  // The low seven bits are the length itself up to 125; 126 means the next two bytes hold it, 127
  // the next eight, high byte first. For example 0x81 0xFE 0x01 0x00 gives a length of 256, a
  // header of 4 plus 4 for the mask, and so a frame of 264 bytes.
  uint64_t len = byte(1) & 0x7f;
  size_t at = 2;
  if (len == 126) {
    if (buf.size() < 4) return 0;
    len = byte(2) << 8 | byte(3);
    at = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return 0;
    len = 0;
    for (size_t i = 2; i < 10; ++i) len = len << 8 | byte(i);
    at = 10;
  }
  if (byte(1) & 0x80) at += 4;  // the client's masking key
  // The 0 for a partial frame ends the callers' loops, and the bytes stay buffered until a later
  // read completes them.
  return buf.size() >= at + len ? at + len : 0;
}

// The payload of one complete frame, unmasked.
std::string Payload(std::string_view frame) {
  // Needs a whole frame as measured by FrameSize, since the header bytes are indexed without a
  // size check.
  const auto b1 = static_cast<unsigned char>(frame[1]);
  size_t at = (b1 & 0x7f) == 126 ? 4 : (b1 & 0x7f) == 127 ? 10 : 2;
  std::string key;
  if (b1 & 0x80) {
    key = std::string(frame.substr(at, 4));
    at += 4;
  }
  std::string out(frame.substr(at));
  if (!key.empty())
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % 4]);
  return out;
}

// One final, unmasked text frame, as a server sends it.
std::string TextFrame(std::string_view payload) {
  // 0x81 is the final-fragment bit plus opcode 1, text.
  std::string f(1, '\x81');
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else {
    // Lengths of 126 to 65535 take the two-byte form: 300 is written as 126, 1, 44.
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  return f.append(payload);
}

// The request id of a JSON-RPC text, as written ("7"), or empty.
std::string RequestId(const std::string& text) {
  // The capture keeps the quotes of a string id, so 7 and "7" stay distinct and the id can be
  // pasted back into a reply unchanged.
  static const std::regex id(R"re("id"\s*:\s*("[^"]*"|[0-9]+))re");
  std::smatch m;
  return std::regex_search(text, m, id) ? m[1].str() : std::string();
}

// The method of a JSON-RPC request text, or empty.
std::string MethodOf(const std::string& text) {
  static const std::regex method(R"re("method"\s*:\s*"([^"]*)")re");
  std::smatch m;
  return std::regex_search(text, m, method) ? m[1].str() : std::string();
}

}  // namespace

void TcpProxy::AnswerMethod(const std::string& method, const std::string& resultJson) {
  std::lock_guard lock(methodsMu_);
  // An empty result removes the made-up answer, so later requests for the method go to the node
  // again.
  if (resultJson.empty()) {
    answers_.erase(method);
  } else {
    answers_[method] = resultJson;
  }
}

void TcpProxy::SwallowAnswers(const std::string& method, bool on) {
  std::lock_guard lock(methodsMu_);
  if (on) {
    swallowed_.insert(method);
  } else {
    // Stops the noting of new ids; a request already noted on a link still loses its answer.
    swallowed_.erase(method);
  }
}

void TcpProxy::ReplaceAnswers(const std::string& method, const std::string& errorJson) {
  std::lock_guard lock(methodsMu_);
  if (errorJson.empty()) {
    replaced_.erase(method);
  } else {
    replaced_[method] = errorJson;
  }
}

int TcpProxy::Requests(const std::string& method) const {
  std::lock_guard lock(methodsMu_);
  auto it = requests_.find(method);
  // Counts requests seen in WebSocket text frames, including those answered here; plain
  // connections are not parsed.
  return it == requests_.end() ? 0 : it->second;
}

// One relayed connection. One that opens with a WebSocket upgrade is relayed whole frames at a
// time once both sides have passed the upgrade, so an answer made up here lands between two
// of the node's frames.
struct TcpProxy::Link {
  // A Link does not close its descriptors when destroyed; Run does that, which lets it move links
  // between vectors.
  int client = -1, upstream = -1;
  bool webSocket = false, decided = false;
  bool clientUpgraded = false, upstreamUpgraded = false;
  // Bytes read but not yet relayed, such as the start of a frame whose end has not arrived.
  std::string fromClient, fromUpstream;
  std::set<std::string> swallowIds;               // requests whose answers the client never gets
  std::map<std::string, std::string> replaceIds;  // requests answered with this error instead
};

namespace {
// Moves the upgrade text at the front of buf (up to its blank line) to fd once it is complete.
bool PassUpgrade(std::string& buf, bool& upgraded, int fd) {
  const auto end = buf.find("\r\n\r\n");
  // An incomplete upgrade is no failure: true keeps the link, and the unchanged flag tells the
  // caller to wait for more.
  if (end == std::string::npos) return true;
  upgraded = true;
  const bool ok = WriteAll(fd, std::string_view(buf).substr(0, end + 4));
  // Whatever followed the blank line stays in buf as the start of the first frame.
  buf.erase(0, end + 4);
  return ok;
}
}  // namespace

bool TcpProxy::FromClient(Link& l) {
  if (!ReadInto(l.client, l.fromClient)) return false;
  if (!l.decided) {
    // The choice is made once, from the first bytes read, and holds for the life of the
    // connection.
    l.decided = true;
    l.webSocket = l.fromClient.starts_with("GET ");
  }
  if (!l.webSocket) {
    const bool ok = WriteAll(l.upstream, l.fromClient);
    l.fromClient.clear();
    return ok;
  }
  if (!l.clientUpgraded && !PassUpgrade(l.fromClient, l.clientUpgraded, l.upstream)) return false;
  if (!l.clientUpgraded) return true;
  // One read can bring several frames, or the end of one and the start of the next, so every
  // complete frame is handled before returning.
  while (const size_t n = FrameSize(l.fromClient)) {
    const std::string_view frame = std::string_view(l.fromClient).substr(0, n);
    // Frames other than text, such as ping or close, give an empty text, hence no method, and are
    // forwarded untouched.
    const std::string text = (frame[0] & 0x0f) == 1 ? Payload(frame) : std::string();
    std::string answer;
    if (const std::string method = MethodOf(text); !method.empty()) {
      // The lock covers just the table lookups; the answer is copied out so that no socket write
      // happens while it is held.
      std::lock_guard lock(methodsMu_);
      ++requests_[method];
      if (auto it = answers_.find(method); it != answers_.end()) answer = it->second;
      if (swallowed_.contains(method)) l.swallowIds.insert(RequestId(text));
      if (auto it = replaced_.find(method); it != replaced_.end())
        l.replaceIds[RequestId(text)] = it->second;
    }
    bool ok;
    // A made-up answer takes precedence over a refused subscription, and in both cases the request
    // does not reach the node.
    if (!answer.empty()) {
      ok = WriteAll(l.client, TextFrame(R"({"jsonrpc":"2.0","id":)" + RequestId(text) +
                                        R"(,"result":)" + answer + "}"));
    } else if (refuse_ && text.find("\"eth_subscribe\"") != std::string::npos) {
      ++refused_;
      ok = WriteAll(l.client,
                    TextFrame(R"({"jsonrpc":"2.0","id":)" + RequestId(text) +
                              R"(,"error":{"code":-32000,"message":"subscriptions refused"}})"));
    } else {
      ok = WriteAll(l.upstream, frame);
    }
    // The frame is a view into this buffer, so it may be erased only after the write.
    l.fromClient.erase(0, n);
    if (!ok) return false;
  }
  return true;
}

bool TcpProxy::FromUpstream(Link& l) {
  if (!ReadInto(l.upstream, l.fromUpstream)) return false;
  if (!l.webSocket) {
    const bool ok = WriteAll(l.client, l.fromUpstream);
    l.fromUpstream.clear();
    return ok;
  }
  if (!l.upstreamUpgraded && !PassUpgrade(l.fromUpstream, l.upstreamUpgraded, l.client))
    return false;
  if (!l.upstreamUpgraded) return true;
  while (const size_t n = FrameSize(l.fromUpstream)) {
    const std::string_view frame = std::string_view(l.fromUpstream).substr(0, n);
    if ((frame[0] & 0x0f) == 1) {
      const std::string text = Payload(frame);
      // A text with a method is a notification or request from the node, not an answer, so its id
      // is not matched. Erasing the id makes each noted request swallow a single answer. This test
      // comes before the replacement, so swallowing wins when both are set for a method.
      if (MethodOf(text).empty() && l.swallowIds.erase(RequestId(text)) != 0) {
        l.fromUpstream.erase(0, n);
        continue;
      }
      if (auto it =
              MethodOf(text).empty() ? l.replaceIds.find(RequestId(text)) : l.replaceIds.end();
          it != l.replaceIds.end()) {
        const bool ok = WriteAll(l.client, TextFrame(R"({"jsonrpc":"2.0","id":)" + it->first +
                                                     R"(,"error":)" + it->second + "}"));
        // The reply above reads the id and error through the iterator, so the entry goes only
        // after it is sent.
        l.replaceIds.erase(it);
        l.fromUpstream.erase(0, n);
        if (!ok) return false;
        continue;
      }
    }
    const bool ok = WriteAll(l.client, frame);
    l.fromUpstream.erase(0, n);
    if (!ok) return false;
  }
  return true;
}

TcpProxy::TcpProxy(int upstreamPort) : upstream_(upstreamPort), port_(FreeListenPort()) {
  // Listening starts before the thread does, so clients can connect as soon as the constructor
  // returns.
  listener_ = Listen();
  if (listener_ < 0) throw std::runtime_error("tcp proxy: cannot listen");
  thread_ = util::Thread("tcp-proxy", [this] { Run(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  // The listener is closed after the join because the thread may still be polling it; Run closes
  // the remaining pairs itself.
  thread_.Join();
  if (listener_ >= 0) ::close(listener_);
}

int TcpProxy::Listen() const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets Restore bind the same port again while connections closed by Cut may still linger in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void TcpProxy::Cut() {
  std::unique_lock lock(mu_);
  dropAll_ = true;
  // Run clears the flag once it has closed every pair and the listener, so all are gone when Cut
  // returns. The wait releases mu_, which Run needs to get there.
  dropped_.wait(lock, [&] { return !dropAll_; });
}

void TcpProxy::Restore() {
  std::lock_guard lock(mu_);
  // Does nothing while the proxy is still listening; otherwise Run picks up the new socket on its
  // next turn.
  if (listener_ < 0) listener_ = Listen();
  if (listener_ < 0) throw std::runtime_error("tcp proxy: cannot listen again");
}

void TcpProxy::Run() {
  std::vector<Link> pairs;
  auto closePair = [](const Link& p) {
    ::close(p.client);
    ::close(p.upstream);
  };
  while (!stop_) {
    int listener;
    {
      std::lock_guard lock(mu_);
      if (dropAll_) {
        for (const auto& p : pairs) closePair(p);
        pairs.clear();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        dropAll_ = false;
        dropped_.notify_all();
      }
      // Polling works on a copy so that mu_ is not held during the wait. The copy stays valid
      // because this thread is the one that closes the listener while the loop runs.
      listener = listener_;
    }
    std::vector<pollfd> fds;
    // Pair i takes entries 2i and 2i+1 and the listener, if open, comes last; the lookups below
    // rely on this order.
    for (const auto& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.upstream, POLLIN, 0});
    }
    if (listener >= 0) fds.push_back({listener, POLLIN, 0});
    // A short turn, so Cut, Restore and the destructor take effect at once.
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    std::vector<Link> kept;
    for (size_t i = 0; i < pairs.size(); ++i) {
      const auto& a = fds[2 * i];
      const auto& b = fds[2 * i + 1];
      bool ok = true;
      // Any event counts, hang-ups and errors too, as the read then reports that the side is done.
      if (a.revents) ok = FromClient(pairs[i]);
      if (ok && b.revents) ok = FromUpstream(pairs[i]);
      if (ok)
        kept.push_back(std::move(pairs[i]));
      else
        closePair(pairs[i]);
    }
    pairs = std::move(kept);
    if (listener >= 0 && fds.back().revents) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        // With the upstream unreachable, the client sees its accepted connection closed rather
        // than refused.
        const int up = ConnectLoopback(upstream_);
        if (up >= 0)
          pairs.push_back(Link{.client = client, .upstream = up});
        else
          ::close(client);
      }
    }
  }
  for (const auto& p : pairs) closePair(p);
}

}  // namespace testsupport
