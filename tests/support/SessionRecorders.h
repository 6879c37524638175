// Recording stand-ins of the session classes that the service center calls (kr_test_sessions): a
// proxy manager the center's tests install, and bodies of the session base and the trade user
// (removed by the issue that builds them). Test executables only. The proxy answers from a table the test sets; a
// trade user runs a thread of its own and answers every function at once with its parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/bson/bson.h"
#include "records/AccountInfo.h"
#include "sessions/ProxyManager.h"

namespace sessionrec {

// A proxy manager that records the center's calls and answers from setClient's table; a test
// center installs it in place of its own.
std::unique_ptr<zaduviriv::CProxyManager> makeRecordingProxy(zaduviriv::CServiceCenter* center);

// Every recorded call so far, in call order, e.g. "user.addAddress(7____alice, 127.0.0.1:4000)".
std::vector<std::string> calls();
// Forgets calls, functions, identities, hooks and a held proxy start.
void clear();

// The proxy's view of a connection address: its identity and whether its login was accepted.
// A closed connection's entry goes (as the proxy drops its client).
void setClient(const std::string& address, const zaduviriv::ClientInfo& client, bool logined = true);
// While held, the proxy's start keeps its completion until releaseProxyStart.
void holdProxyStart();
void releaseProxyStart();

// The next trade user's construction throws.
void failNextUser();
// Called on the caller's thread by every deleteAddress, before it is recorded.
void onDeleteAddress(std::function<void(const std::string& address)> hook);

// One function posted to a trade user.
struct PostedFunc {
    std::string user;  // the user's client key
    std::string function;
    bson::BSONObj param;
    int64_t seq = 0;
    std::string address;  // of the connection
};
std::vector<PostedFunc> posted();
// Off: posted functions are answered but not kept (benchmarks).
void keepPosted(bool keep);

}  // namespace sessionrec
