// What a server may listen on, and which peers and logins it takes there.
//
// On the loopback address only processes of this machine reach the server,
// and the wire's own encryption (a fixed key every copy of the program knows)
// is all older clients speak. Beyond it, a connection runs in TLS, so that
// no password can be read off the wire and no recorded login can be played
// again, unless the operator says --insecure in so many words. And the
// administrator's password that every copy of the program knows never opens
// a server to other machines.
#pragma once
#include <string>

namespace kvdb {

// Whether `address` (a numeric IPv4 or IPv6 address or a host name) names
// this machine's loopback interface only. Empty, "*", "0.0.0.0" and "::"
// (every address) are not.
bool IsLoopbackAddress(const std::string& address);

struct ListenPolicy {
  bool tls = false;                     // a certificate and key are loaded
  bool insecure = false;                // plain connections beyond loopback are allowed all the same
  bool default_admin_password = false;  // the administrator still has the known password
};

// Why the server must not listen on `address`; empty when it may.
std::string ListenRefusal(const std::string& address, const ListenPolicy& policy);

// Whether a plain (not TLS) connection from `peer` is served.
bool PlainConnectionAllowed(const std::string& peer, const ListenPolicy& policy);

// Whether a login in the older form (one that carries no proof of this
// connection, so a recording of it logs in again) is taken on a connection
// from `peer`: in TLS nobody could have recorded it, and on loopback nobody
// but this machine's administrator could.
bool OlderLoginAllowed(const std::string& peer, bool tls_connection, const ListenPolicy& policy);

}  // namespace kvdb
