// What a server may listen on, and which peers and logins it takes there (see
// listen_policy.h).
#include "engine/server/listen_policy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace kvdb {

namespace {

// Both numeric addresses and resolved names end up here, so they share one rule; a family other
// than IPv4 or IPv6 counts as not loopback.
bool LoopbackSockaddr(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    const in_addr v4 = reinterpret_cast<const sockaddr_in*>(a)->sin_addr;
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  if (a->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  if (address.empty() || address == "*") return false;
  std::string text = address;
  // inet_pton takes no brackets, so "[::1]" is tried as "::1".
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return LoopbackSockaddr(reinterpret_cast<const sockaddr*>(&v4));
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return LoopbackSockaddr(reinterpret_cast<const sockaddr*>(&v6));
  }
  // A name is loopback when everything it resolves to is.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A name that does not resolve is treated as not loopback, which leaves the stricter rules in
  // force.
  if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  bool all = true;
  // One outside address among the results is enough to make the name not loopback.
  for (addrinfo* r = res; r != nullptr; r = r->ai_next)
    if (!LoopbackSockaddr(r->ai_addr)) all = false;
  freeaddrinfo(res);
  return all;
}

// An empty result means listening is allowed. The password check comes first and `insecure` does
// not lift it; that flag only replaces the need for TLS.
std::string ListenRefusal(const std::string& address, const ListenPolicy& policy) {
  if (IsLoopbackAddress(address)) return std::string();
  const std::string where = (address.empty() || address == "*") ? std::string("every address") : address;
  if (policy.default_admin_password)
    return "will not listen on " + where +
           " while the administrator has the default password: set a password of your own first "
           "(kvdb-server --set-password Admin)";
  if (!policy.tls && !policy.insecure)
    return "will not listen on " + where +
           " without TLS: name a certificate and key (--tls-cert, --tls-key), or say --insecure to send "
           "passwords readably beyond this machine";
  return std::string();
}

bool PlainConnectionAllowed(const std::string& peer, const ListenPolicy& policy) {
  return policy.insecure || IsLoopbackAddress(peer);
}

// Unlike PlainConnectionAllowed, this also accepts a remote peer when its own connection is in
// TLS.
bool OlderLoginAllowed(const std::string& peer, bool tls_connection, const ListenPolicy& policy) {
  return tls_connection || policy.insecure || IsLoopbackAddress(peer);
}

}  // namespace kvdb
